/*
 * Carries one peer conversation through the Olm ratchet, keeping all its state in state_.
 * Encrypting advances the ratchet first and then picks the envelope: a pre-key message while
 * nothing has been received, a normal one afterwards. Decrypting and peeking first reduce either
 * envelope to the inner normal message, refusing another session's keys, and only then consult the
 * ratchet.
 */
#include "olm/session.h"

#include "olm/crypto.h"
#include "olm/pickle.h"

namespace zelk::olm {

// Takes the state as it is, with no check of its own.
Session Session::from_state(SessionState state) {
  return Session(std::move(state));
}

// Every reader error becomes BadPickle, so the caller does not learn the cause.
std::expected<Session, OlmError> Session::from_pickle(std::string_view json) {
  auto state = read_session_pickle(json);
  if (!state) return std::unexpected(OlmError::BadPickle);
  return Session(std::move(*state));
}

SecretText Session::pickle() const {
  return write_session_pickle(state_);
}

std::expected<OlmMessage, OlmError> Session::encrypt(std::span<const std::uint8_t> plaintext) {
  // Randomness is drawn only when a ratchet step needs it.
  return encrypt_with(plaintext,
                      needs_ratchet_secret(state_) ? crypto::random_secret() : Secret32{});
}

std::expected<OlmMessage, OlmError> Session::encrypt_with(std::span<const std::uint8_t> plaintext,
                                                          const Secret32& ratchet_secret) {
  auto body = ratchet_encrypt(state_, plaintext, ratchet_secret);
  if (!body) return std::unexpected(body.error());
  if (has_received_message()) return OlmMessage{MessageType::Normal, std::move(*body)};
  // The three public keys travel with each message until the peer answers, so the peer can set up
  // its session from whichever arrives first.
  return OlmMessage{MessageType::PreKey,
                    encode_pre_key_message(state_.keys.one_time_key, state_.keys.base_key,
                                           state_.keys.identity_key, *body)};
}

namespace {

// The normal message inside `message`: itself, or the one a pre-key message of this session's
// keys carries; SessionMismatch for another session's pre-key message.
std::expected<std::span<const std::uint8_t>, OlmError> normal_part(const OlmMessage& message,
                                                                   const SessionKeys& keys) {
  // A view into message.body, not a copy: message must outlive its use.
  if (message.type == MessageType::Normal) return std::span<const std::uint8_t>(message.body);
  auto pre_key = decode_pre_key_message(message.body);
  if (!pre_key) return std::unexpected(pre_key.error());
  // All three keys must match. A message with the same identity key but a different base key ends
  // here, before the ratchet is touched.
  if (SessionKeys{pre_key->identity_key, pre_key->base_key, pre_key->one_time_key} != keys)
    return std::unexpected(OlmError::SessionMismatch);
  return pre_key->message;
}

}  // namespace

std::expected<Bytes, OlmError> Session::decrypt(const OlmMessage& message) {
  auto normal = normal_part(message, state_.keys);
  if (!normal) return std::unexpected(normal.error());
  return ratchet_decrypt(state_, *normal);
}

// When the envelope is refused, this returns before spent is handed on, leaving it as the caller
// set it.
std::expected<Bytes, OlmError> Session::decrypt(const OlmMessage& message, SpentKey& spent) {
  auto normal = normal_part(message, state_.keys);
  if (!normal) return std::unexpected(normal.error());
  return ratchet_decrypt(state_, *normal, &spent);
}

std::expected<DecryptionOutlook, OlmError> Session::peek(const OlmMessage& message) const {
  auto normal = normal_part(message, state_.keys);
  if (!normal) return std::unexpected(normal.error());
  return peek_decryption(state_, *normal);
}

// False also covers a message that does not decode or belongs to another session, so it does not
// show that the message is good.
bool Session::reuses_spent_key(const OlmMessage& message, std::span<const SpentKey> spent) const {
  if (spent.empty()) return false;
  auto normal = normal_part(message, state_.keys);
  // The olm:: prefix is needed: unqualified, the name would find this member function and hide the
  // free one.
  return normal && olm::reuses_spent_key(*normal, spent);
}

bool Session::matches_inbound_session(const OlmMessage& message) const {
  if (message.type != MessageType::PreKey) return false;
  auto pre_key = decode_pre_key_message(message.body);
  return pre_key && SessionKeys{pre_key->identity_key, pre_key->base_key, pre_key->one_time_key} ==
                        state_.keys;
}

std::array<std::uint8_t, 32> Session::session_id() const {
  // Three 32-byte keys at offsets 0, 32 and 64: identity, base, one-time. Both ends must hash this
  // order, which is not the argument order of encode_pre_key_message.
  std::array<std::uint8_t, 96> keys{};
  std::copy(state_.keys.identity_key.bytes.begin(), state_.keys.identity_key.bytes.end(),
            keys.begin());
  std::copy(state_.keys.base_key.bytes.begin(), state_.keys.base_key.bytes.end(),
            keys.begin() + 32);
  std::copy(state_.keys.one_time_key.bytes.begin(), state_.keys.one_time_key.bytes.end(),
            keys.begin() + 64);
  return crypto::sha256(keys);
}

}  // namespace zelk::olm
