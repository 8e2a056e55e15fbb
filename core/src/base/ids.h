// Identifiers of the whole system and their lowercase hex forms.
//
// Id16 names threads, conversations, spaces, invites and relay routes; Key32 is a Curve25519
// public identity key. Both compare and hash as raw bytes. The decoders are strict and never
// fail loudly: bad text gives std::nullopt and the caller picks its own error. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
struct FixedBytes {
  std::array<std::uint8_t, N> bytes{};

  static constexpr std::size_t size() { return N; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  std::span<const std::uint8_t, N> span() const { return bytes; }
  bool is_zero() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

using Id16 = FixedBytes<16>;
using Key32 = FixedBytes<32>;

// The digits of every hex form the program writes, lowercase.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hex, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode_16(const Id16& id);
std::string id_to_hex(const Id16& id);
std::string hex_encode_32(const Key32& key);

// Pairwise decoding of a text of even length; any pair that is not two hex digits (either
// case) gives none, with no partial result. Odd length gives none too.
std::optional<Bytes> hex_decode_pairs(std::string_view text);
// Variable-length hex: odd length gives none, the empty text gives an empty byte string.
std::optional<Bytes> hex_decode(std::string_view text);
// Exactly 32 (resp. 64) hex digits, nothing trimmed.
std::optional<Id16> hex_decode_16(std::string_view text);
std::optional<Key32> hex_decode_32(std::string_view text);

}  // namespace zelk

template <std::size_t N>
struct std::hash<zelk::FixedBytes<N>> {
  std::size_t operator()(const zelk::FixedBytes<N>& v) const noexcept {
    // The bytes are random or hash output, so any eight of them make a good hash.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t) && i < N; ++i) h = (h << 8) | v.bytes[i];
    return h;
  }
};
