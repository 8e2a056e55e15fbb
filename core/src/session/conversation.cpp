#include "session/conversation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "codec/json_codec.h"
#include "session/invite_mac.h"

namespace zelk::session {

constexpr auto json_record(codec::Tag<Ack>) {
  return codec::record<Ack>("Ack", codec::required("conversation_id", &Ack::conversation_id),
                            codec::required("next_expected", &Ack::next_expected));
}

namespace {

SessionError olm_failure(SessionErrorKind kind, olm::OlmError e) {
  return {kind, Violation::IllegalTransition, std::string(olm::display_olm_error(e))};
}

// What a received frame tells the state machine. A conversation waiting for a re-key hears
// nothing more from the session it condemned: an acknowledgement already in flight when it was
// judged, or a frame that fails as well, would otherwise turn it Degraded(IllegalTransition),
// and the judgement that only a rebuilt session may lift would read as a softer one.
void feed_received(Conversation& c, const FsmEvent& event) {
  if (c.fsm.state.kind == StateKind::RekeyRequired) return;
  step(c.fsm.state, event);
}

SessionError violation(Conversation& c, Violation v) {
  feed_received(c, FsmEvent::violation_detected(v));
  return SessionError::degraded(v);
}

bool is_payload(const std::optional<PlainFrame>& f) {
  return f && std::holds_alternative<PayloadFrame>(*f);
}

void replace_session(Conversation& c, olm::Session session) {
  c.session = std::move(session);
  c.spent.clear();
  c.last_accepted.reset();
  c.n_send = 0;
  c.n_recv = 0;
  c.highest_acked.reset();
  step(c.fsm.state, FsmEvent::of(EventKind::SessionRebuilt));
}

}  // namespace

std::expected<EncryptedFrame, SessionError> encrypt_frame(Conversation& conversation,
                                                          std::span<const std::uint8_t> plaintext) {
  if (!conversation.fsm.state.may_send())
    return std::unexpected(SessionError::of(SessionErrorKind::SendingBlocked));
  auto message = conversation.session.encrypt(plaintext);
  if (!message) return std::unexpected(olm_failure(SessionErrorKind::Encryption, message.error()));
  EncryptedFrame frame{std::move(*message), conversation.n_send};
  conversation.n_send += 1;
  step(conversation.fsm.state, FsmEvent::of(EventKind::FrameSent));
  return frame;
}

std::expected<EncryptedFrame, SessionError> send_app_frame(Conversation& conversation,
                                                           std::span<const std::uint8_t> payload) {
  Bytes framed;
  framed.reserve(payload.size() + 1);
  framed.push_back(kPayloadTag);
  framed.insert(framed.end(), payload.begin(), payload.end());
  return encrypt_frame(conversation, framed);
}

std::expected<EncryptedFrame, SessionError> send_ack_frame(Conversation& conversation) {
  return encrypt_frame(conversation, encode_ack({conversation.id, conversation.n_recv}));
}

Bytes encode_ack(const Ack& ack) {
  std::string json = codec::encode(ack);
  Bytes out;
  out.reserve(json.size() + 1);
  out.push_back(kAckTag);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::expected<Ack, codec::JsonError> decode_ack(std::span<const std::uint8_t> json) {
  std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  return codec::decode<Ack>(text);
}

std::optional<PlainFrame> decode_frame(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return std::nullopt;
  auto body = plaintext.subspan(1);
  if (plaintext[0] == kPayloadTag) return PayloadFrame{Bytes(body.begin(), body.end())};
  if (plaintext[0] == kAckTag) {
    auto ack = decode_ack(body);
    if (!ack) return std::nullopt;
    return *ack;
  }
  return std::nullopt;
}

namespace {

// Which frames that do not decrypt still tell something. The counter, epoch and kind travel
// unauthenticated beside the Olm message, and anyone holding the relay token can post anything
// at any counter, copy genuine records, or fill the holes a peer's failed posts left; none of
// that may move a conversation. So a frame that does not decrypt is judged by one thing only:
// whether it authenticates (its Olm MAC verifies) under a message key this side has already
// spent on another message. Only the peer holds those keys, and an honest peer never encrypts
// twice under one key; a peer that restored an old copy of its data folder does exactly that,
// reusing counters and keys from where the copy stopped. That is the violation
// DuplicateWithDifferentCiphertext, a hard one: the conversation waits for a re-key. A copy of
// a genuine record carries the very MAC seen before and is a replay; anything else that does not
// decrypt changes nothing. The proof needs the MAC keys of the peer's latest frames, kept in
// memory only: a peer restored to a copy older than those frames, or seen after a restart of
// this side, reuses keys unnoticed.
std::expected<void, SessionError> judge_undecrypted(Conversation& c, const EncryptedFrame& frame) {
  if (c.session.reuses_spent_key(frame.message, c.spent))
    return std::unexpected(violation(c, Violation::DuplicateWithDifferentCiphertext));
  return {};
}

void remember_spent(Conversation& c, olm::SpentKey key) {
  c.spent.push_back(std::move(key));
  if (c.spent.size() > kMaxSpentKeys) c.spent.erase(c.spent.begin());
}

}  // namespace

FrameOutlook look_at_frame(const Conversation& conversation, const EncryptedFrame& frame) {
  FrameOutlook out;
  out.counter = frame.n;
  auto peeked = conversation.session.peek(frame.message);
  if (!peeked) return out;
  out.possible = peeked->possible;
  out.new_chain = peeked->new_chain;
  out.chain_rank = peeked->chain_rank;
  out.chain_index = peeked->chain_index;
  out.chain_steps = peeked->chain_steps;
  if (const auto& last = conversation.last_accepted;
      last && !peeked->new_chain && last->ratchet_key == peeked->ratchet_key) {
    // Below the last accepted index only a kept key opens it; saturate rather than wrap for a
    // position no genuine frame can have.
    out.counter = peeked->chain_index >= last->chain_index
                      ? last->n + (peeked->chain_index - last->chain_index)
                      : last->n - std::min(last->n, last->chain_index - peeked->chain_index);
  }
  return out;
}

bool proves_key_reuse(const Conversation& conversation, const EncryptedFrame& frame) {
  return conversation.session.reuses_spent_key(frame.message, conversation.spent);
}

std::expected<void, SessionError> receive_stale_frame(Conversation& conversation,
                                                      const EncryptedFrame& frame) {
  return judge_undecrypted(conversation, frame);
}

std::expected<PlainFrame, SessionError> receive_frame(Conversation& conversation,
                                                      const EncryptedFrame& frame) {
  // The counter is looked at only once the frame decrypted: a forger's counter, whatever it
  // is, must not reach the state machine.
  olm::SpentKey spent;
  // A position no key of this session opens costs nothing to refuse.
  auto peeked = conversation.session.peek(frame.message);
  auto plaintext = peeked && !peeked->possible ? std::expected<Bytes, olm::OlmError>(
                                                     std::unexpect, olm::OlmError::BadMessageMac)
                                               : conversation.session.decrypt(frame.message, spent);
  if (!plaintext) {
    if (auto judged = judge_undecrypted(conversation, frame); !judged)
      return std::unexpected(std::move(judged.error()));
    return std::unexpected(SessionError::of(SessionErrorKind::NotDecrypted));
  }
  const AcceptedPosition position{spent.ratchet_key, spent.chain_index, frame.n};
  remember_spent(conversation, std::move(spent));
  if (frame.n < conversation.n_recv)
    return std::unexpected(violation(conversation, Violation::CounterRegressed));
  if (frame.n - conversation.n_recv > kMaxCounterGap)
    return std::unexpected(violation(conversation, Violation::CounterGapTooLarge));
  auto decoded = decode_frame(*plaintext);
  if (!decoded) return std::unexpected(violation(conversation, Violation::AuthenticationFailed));
  if (const Ack* ack = std::get_if<Ack>(&*decoded)) {
    if (ack->conversation_id != conversation.id || ack->next_expected > conversation.n_send)
      return std::unexpected(violation(conversation, Violation::AckReferencesUnknownState));
    conversation.highest_acked = conversation.highest_acked
                                     ? std::max(*conversation.highest_acked, ack->next_expected)
                                     : ack->next_expected;
  }
  conversation.n_recv = frame.n + 1;
  conversation.last_accepted = position;
  feed_received(conversation, FsmEvent::of(EventKind::FrameReceived));
  return std::move(*decoded);
}

olm::Account new_account() {
  return olm::Account::create();
}

std::expected<olm::Account, olm::OlmError> restore_account(std::string_view account_pickle) {
  return olm::Account::from_pickle(account_pickle);
}

SecretText pickle_account(const olm::Account& account) {
  return account.pickle();
}

PrekeyBundle generate_one_time_key(olm::Account& account) {
  account.generate_one_time_keys(1);
  const auto& unpublished = account.unpublished_one_time_keys();
  if (unpublished.empty()) {
    std::fputs("just generated one one-time key\n", stderr);
    std::abort();
  }
  // Keys are marked published right after each generation, so the only unpublished key is the
  // new one.
  PrekeyBundle bundle{account.identity_key(), unpublished.rbegin()->second};
  account.mark_keys_as_published();
  return bundle;
}

std::expected<InboundConversation, SessionError> accept_inbound_session(
    olm::Account& account, const Id16& conversation_id, const Key32& sender_identity,
    const olm::OlmMessage& message) {
  if (message.type != olm::MessageType::PreKey)
    return std::unexpected(SessionError::of(SessionErrorKind::ExpectedPreKey));
  auto inbound = account.create_inbound_session(sender_identity, message);
  if (!inbound)
    return std::unexpected(olm_failure(SessionErrorKind::SessionCreation, inbound.error()));
  auto decoded = decode_frame(inbound->plaintext);
  if (!is_payload(decoded))
    return std::unexpected(SessionError::of(SessionErrorKind::ExpectedAppFrame));
  Conversation conversation{conversation_id, ConversationFsm{},          0, 1,
                            std::nullopt,    std::move(inbound->session)};
  return InboundConversation{std::move(conversation),
                             std::move(std::get<PayloadFrame>(*decoded).payload)};
}

std::expected<Bytes, SessionError> rekey_inbound(olm::Account& account, Conversation& conversation,
                                                 const Key32& sender_identity,
                                                 const olm::OlmMessage& message) {
  if (message.type != olm::MessageType::PreKey)
    return std::unexpected(SessionError::of(SessionErrorKind::ExpectedPreKey));
  auto inbound = account.create_inbound_session(sender_identity, message);
  if (!inbound)
    return std::unexpected(olm_failure(SessionErrorKind::SessionCreation, inbound.error()));
  replace_session(conversation, std::move(inbound->session));
  auto decoded = decode_frame(inbound->plaintext);
  if (!is_payload(decoded))
    return std::unexpected(SessionError::of(SessionErrorKind::ExpectedAppFrame));
  conversation.n_recv = 1;
  return std::move(std::get<PayloadFrame>(*decoded).payload);
}

std::expected<EncryptedFrame, SessionError> rekey_outbound(olm::Account& account,
                                                           Conversation& conversation,
                                                           const Key32& trusted_identity,
                                                           const PrekeyBundle& bundle,
                                                           std::span<const std::uint8_t> payload) {
  if (!olm::keys_equal(bundle.identity_key, trusted_identity))
    return std::unexpected(SessionError::of(SessionErrorKind::AnchorMismatch));
  auto session = account.create_outbound_session(bundle.identity_key, bundle.one_time_key);
  if (!session)
    return std::unexpected(olm_failure(SessionErrorKind::SessionCreation, session.error()));
  replace_session(conversation, std::move(*session));
  return send_app_frame(conversation, payload);
}

}  // namespace zelk::session
