// Key material and JSON texts shared by the Olm tests that run with and without libolm.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "olm/account.h"
#include "olm/secret.h"

namespace zelk::olm::testing {

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Secret32 filled(std::uint8_t v) {
  Secret32 s;
  s.bytes.fill(v);
  return s;
}

inline Key32 key_filled(std::uint8_t v) {
  Key32 k;
  k.bytes.fill(v);
  return k;
}

inline std::string nums(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]";
}

inline std::string nums(std::uint8_t v, std::size_t n = 32) {
  return nums(Bytes(n, v));
}

inline std::string replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

inline std::string account_json(std::string_view one_time_keys) {
  return "{\"signing_key\":{\"Normal\":" + nums(1) + "},\"diffie_hellman_key\":" + nums(2) +
         ",\"one_time_keys\":" + std::string(one_time_keys) +
         ",\"fallback_keys\":{\"key_id\":0,\"fallback_key\":null,\"previous_fallback_key\":null}}";
}

inline Bytes counting(std::uint8_t start, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline Secret32 secret_of(const Bytes& b, std::size_t at) {
  Secret32 s;
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + 32), s.bytes.begin());
  return s;
}

// libolm takes an account's randomness as the Ed25519 seed then the Curve25519 secret, an
// outbound session's as the base key then the first ratchet key, and 32 bytes for a message
// that makes a ratchet step.
inline Account account_like(const Bytes& random) {
  return Account::from_secrets(secret_of(random, 0), secret_of(random, 32));
}

}  // namespace zelk::olm::testing
