/*
 * Turns bytes into hex and back. All encoders end in hex_encode and all decoders in
 * hex_decode_pairs; the fixed-size decoders get there through decode_fixed, which settles the
 * length first.
 */
#include "base/ids.h"

namespace zelk {
namespace {

template <std::size_t N>
std::optional<FixedBytes<N>> decode_fixed(std::string_view text) {
  // Makes the copy below fill `out` exactly: for N = 16, 32 digits give 16 bytes.
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  FixedBytes<N> out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode_16(const Id16& id) {
  return hex_encode(id.bytes);
}
std::string id_to_hex(const Id16& id) {
  return hex_encode_16(id);
}
std::string hex_encode_32(const Key32& key) {
  return hex_encode(key.bytes);
}

std::optional<Bytes> hex_decode_pairs(std::string_view text) {
  // Keeps text[i + 1] in range on the last round.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]);
    int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167; the largest pair, "ff", gives 255, so the cast loses nothing.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  return hex_decode_pairs(text);
}

std::optional<Id16> hex_decode_16(std::string_view text) {
  return decode_fixed<16>(text);
}
std::optional<Key32> hex_decode_32(std::string_view text) {
  return decode_fixed<32>(text);
}

}  // namespace zelk
