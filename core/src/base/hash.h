// BLAKE2b digests (RFC 7693, libsodium) and the identifiers derived from them.
//
// blake2b_128 is a genuine 16-byte BLAKE2b (digest length parameter 16) over the concatenation
// of its pieces, with no separators. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/ids.h"

namespace zelk {

using ByteView = std::span<const std::uint8_t>;

// Views the bytes of a string literal or text, without its terminating NUL.
ByteView text_bytes(std::string_view text);

Id16 blake2b_128(std::initializer_list<ByteView> pieces);
std::array<std::uint8_t, 64> blake2b_512(std::initializer_list<ByteView> pieces);
// Keyed BLAKE2b with a 32-byte key and a 32-byte digest.
std::array<std::uint8_t, 32> blake2b_256_keyed(std::span<const std::uint8_t, 32> key,
                                               std::initializer_list<ByteView> pieces);

// The route of a pairwise conversation's envelopes: blake2b_128("zelk-ch" || conversation id).
// Both ends compute the same route; the relay never sees the conversation id.
Id16 channel_id(const Id16& conversation_id);

}  // namespace zelk
