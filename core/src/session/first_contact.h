// First contact: how two devices that never talked start a pairwise conversation through an
// invite. The inviter keeps a pending invite (secret and conversation id under a random invite
// id) and publishes its prekey bundle; the redeemer seals the first frame with a MAC keyed by
// the invite secret; the inviter opens it. Pure apart from the caller's map and account; the
// engine does the storing and the relay traffic. Callers hold the App lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "base/ids.h"
#include "base/wipe.h"
#include "codec/json_codec.h"
#include "olm/account.h"
#include "session/conversation.h"
#include "session/invite_error.h"
#include "session/invite_mac.h"

namespace zelk::session {

// Holds the invite secret: wiped when destroyed.
struct PendingEntry {
  InviteSecret secret{};
  Id16 conversation_id;

  PendingEntry() = default;
  PendingEntry(const InviteSecret& s, const Id16& c) : secret(s), conversation_id(c) {}
  PendingEntry(const PendingEntry&) = default;
  PendingEntry& operator=(const PendingEntry&) = default;
  ~PendingEntry() { wipe(secret.data(), secret.size()); }
};

// Invite id to (secret, conversation id). In memory only; starts empty at every start.
class PendingInvites {
 public:
  // Replaces an entry with the same id.
  void insert(const Id16& invite_id, const InviteSecret& secret, const Id16& conversation_id);
  bool contains(const Id16& invite_id) const { return map_.contains(invite_id); }
  const PendingEntry* find(const Id16& invite_id) const;
  // The removed entry, or none when there was none (no error).
  std::optional<PendingEntry> remove(const Id16& invite_id);
  std::size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }

 private:
  std::unordered_map<Id16, PendingEntry> map_;
};

// Holds the invite secret: wiped when destroyed.
struct PendingInvite {
  PrekeyBundle bundle;
  InviteSecret invite_secret{};
  Id16 conversation_id;
  Id16 invite_id;

  PendingInvite() = default;
  PendingInvite(const PendingInvite&) = default;
  PendingInvite& operator=(const PendingInvite&) = default;
  ~PendingInvite() { wipe(invite_secret.data(), invite_secret.size()); }
};

struct SealedFirstContact {
  Conversation conversation;
  EncryptedFrame frame;
  Id16 invite_id;
  InviteTag tag{};
  Key32 redeemer_identity;
};

// The first-contact message, the whole ciphertext of a ctrl envelope on the invite id's route.
struct FirstContactWire {
  Id16 invite_id;
  std::uint64_t n = 0;
  Bytes olm;  // olm_message_bytes of the sealed frame's message
  InviteTag tag{};
  Key32 redeemer_identity;
  friend bool operator==(const FirstContactWire&, const FirstContactWire&) = default;
};

constexpr auto json_record(codec::Tag<FirstContactWire>) {
  using W = FirstContactWire;
  return codec::record<W>("FirstContactWire", codec::required("invite_id", &W::invite_id),
                          codec::required("n", &W::n), codec::required("olm", &W::olm),
                          codec::required("tag", &W::tag),
                          codec::required("redeemer_identity", &W::redeemer_identity));
}

[[nodiscard]] std::string serialize_first_contact_wire(const FirstContactWire& wire);
[[nodiscard]] std::expected<FirstContactWire, codec::JsonError> deserialize_first_contact_wire(
    std::string_view text);

struct InviteIdAndSecret {
  Id16 invite_id;
  InviteSecret secret{};
  ~InviteIdAndSecret() { wipe(secret.data(), secret.size()); }
};
[[nodiscard]] InviteIdAndSecret random_invite_secret();

// Draws the invite id and secret, generates one published one-time key pinned for the invite
// while it stays pending (the account changed: saving it is the caller's business) and records
// the pending entry. Pins of invites no longer pending are released.
[[nodiscard]] PendingInvite create_pending_invite(PendingInvites& pending, olm::Account& account,
                                                  const Id16& conversation_id);

// The redeemer's side: an outbound session to the bundle and the first application frame
// (counter 0), authenticated with the invite MAC.
[[nodiscard]] std::expected<SealedFirstContact, InviteError> seal_first_contact(
    olm::Account& account, const PendingInvite& invite, std::span<const std::uint8_t> payload);

struct ReceivedFirstContact {
  Id16 invite_id;
  olm::OlmMessage message;
  Bytes tag;
  Key32 redeemer_identity;
};

// The inviter's side. Any failure leaves the pending map unchanged, so a later genuine first
// contact for the same invite still opens.
[[nodiscard]] std::expected<InboundConversation, InviteError> open_first_contact(
    PendingInvites& pending, olm::Account& account, const ReceivedFirstContact& received);

}  // namespace zelk::session
