// One pairwise conversation: the Olm session with one peer device plus the counters that
// travel beside each ciphertext, the state machine, and the one-byte framing that separates
// application payloads from delivery acknowledgements. Owned by the App's map of conversations;
// used by the engine under the App lock. Nothing here stores or sends anything.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/ids.h"
#include "codec/json_codec.h"
#include "olm/account.h"
#include "olm/session.h"
#include "session/session_error.h"
#include "session/state_machine.h"

namespace zelk::session {

struct ConversationFsm {
  ConversationState state = ConversationState::of(StateKind::Established);
  friend bool operator==(const ConversationFsm&, const ConversationFsm&) = default;
};

// How many keys of the peer's latest decrypted frames a conversation keeps (receive_frame).
inline constexpr std::size_t kMaxSpentKeys = 64;

// Where the last frame accepted from the peer sat: its ratchet key, chain index and counter.
// Every frame the peer encrypts takes one counter and one index of its current sending chain,
// so along one chain the two grow together, and a later frame on it has its counter fixed by
// its chain index, whatever the envelope beside it says.
struct AcceptedPosition {
  Key32 ratchet_key;
  std::uint64_t chain_index = 0;
  std::uint64_t n = 0;
  friend bool operator==(const AcceptedPosition&, const AcceptedPosition&) = default;
};

struct Conversation {
  Id16 id;
  ConversationFsm fsm;
  std::uint64_t n_send = 0;  // counter the next encrypted frame carries
  std::uint64_t n_recv = 0;  // lowest counter still acceptable from the peer
  std::optional<std::uint64_t> highest_acked;
  olm::Session session;
  // The keys of the peer's latest decrypted frames, oldest first, at most kMaxSpentKeys; in
  // memory only (not in the snapshot), emptied with a new session.
  std::vector<olm::SpentKey> spent{};
  // The frame accepted last (AcceptedPosition); in memory only, emptied with a new session. After
  // a restart the next frame is judged on its envelope's counter until one is accepted.
  std::optional<AcceptedPosition> last_accepted{};
};

// An Olm message with the counter that travels beside it in the envelope.
struct EncryptedFrame {
  olm::OlmMessage message;
  std::uint64_t n = 0;
};

struct Ack {
  Id16 conversation_id;
  std::uint64_t next_expected = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// A decrypted plaintext: tag 0 carries an application payload, tag 1 an acknowledgement.
struct PayloadFrame {
  Bytes payload;
};
using PlainFrame = std::variant<PayloadFrame, Ack>;

inline constexpr std::uint8_t kPayloadTag = 0;
inline constexpr std::uint8_t kAckTag = 1;
// A counter this far above n_recv still passes; one more is a gap too large.
inline constexpr std::uint64_t kMaxCounterGap = 1000;

// Frames and counters.
[[nodiscard]] std::expected<EncryptedFrame, SessionError> encrypt_frame(
    Conversation& conversation, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::expected<EncryptedFrame, SessionError> send_app_frame(
    Conversation& conversation, std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<EncryptedFrame, SessionError> send_ack_frame(
    Conversation& conversation);
// Tag byte 1 followed by the compact JSON of the acknowledgement.
[[nodiscard]] Bytes encode_ack(const Ack& ack);
// None for an empty plaintext, an unknown tag or an acknowledgement that does not read.
[[nodiscard]] std::optional<PlainFrame> decode_frame(std::span<const std::uint8_t> plaintext);
// The JSON after the tag byte: the object or the two-element array form, strict.
[[nodiscard]] std::expected<Ack, codec::JsonError> decode_ack(std::span<const std::uint8_t> json);
// Decrypts, then checks the counter and unframes. A frame whose position cannot decrypt
// (look_at_frame) is refused before any key is derived. A frame that does not decrypt changes
// nothing and gives NotDecrypted, unless it proves that the peer encrypted twice under one key (the
// rule is beside the code). Every violation is fed to the state machine and returned as
// Degraded(violation) with the counters unchanged. A conversation in RekeyRequired keeps that
// state whatever arrives (frames are still accepted or refused as in any other state): only the
// rebuilt session of a re-key moves it on.
[[nodiscard]] std::expected<PlainFrame, SessionError> receive_frame(Conversation& conversation,
                                                                    const EncryptedFrame& frame);
// How one received frame stands before anything is derived for it: whether it can decrypt at
// all, what trying costs, where it sits in the peer's chains, and the counter it is judged on.
// The engine orders a conversation's frames by it and bounds the tries it pays for.
struct FrameOutlook {
  bool possible = false;   // false: refused without deriving a key (receive_frame does the same)
  bool new_chain = false;  // a ratchet key the session does not know yet
  std::size_t chain_rank = 0;  // known chains oldest first, a new chain after them all
  std::uint64_t chain_index = 0;
  std::uint64_t chain_steps = 0;  // chain keys a try derives before the message's own
  // The envelope's counter, unless the frame is on the chain of the last accepted frame: then
  // the counter its chain index gives, which a relabelled copy cannot change.
  std::uint64_t counter = 0;
};
[[nodiscard]] FrameOutlook look_at_frame(const Conversation& conversation,
                                         const EncryptedFrame& frame);

// A frame below the receive counter, which the poll does not decrypt again: nothing changes,
// unless it proves as above that the peer encrypted twice under one key, which is the violation
// DuplicateWithDifferentCiphertext, fed and returned like those of receive_frame.
[[nodiscard]] std::expected<void, SessionError> receive_stale_frame(Conversation& conversation,
                                                                    const EncryptedFrame& frame);
// Whether receive_stale_frame would find the proof; changes nothing.
[[nodiscard]] bool proves_key_reuse(const Conversation& conversation, const EncryptedFrame& frame);

// Account and sessions.
[[nodiscard]] olm::Account new_account();
[[nodiscard]] std::expected<olm::Account, olm::OlmError> restore_account(
    std::string_view account_pickle);
[[nodiscard]] SecretText pickle_account(const olm::Account& account);

struct PrekeyBundle;
[[nodiscard]] PrekeyBundle generate_one_time_key(olm::Account& account);

struct InboundConversation {
  Conversation conversation;
  Bytes payload;
};
[[nodiscard]] std::expected<InboundConversation, SessionError> accept_inbound_session(
    olm::Account& account, const Id16& conversation_id, const Key32& sender_identity,
    const olm::OlmMessage& message);
[[nodiscard]] std::expected<Bytes, SessionError> rekey_inbound(olm::Account& account,
                                                               Conversation& conversation,
                                                               const Key32& sender_identity,
                                                               const olm::OlmMessage& message);
[[nodiscard]] std::expected<EncryptedFrame, SessionError> rekey_outbound(
    olm::Account& account, Conversation& conversation, const Key32& trusted_identity,
    const PrekeyBundle& bundle, std::span<const std::uint8_t> payload);

}  // namespace zelk::session
