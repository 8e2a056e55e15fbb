// Olm messages as bytes on the wire: one type byte (0 pre-key, 1 normal) followed by the
// message's own standard encoding. Used for the ciphertext of olm envelopes and for the Olm
// message inside first-contact and re-key messages. Pure functions.
#pragma once

#include <expected>
#include <span>

#include "base/ids.h"
#include "olm/message.h"
#include "session/session_error.h"

namespace zelk::session {

[[nodiscard]] Bytes olm_message_bytes(const olm::OlmMessage& message);
// Empty input, a type byte other than 0 or 1, or a body that is not a well-formed Olm message
// of that type gives MalformedWire.
[[nodiscard]] std::expected<olm::OlmMessage, SessionError> parse_olm_message(
    std::span<const std::uint8_t> bytes);

}  // namespace zelk::session
