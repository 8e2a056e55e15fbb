/*
 * Every digest here runs through one template, which starts a BLAKE2b state, feeds it the pieces
 * in order and finishes it into N bytes. The public functions only fix N and the key, and the
 * route derivation builds on the 16-byte one.
 */
#include "base/hash.h"

#include <sodium.h>

#include <cstdlib>

namespace zelk {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const std::uint8_t* key, std::size_t key_len,
                                   std::initializer_list<ByteView> pieces) {
  crypto_generichash_state state;
  std::array<std::uint8_t, N> out{};
  // Fixed, valid lengths: libsodium refuses only out-of-range sizes, which cannot occur here.
  if (crypto_generichash_init(&state, key, key_len, N) != 0) std::abort();
  // Piece boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digest.
  for (auto piece : pieces) crypto_generichash_update(&state, piece.data(), piece.size());
  crypto_generichash_final(&state, out.data(), N);
  // The state depends on the key and the input, so it is wiped before its stack space is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace

ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Id16 blake2b_128(std::initializer_list<ByteView> pieces) {
  Id16 id;
  // A null key of length 0 selects unkeyed hashing.
  id.bytes = digest<16>(nullptr, 0, pieces);
  return id;
}

std::array<std::uint8_t, 64> blake2b_512(std::initializer_list<ByteView> pieces) {
  return digest<64>(nullptr, 0, pieces);
}

std::array<std::uint8_t, 32> blake2b_256_keyed(std::span<const std::uint8_t, 32> key,
                                               std::initializer_list<ByteView> pieces) {
  return digest<32>(key.data(), key.size(), pieces);
}

Id16 channel_id(const Id16& conversation_id) {
  return blake2b_128({text_bytes("zelk-ch"), conversation_id.bytes});
}

}  // namespace zelk
