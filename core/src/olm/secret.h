// Secrets of the Olm implementation: fixed-size byte strings (private keys, root, chain and
// message keys, shared secrets); pickles are SecretText (base/secret_text.h). Each wipes its
// bytes with sodium_memzero whenever it is destroyed, so every copy the containers make is
// wiped too. Plain value types
// used throughout zelk::olm and handed to its callers; no thread rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret_text.h"
#include "base/wipe.h"

namespace zelk::olm {

template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = from[i];
  }
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret() { wipe(bytes.data(), N); }

  static constexpr std::size_t size() { return N; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  std::span<std::uint8_t, N> span() { return bytes; }

  friend bool operator==(const Secret& a, const Secret& b) {
    return equal_constant_time(a.bytes, b.bytes);
  }
};

using Secret32 = Secret<32>;

}  // namespace zelk::olm
