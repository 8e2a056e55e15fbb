// Olm v1 messages as they travel: a type (pre-key 0, normal 1) and the message's own bytes in
// the standard binary encoding (version byte 3, protobuf-style fields, and for a normal message
// the MAC truncated to 8 bytes). Raw bytes, not base64. Parsing checks the whole structure, so
// a message that parses can be handed to a session; it does not check the MAC, which needs the
// session's keys. Called by the session layer and by Session itself. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "base/ids.h"
#include "olm/error.h"

namespace zelk::olm {

enum class MessageType : std::uint8_t { PreKey = 0, Normal = 1 };

struct OlmMessage {
  MessageType type = MessageType::Normal;
  Bytes body;  // the encoded message, as the Olm standard writes it
  friend bool operator==(const OlmMessage&, const OlmMessage&) = default;
};

inline constexpr std::uint8_t kMessageVersion = 3;
inline constexpr std::size_t kMacLength = 8;

// Parts to message: refuses a type other than 0 or 1 (BadMessageFormat) and a body that does
// not decode as a message of that type (BadMessageFormat, or BadMessageVersion for a version
// byte other than 3).
[[nodiscard]] std::expected<OlmMessage, OlmError> message_from_parts(
    std::uint8_t type, std::span<const std::uint8_t> body);
// Message to parts: the type byte and a copy of the body.
[[nodiscard]] std::pair<std::uint8_t, Bytes> message_to_parts(const OlmMessage& message);

// The fields of a normal message. The spans point into the decoded bytes.
struct NormalMessageView {
  Key32 ratchet_key;
  std::uint64_t chain_index = 0;
  std::span<const std::uint8_t> ciphertext;
  std::span<const std::uint8_t> authenticated;  // everything before the MAC
  std::span<const std::uint8_t, kMacLength> mac;
};

struct PreKeyMessageView {
  Key32 one_time_key;
  Key32 base_key;
  Key32 identity_key;
  std::span<const std::uint8_t> message;  // a whole normal message, MAC included
};

// Fields may come in any order and unknown fields are skipped, as the encoding allows; a field
// that appears twice keeps its last value. Keys must be 32 bytes and every field present.
[[nodiscard]] std::expected<NormalMessageView, OlmError> decode_normal_message(
    std::span<const std::uint8_t> bytes);
// Also checks that the embedded normal message decodes.
[[nodiscard]] std::expected<PreKeyMessageView, OlmError> decode_pre_key_message(
    std::span<const std::uint8_t> bytes);

// Everything of a normal message up to the MAC, in the standard field order; the caller
// appends the MAC computed over exactly these bytes.
[[nodiscard]] Bytes encode_normal_message_body(const Key32& ratchet_key, std::uint64_t chain_index,
                                               std::span<const std::uint8_t> ciphertext);
[[nodiscard]] Bytes encode_pre_key_message(const Key32& one_time_key, const Key32& base_key,
                                           const Key32& identity_key,
                                           std::span<const std::uint8_t> message);

}  // namespace zelk::olm
