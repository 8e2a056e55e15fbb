// Standard padded base64 (alphabet A-Z a-z 0-9 + /, "=" padding), the form in which ciphertext
// crosses the relay and the database key sits in the credential store. Both directions are
// libsodium's, whose decoder takes only the canonical form: the length a multiple of four, "="
// exactly where needed, nothing outside the alphabet (white space included) and zero unused bits
// in the last symbol, so every byte string has exactly one accepted text. Bad text gives
// std::nullopt and the caller picks its own error. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.h"

namespace zelk {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes of a canonical text; none for any other text.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);
// The same into a buffer the caller owns (a secret's, which it wipes): the number of bytes
// written, or none for a text that is not canonical or decodes to more than out.size() bytes.
// On failure `out` may hold part of the decoding.
[[nodiscard]] std::optional<std::size_t> base64_decode_into(std::string_view text,
                                                            std::span<std::uint8_t> out);

}  // namespace zelk
