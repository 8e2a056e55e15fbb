// Olm v1 messages as they travel: a type (pre-key 0, normal 1) and the message's own bytes in
// the standard binary encoding (version byte, protobuf-style fields, truncated MAC). Raw bytes,
// not base64. Parsing checks the whole structure, so a message that parses can be handed to a
// session; it does not check the MAC, which needs the session's keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/ids.h"
#include "olm/error.h"

namespace zelk::olm {

enum class MessageType : std::uint8_t { PreKey = 0, Normal = 1 };

struct OlmMessage {
  MessageType type = MessageType::Normal;
  Bytes body;  // the encoded message, as the Olm standard writes it
  friend bool operator==(const OlmMessage&, const OlmMessage&) = default;
};

// Parts to message: refuses a type other than 0 or 1 and a body that does not decode as a
// message of that type (BadMessageFormat / BadMessageVersion).
[[nodiscard]] std::expected<OlmMessage, OlmError> message_from_parts(
    std::uint8_t type, std::span<const std::uint8_t> body);

}  // namespace zelk::olm
