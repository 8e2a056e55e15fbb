// One Olm v1 session: the double ratchet between this account and one peer device. Made by
// Account (outbound from the peer's identity and one-time key, inbound from the peer's first
// pre-key message) or restored from its pickle; encrypts and decrypts Olm messages. Holds
// secret keys, all wiped when it is destroyed. Not thread-safe: one thread at a time per
// session (callers hold the App lock). Nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/ids.h"
#include "olm/error.h"
#include "olm/message.h"
#include "olm/ratchet.h"
#include "olm/secret.h"

namespace zelk::olm {

class Session {
 public:
  // Wraps a state built by Account or read from a pickle.
  [[nodiscard]] static Session from_state(SessionState state);
  // The session pickle (JSON object text); BadPickle when it does not read.
  [[nodiscard]] static std::expected<Session, OlmError> from_pickle(std::string_view json);
  // The session pickle as compact JSON. Holds the session's secrets.
  [[nodiscard]] SecretText pickle() const;

  // A pre-key message until this session has decrypted a message from the peer, a normal
  // message afterwards. Fails, leaving the session as it was, when a ratchet step meets a
  // non-contributory key (NonContributoryKey) or a library call fails.
  [[nodiscard]] std::expected<OlmMessage, OlmError> encrypt(
      std::span<const std::uint8_t> plaintext);
  // The same with the ratchet secret of a possible ratchet step given by the caller, for
  // known-answer tests.
  [[nodiscard]] std::expected<OlmMessage, OlmError> encrypt_with(
      std::span<const std::uint8_t> plaintext, const Secret32& ratchet_secret);

  // Normal messages, and pre-key messages of this very session (SessionMismatch for another
  // session's). On any failure the session is unchanged and still usable.
  [[nodiscard]] std::expected<Bytes, OlmError> decrypt(const OlmMessage& message);
  // The same, also giving the key the message used (ratchet.h), once it decrypted.
  [[nodiscard]] std::expected<Bytes, OlmError> decrypt(const OlmMessage& message, SpentKey& spent);
  // What decrypting the message would take (ratchet.h), derived from nothing; SessionMismatch
  // for another session's pre-key message, a decode error for a message that does not decode.
  [[nodiscard]] std::expected<DecryptionOutlook, OlmError> peek(const OlmMessage& message) const;
  // Whether the message (normal, or pre-key of this session) authenticates under one of `spent`
  // without being the message decrypted there: the peer encrypted twice under one key.
  [[nodiscard]] bool reuses_spent_key(const OlmMessage& message,
                                      std::span<const SpentKey> spent) const;

  // True for a pre-key message made for this session (same three session keys).
  [[nodiscard]] bool matches_inbound_session(const OlmMessage& message) const;
  [[nodiscard]] bool has_received_message() const { return !state_.receiving.empty(); }
  [[nodiscard]] MessageType next_message_type() const {
    return has_received_message() ? MessageType::Normal : MessageType::PreKey;
  }
  [[nodiscard]] const SessionKeys& session_keys() const { return state_.keys; }
  // SHA-256 of the three session keys; the same at both ends.
  [[nodiscard]] std::array<std::uint8_t, 32> session_id() const;
  [[nodiscard]] const SessionState& state() const { return state_; }

  friend bool operator==(const Session&, const Session&) = default;

 private:
  explicit Session(SessionState state) : state_(std::move(state)) {}
  SessionState state_;
};

// Key equality: byte equality of two public keys.
[[nodiscard]] inline bool keys_equal(const Key32& a, const Key32& b) {
  return a == b;
}

}  // namespace zelk::olm
