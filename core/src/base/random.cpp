#include "base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace zelk {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the OS offers no entropy,
  // in which case nothing of this program can work safely.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;  // libsodium must not see a null buffer
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Id16 random_id16() {
  Id16 id;
  random_fill(id.bytes);
  return id;
}

std::array<std::uint8_t, 32> random_bytes32() {
  std::array<std::uint8_t, 32> out{};
  random_fill(out);
  return out;
}

std::array<std::uint8_t, 8> random_rekey_id() {
  std::array<std::uint8_t, 8> out{};
  random_fill(out);
  return out;
}

}  // namespace zelk
