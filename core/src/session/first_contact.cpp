/*
 * Sets up a pairwise conversation from an invitation. The inviting side draws an id and a secret,
 * pins a new one-time key and records a pending entry. The redeeming side builds an Olm session
 * from the bundle and tags its first message with the secret. The inviting side then checks that
 * tag against the entry, accepts the session and drops the entry, which closes the invitation.
 */
#include "session/first_contact.h"

#include "base/random.h"
#include "session/olm_wire.h"

namespace zelk::session {

void PendingInvites::insert(const Id16& invite_id, const InviteSecret& secret,
                            const Id16& conversation_id) {
  // An id already present gets the new secret and conversation, and tags made with the earlier
  // secret no longer verify.
  map_.insert_or_assign(invite_id, PendingEntry(secret, conversation_id));
}

const PendingEntry* PendingInvites::find(const Id16& invite_id) const {
  auto it = map_.find(invite_id);
  // The pointer leads into the map, so it must not be used after the entry is removed.
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<PendingEntry> PendingInvites::remove(const Id16& invite_id) {
  auto node = map_.extract(invite_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::string serialize_first_contact_wire(const FirstContactWire& wire) {
  return codec::encode(wire);
}

std::expected<FirstContactWire, codec::JsonError> deserialize_first_contact_wire(
    std::string_view text) {
  return codec::decode<FirstContactWire>(text);
}

InviteIdAndSecret random_invite_secret() {
  InviteIdAndSecret out;
  out.invite_id = random_id16();
  random_fill(out.secret);
  return out;
}

PendingInvite create_pending_invite(PendingInvites& pending, olm::Account& account,
                                    const Id16& conversation_id) {
  InviteIdAndSecret drawn = random_invite_secret();
  PendingInvite invite;
  // Keys of invitations that closed since (cancelled, expired, left) are released first, so that
  // only the open ones stay pinned.
  account.release_pins([&pending](const Id16& invite_id) { return pending.contains(invite_id); });
  invite.bundle = generate_one_time_key(account);
  // The id enters the pending table only at the insert below; a release of pins between the two
  // would let go of this key.
  account.pin_one_time_key(invite.bundle.one_time_key, drawn.invite_id);
  invite.invite_secret = drawn.secret;
  invite.conversation_id = conversation_id;
  invite.invite_id = drawn.invite_id;
  pending.insert(invite.invite_id, invite.invite_secret, conversation_id);
  return invite;
}

std::expected<SealedFirstContact, InviteError> seal_first_contact(
    olm::Account& account, const PendingInvite& invite, std::span<const std::uint8_t> payload) {
  auto session =
      account.create_outbound_session(invite.bundle.identity_key, invite.bundle.one_time_key);
  if (!session) {
    return std::unexpected(
        InviteError::from({SessionErrorKind::SessionCreation, Violation::IllegalTransition,
                           std::string(olm::display_olm_error(session.error()))}));
  }
  // Both counters start at 0. The first frame carries n = 0 and leaves n_send at 1, matching the
  // n_recv of 1 that accept_inbound_session sets on the other side.
  Conversation conversation{invite.conversation_id, ConversationFsm{},  0, 0,
                            std::nullopt,           std::move(*session)};
  auto frame = send_app_frame(conversation, payload);
  if (!frame) return std::unexpected(InviteError::from(frame.error()));
  // The tag is computed over the serialized Olm message, so open_first_contact has to serialize it
  // identically.
  InviteTag tag =
      invite_mac(invite.invite_secret, invite.invite_id, olm_message_bytes(frame->message));
  Key32 redeemer = account.identity_key();
  return SealedFirstContact{std::move(conversation), std::move(*frame), invite.invite_id, tag,
                            redeemer};
}

std::expected<InboundConversation, InviteError> open_first_contact(
    PendingInvites& pending, olm::Account& account, const ReceivedFirstContact& received) {
  const PendingEntry* entry = pending.find(received.invite_id);
  if (entry == nullptr) return std::unexpected(InviteError::of(InviteErrorKind::NoPendingInvite));
  if (received.message.type != olm::MessageType::PreKey)
    return std::unexpected(InviteError::of(InviteErrorKind::NotPreKey));
  // Checked before the account is used, so a message whose tag fails never reaches session
  // creation.
  if (!verify_invite_mac(entry->secret, received.invite_id, olm_message_bytes(received.message),
                         received.tag))
    return std::unexpected(InviteError::of(InviteErrorKind::BadInviteMac));
  auto opened = accept_inbound_session(account, entry->conversation_id, received.redeemer_identity,
                                       received.message);
  // A failure here leaves the entry pending, and the invitation can still be redeemed.
  if (!opened) return std::unexpected(InviteError::from(opened.error()));
  // Comes after the last use of entry, which dangles from here on; a second message for this id
  // gets NoPendingInvite.
  pending.remove(received.invite_id);
  return std::move(*opened);
}

}  // namespace zelk::session
