/*
 * Writes an Olm message as its type byte plus body, and splits such bytes again when parsing.
 */
#include "session/olm_wire.h"

namespace zelk::session {

Bytes olm_message_bytes(const olm::OlmMessage& message) {
  Bytes out;
  out.reserve(message.body.size() + 1);
  out.push_back(static_cast<std::uint8_t>(message.type));
  out.insert(out.end(), message.body.begin(), message.body.end());
  return out;
}

std::expected<olm::OlmMessage, SessionError> parse_olm_message(
    std::span<const std::uint8_t> bytes) {
  // Must come first: bytes[0] and subspan(1) are undefined on an empty span.
  if (bytes.empty()) return std::unexpected(SessionError::of(SessionErrorKind::MalformedWire));
  auto message = olm::message_from_parts(bytes[0], bytes.subspan(1));
  if (!message) return std::unexpected(SessionError::of(SessionErrorKind::MalformedWire));
  return std::move(*message);
}

}  // namespace zelk::session
