#include "app/inbound/inbound_events.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/devices/devices.h"
#include "app/devices/mirroring.h"
#include "app/groups/groups.h"
#include "app/members.h"
#include "app/overloaded.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/spaces/space_events.h"
#include "base/hash.h"
#include "base/wipe.h"

namespace zelk::app {
namespace {

// The member on whose leg the bodies arrived, as this device knows it.
struct Sender {
  Key32 identity;
  std::string nickname;
};

// What every body of one batch shares.
struct Event {
  const Id16& thread_id;
  const Id16& conversation_id;
  const std::optional<Sender>& sender;
};

using Applied = std::expected<void, CoreError>;

// The leg of a member that a mirrored thread lists; no conversation is ever made under it.
Id16 shadow_leg(const Id16& thread_id, const Key32& identity) {
  return blake2b_128(
      {text_bytes("zelk-shadow"), ByteView(thread_id.bytes), ByteView(identity.bytes)});
}

std::uint32_t raised_seats(const records::Thread& thread) {
  const auto wanted =
      static_cast<std::uint32_t>(std::min<std::size_t>(thread.members.size() + 2, UINT32_MAX));
  return std::max(thread.max_seats, wanted);
}

// Puts the peer who answered an introduction into the thread on the new conversation.
void admit(records::Thread& thread, const Key32& identity, const std::string& nickname,
           const Id16& conversation_id) {
  thread.max_seats = raised_seats(thread);
  roster_upsert(thread.members, records::Member{identity, nickname, conversation_id, 0, false},
                seat_limit(thread.max_seats));
}

// The session of a redeemed link that turned out to lead to someone else.
void drop_conversation(App& app, const Id16& conversation_id) {
  app.conversations.erase(conversation_id);
  delete_erased(app);
}

// An invite for `peer` to join `thread_id`, made at most once per pair and run. Its ticket
// names the peer, so only the peer can use it. None when the pair was offered before.
std::expected<std::optional<std::string>, CoreError> make_introduction(App& app,
                                                                       const Id16& thread_id,
                                                                       const Key32& peer,
                                                                       const std::string& label) {
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr || !app.offered.insert({thread_id, peer}).second) return std::nullopt;
  const std::string relay_host = thread->relay_host;
  auto invite = issue_ticket_invite(app, Ticket{thread_id, label, peer});
  if (!invite) return fail(std::move(invite.error()));
  return format_invite_link(invite_link_of(relay_host, *invite));
}

// Sends a body whose link carries an invite secret, and wipes this copy of it afterwards.
template <typename Body>
Applied send_with_link(App& app, const Id16& conversation_id, Body body) {
  MessageBody message{std::move(body)};
  Applied sent = send_to_conversation(app, conversation_id, message);
  if (auto* copy = std::get_if<Body>(&message.value)) wipe(copy->link);
  return sent;
}

Applied apply_roster(App& app, const Event& event, const MessageBody::Roster& roster) {
  const records::Thread* thread = app.threads.find(event.thread_id);
  // Space threads get their members from the space's owner only.
  if (thread == nullptr || thread->space_id) return {};
  const Key32 own = app.own_identity();
  for (const MemberEntry& entry : roster.members) {
    if (entry.id == own || is_own_device(app, entry.id)) continue;
    // Looked up afresh each time: the sends below write conversations, not threads, but a
    // pointer held across them would be fragile.
    thread = app.threads.find(event.thread_id);
    if (thread == nullptr) return {};
    if (find_member(thread->members, entry.id)) continue;
    // Of two members who do not know each other only the one with the smaller key invites.
    if (!(own < entry.id)) continue;
    auto link = make_introduction(app, event.thread_id, entry.id, entry.name);
    if (!link) return fail(std::move(link.error()));
    if (!*link) continue;
    Applied sent =
        send_with_link(app, event.conversation_id, MessageBody::MeshOffer{entry.id, **link});
    wipe(**link);
    if (!sent) return sent;
  }
  return {};
}

Applied apply_mesh_offer(App& app, const Event& event, const MessageBody::MeshOffer& offer) {
  if (!event.sender) return {};
  const records::Thread* thread = app.threads.find(event.thread_id);
  if (thread == nullptr) return {};
  const std::optional<records::Member> target = member_by_identity(thread->members, offer.to);
  if (!target) return {};
  return send_with_link(
      app, target->leg,
      MessageBody::MeshLink{event.sender->identity, event.sender->nickname, offer.link});
}

Applied apply_mesh_link(App& app, const Event& event, const MessageBody::MeshLink& link) {
  if (link.from == app.own_identity()) return {};
  const records::Thread* thread = app.threads.find(event.thread_id);
  if (thread == nullptr || find_member(thread->members, link.from)) return {};
  auto redeemed = accept_first_contact(app, link.link);
  if (!redeemed) return fail(std::move(redeemed.error()));
  if (redeemed->inviter != link.from) {
    drop_conversation(app, redeemed->conversation_id);
    return {};
  }
  records::Thread* joined = app.threads.edit(event.thread_id);
  if (joined == nullptr) return {};
  admit(*joined, link.from, link.from_name, redeemed->conversation_id);
  // Should this fail, the changed thread stays marked unsaved, and poll writes it.
  return register_thread(app, event.thread_id);
}

Applied apply_self_sync(App& app, const Event& event, const MessageBody::SelfSync& copy) {
  if (!event.sender || !is_own_device(app, event.sender->identity)) return {};
  const Id16& origin = copy.origin_thread;
  if (!app.threads.contains(origin)) {
    records::Thread mirrored = copy.is_group
                                   ? new_group_thread(origin, copy.thread_name, copy.max_seats)
                                   : new_direct_thread(origin, copy.thread_name);
    const std::uint32_t limit = seat_limit(mirrored.max_seats);
    for (const MemberEntry& entry : copy.members) {
      roster_upsert(mirrored.members,
                    records::Member{entry.id, entry.name, shadow_leg(origin, entry.id), 0, false},
                    limit);
    }
    app.threads.put(origin, std::move(mirrored));
  }

  records::MessageDto message;
  message.n = 0;
  message.direction = copy.direction;
  message.text = copy.text;
  message.kind = copy.kind;
  message.ts = copy.msg_ts;
  message.recv_ts = app.now_ms();
  message.delivered = true;
  message.sender = copy.sender;
  // The contact reached this device too, or another device mirrored the same message: it is
  // shown already.
  if (const records::Thread* held = app.threads.find(origin);
      held != nullptr && shows_received(*held, message, Copies::Any)) {
    return {};
  }
  append_message(app, origin, std::move(message),
                 copy.direction == "in" ? Unread::Counted : Unread::Unchanged);
  // Should this fail, the mirrored thread stays marked unsaved, and poll writes it.
  return register_thread(app, origin);
}

Applied apply_device_announce(App& app, const Event& event,
                              const MessageBody::DeviceAnnounce& announce) {
  const std::string label = event.sender ? event.sender->nickname : std::string();
  for (const Key32& device : announce.devices) {
    if (device == app.own_identity()) continue;
    const records::Thread* thread = app.threads.find(event.thread_id);
    if (thread == nullptr || find_member(thread->members, device)) continue;
    auto link = make_introduction(app, event.thread_id, device, label);
    if (!link) return fail(std::move(link.error()));
    if (!*link) continue;
    Applied sent = send_with_link(app, event.conversation_id,
                                  MessageBody::DeviceInvite{event.thread_id, device, **link});
    wipe(**link);
    if (!sent) return sent;
  }
  return {};
}

// Relays a contact's invite to the device of this user it names. Only to a device of this
// user, and only for a thread the contact is a member of here: otherwise a contact could make
// this device hand its nickname for them to anyone, or pull its own new device into any thread
// of the user's other devices.
Applied apply_device_invite(App& app, const Event& event, const MessageBody::DeviceInvite& invite) {
  if (!event.sender) return {};
  const records::Thread* origin = app.threads.find(invite.origin_thread);
  if (origin == nullptr || !find_member(origin->members, event.sender->identity)) return {};
  const records::Thread* self = app.threads.find(self_thread_id(app));
  if (self == nullptr) return {};
  const std::optional<records::Member> target =
      member_by_identity(self->members, invite.target_device);
  if (!target) return {};
  return send_with_link(app, target->leg,
                        MessageBody::DeviceLink{invite.origin_thread, event.sender->identity,
                                                event.sender->nickname, invite.link});
}

Applied apply_device_link(App& app, const Event& event, const MessageBody::DeviceLink& link) {
  if (!event.sender || !is_own_device(app, event.sender->identity)) return {};
  if (link.from == app.own_identity()) return {};
  if (const records::Thread* origin = app.threads.find(link.origin_thread)) {
    const std::optional<records::Member> known = member_by_identity(origin->members, link.from);
    if (known && app.conversations.contains(known->leg)) return {};
  }
  auto redeemed = accept_first_contact(app, link.link);
  if (!redeemed) return fail(std::move(redeemed.error()));
  if (redeemed->inviter != link.from) {
    drop_conversation(app, redeemed->conversation_id);
    return {};
  }
  if (!app.threads.contains(link.origin_thread)) {
    app.threads.put(link.origin_thread, new_direct_thread(link.origin_thread, link.from_name));
  }
  admit(*app.threads.edit(link.origin_thread), link.from, link.from_name,
        redeemed->conversation_id);
  // Should this fail, the new or changed thread stays marked unsaved, and poll writes it.
  if (auto registered = register_thread(app, link.origin_thread); !registered) return registered;
  return announce_devices(app, redeemed->conversation_id);
}

// Every alternative of MessageBody has its overload here: a new one fails to compile until it
// is given its place.
Applied apply_one(App& app, const Event& event, const MessageBody& body) {
  const std::optional<Key32> sender =
      event.sender ? std::optional<Key32>(event.sender->identity) : std::nullopt;
  // Space bodies: their senders' rights are checked in space_events.h.
  auto space_event = [&](const auto& value) -> Applied {
    return apply_space_event(app, event.thread_id, sender, value);
  };
  // Shown bodies never get here: poll has put them into the thread.
  auto shown = [](const auto&) -> Applied { return {}; };
  return std::visit(
      Overloaded{
          [&](const MessageBody::Roster& v) { return apply_roster(app, event, v); },
          [&](const MessageBody::MeshOffer& v) { return apply_mesh_offer(app, event, v); },
          [&](const MessageBody::MeshLink& v) { return apply_mesh_link(app, event, v); },
          [&](const MessageBody::SelfSync& v) { return apply_self_sync(app, event, v); },
          [&](const MessageBody::DeviceAnnounce& v) {
            return apply_device_announce(app, event, v);
          },
          [&](const MessageBody::DeviceInvite& v) { return apply_device_invite(app, event, v); },
          [&](const MessageBody::DeviceLink& v) { return apply_device_link(app, event, v); },
          [&](const MessageBody::SpaceRoleUpdate& v) { return space_event(v); },
          [&](const MessageBody::Kick& v) { return space_event(v); },
          [&](const MessageBody::ChannelDeleted& v) { return space_event(v); },
          [&](const MessageBody::Text& v) { return shown(v); },
          [&](const MessageBody::Leave& v) { return shown(v); },
          [&](const MessageBody::GroupInvite& v) { return shown(v); },
          [&](const MessageBody::Unsupported& v) { return shown(v); },
          [&](const MessageBody::SpaceChannelInvite& v) { return shown(v); },
      },
      body.value);
}

}  // namespace

std::expected<void, CoreError> apply_inbound_event(App& app, const Id16& thread_id,
                                                   const Id16& conversation_id,
                                                   const std::vector<MessageBody>& bodies) {
  // Fixed before the first body: what the bodies change does not change who sent them.
  std::optional<Sender> sender;
  if (const std::optional<LegOwner> owner = leg_owner(app, conversation_id)) {
    sender = Sender{owner->member.identity, owner->member.nickname};
  }
  const Event event{thread_id, conversation_id, sender};
  for (const MessageBody& body : bodies) {
    if (auto applied = apply_one(app, event, body); !applied) return applied;
  }
  return {};
}

}  // namespace zelk::app
