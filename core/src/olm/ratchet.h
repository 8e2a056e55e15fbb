// The double ratchet state of one Olm session, as plain values, and the protocol steps on it:
// the initial root and chain keys of both parties, encryption on the sending chain (with a
// ratchet step when the peer has answered), and decryption with new chains and skipped message
// keys. Session wraps these; the pickle reader and writer and the tests read the state fields
// directly. Every secret field wipes itself. No shared state; one thread per value at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/ids.h"
#include "olm/error.h"
#include "olm/message.h"
#include "olm/secret.h"

namespace zelk::olm {

// Bounds of the state, which the stored form shares: older chains and older skipped message
// keys are dropped first. A message further than kMaxMessageGap ahead of its chain is refused,
// so a forged index cannot make the receiver derive keys without end.
inline constexpr std::size_t kMaxReceivingChains = 5;
inline constexpr std::size_t kMaxSkippedMessageKeys = 40;
inline constexpr std::uint64_t kMaxMessageGap = 2000;

struct ChainKey {
  Secret32 key;
  std::uint64_t index = 0;  // of the next message this chain key gives
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};

struct MessageKey {
  Secret32 key;
  std::uint64_t index = 0;
  friend bool operator==(const MessageKey&, const MessageKey&) = default;
};

// How many ratchet steps led to a chain; unknown for state restored without it.
struct RatchetCount {
  std::optional<std::uint64_t> known;
  RatchetCount next() const { return {known ? std::optional(*known + 1) : std::nullopt}; }
  friend bool operator==(const RatchetCount&, const RatchetCount&) = default;
};

struct ReceivingChain {
  Key32 ratchet_key;  // the peer's ratchet public key
  ChainKey chain;
  std::vector<MessageKey> skipped;  // oldest first, at most kMaxSkippedMessageKeys
  RatchetCount count;
  friend bool operator==(const ReceivingChain&, const ReceivingChain&) = default;
};

// We hold a ratchet secret and a sending chain derived from it.
struct ActiveSendingRatchet {
  std::optional<Key32> parent_ratchet_key;  // the peer key it was derived from; none at start
  RatchetCount count;
  Secret32 root_key;
  Secret32 ratchet_key;  // our ratchet secret key
  ChainKey chain;
  // The public half of ratchet_key, derived on first use: restoring a pickle does not pay for
  // a scalar multiplication that the next encryption may never need.
  std::optional<Key32> ratchet_public;

  friend bool operator==(const ActiveSendingRatchet& a, const ActiveSendingRatchet& b) {
    return a.parent_ratchet_key == b.parent_ratchet_key && a.count == b.count &&
           a.root_key == b.root_key && a.ratchet_key == b.ratchet_key && a.chain == b.chain;
  }
};

// The peer has moved to a new ratchet key; our next message makes the ratchet step.
struct InactiveSendingRatchet {
  Secret32 root_key;
  Key32 ratchet_key;  // the peer's ratchet public key
  RatchetCount count;
  friend bool operator==(const InactiveSendingRatchet&, const InactiveSendingRatchet&) = default;
};

using SendingRatchet = std::variant<ActiveSendingRatchet, InactiveSendingRatchet>;

// The initiator's identity key and base key, and the responder's one-time key.
struct SessionKeys {
  Key32 identity_key;
  Key32 base_key;
  Key32 one_time_key;
  friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

struct SessionState {
  SessionKeys keys;
  SendingRatchet sending;
  std::vector<ReceivingChain> receiving;  // oldest first, at most kMaxReceivingChains
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// The 96-byte secret of the triple Diffie-Hellman agreement, in the protocol's order.
using SharedSecret = Secret<96>;

[[nodiscard]] std::expected<SessionState, OlmError> initial_state_as_initiator(
    const SharedSecret& secret, const SessionKeys& keys, const Secret32& ratchet_secret);
[[nodiscard]] std::expected<SessionState, OlmError> initial_state_as_responder(
    const SharedSecret& secret, const SessionKeys& keys, const Key32& their_ratchet_key);

// True when the next encryption makes a ratchet step and so needs a fresh ratchet secret.
[[nodiscard]] bool needs_ratchet_secret(const SessionState& state);

// The normal message (MAC included) for `plaintext`. `fresh_ratchet_secret` is used only when
// needs_ratchet_secret; on failure the state is unchanged.
[[nodiscard]] std::expected<Bytes, OlmError> ratchet_encrypt(
    SessionState& state, std::span<const std::uint8_t> plaintext,
    const Secret32& fresh_ratchet_secret);

// What decrypting an encoded normal message would take, read from its ratchet key and chain
// index alone: nothing is derived and the state is not touched. Anyone holding the relay token
// can post messages that only fail at their MAC, and some of them would make the receiver walk
// a chain for thousands of keys or make a ratchet step first; reading the position first lets
// the caller refuse what cannot open, try the near ones first and bound the rest.
struct DecryptionOutlook {
  // False when no key this state can derive opens the message: a position on a known chain
  // already passed whose key was not kept, a chain index further ahead than kMaxMessageGap, or
  // a ratchet key we do not know while we have not sent since the peer's last step.
  bool possible = false;
  bool new_chain = false;      // a ratchet step (one Diffie-Hellman) comes before the walk
  bool skipped_key = false;    // a message key kept from an earlier walk opens it
  std::size_t chain_rank = 0;  // the known chain it is on, oldest first; a new chain after all
  Key32 ratchet_key;
  std::uint64_t chain_index = 0;
  std::uint64_t chain_steps = 0;  // chain keys the walk derives before the message's own
};

[[nodiscard]] std::expected<DecryptionOutlook, OlmError> peek_decryption(
    const SessionState& state, std::span<const std::uint8_t> message);

// What authenticates a message this side has already decrypted: its position in the peer's
// chains, the MAC key its message key gave and the MAC it carried. Holding the MAC key reads
// nothing (the AES key is not kept), yet it tells a second, different message under a spent key,
// which only a peer that lost its state (an old copy of its data) sends, from a forgery, which
// cannot authenticate. Secret: wipes itself.
struct SpentKey {
  Key32 ratchet_key;
  std::uint64_t chain_index = 0;
  Secret32 mac_key;
  std::array<std::uint8_t, kMacLength> mac{};
  friend bool operator==(const SpentKey&, const SpentKey&) = default;
};

// Decrypts one encoded normal message. The state changes only when the message authenticates
// and decrypts; `spent`, when given, then receives the key the message used.
[[nodiscard]] std::expected<Bytes, OlmError> ratchet_decrypt(SessionState& state,
                                                             std::span<const std::uint8_t> message,
                                                             SpentKey* spent = nullptr);

// Whether the encoded normal message sits at the position of one of `spent`, carries another MAC
// than the message decrypted there, and authenticates under that spent key.
[[nodiscard]] bool reuses_spent_key(std::span<const std::uint8_t> message,
                                    std::span<const SpentKey> spent);

}  // namespace zelk::olm
