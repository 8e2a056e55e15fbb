// Standard padded base64 (alphabet A-Z a-z 0-9 + /, "=" padding), the form in which
// ciphertext crosses the relay. The decoder accepts only the canonical form, so every byte
// string has exactly one accepted text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.h"

namespace zelk::transport {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Fails (with a short English description) on a length that is not a multiple of four, a
// character outside the alphabet (white space included), "=" anywhere but the one or two
// final places that need it, or non-zero bits in the unused low bits of the last symbol.
[[nodiscard]] std::expected<Bytes, std::string> base64_decode_canonical(std::string_view text);

}  // namespace zelk::transport
