#include "app/inbound/inbound_events.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/devices/devices.h"
#include "app/devices/mirroring.h"
#include "app/groups/groups.h"
#include "app/members.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/spaces/space_events.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/wipe.h"
#include "store/record_codecs.h"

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

std::optional<Sender> sender_of_leg(const App& app, const Id16& leg) {
  for (const auto& [id, thread] : app.threads) {
    for (const records::Member& member : thread.members) {
      if (member.leg == leg) return Sender{member.identity, member.nickname};
    }
  }
  return std::nullopt;
}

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
  app.unsaved.conversations.erase(conversation_id);
  (void)store::delete_blob(app.store, store::kConversationsPrefix, id_to_hex(conversation_id));
}

// An invite for `peer` to join `thread_id`, made at most once per pair and run. Its ticket
// names the peer, so only the peer can use it. None when the pair was offered before.
std::expected<std::optional<std::string>, CoreError> make_introduction(App& app,
                                                                       const Id16& thread_id,
                                                                       const Key32& peer,
                                                                       const std::string& label) {
  if (!app.offered.insert({thread_id, peer}).second) return std::nullopt;
  auto invite = issue_ticket_invite(app, Ticket{thread_id, label, peer});
  if (!invite) return std::unexpected(std::move(invite.error()));
  return format_invite_link(invite_link_of(app.threads.at(thread_id).relay_host, *invite));
}

// Sends a body whose link carries an invite secret, and wipes this copy of it afterwards.
template <typename Body>
Applied send_with_link(App& app, const Id16& conversation_id, Body body) {
  MessageBody message{std::move(body)};
  Applied sent = send_to_conversation(app, conversation_id, message);
  wipe(std::get<Body>(message.value).link);
  return sent;
}

Applied apply_roster(App& app, const Event& event, const MessageBody::Roster& roster) {
  auto thread = app.threads.find(event.thread_id);
  // Space threads get their members from the space's owner only.
  if (thread == app.threads.end() || thread->second.space_id) return {};
  const Key32 own = app.own_identity();
  for (const MemberEntry& entry : roster.members) {
    if (entry.id == own || is_own_device(app, entry.id)) continue;
    if (find_member(app.threads.at(event.thread_id).members, entry.id)) continue;
    // Of two members who do not know each other only the one with the smaller key invites.
    if (!(own < entry.id)) continue;
    auto link = make_introduction(app, event.thread_id, entry.id, entry.name);
    if (!link) return std::unexpected(std::move(link.error()));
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
  auto thread = app.threads.find(event.thread_id);
  if (thread == app.threads.end()) return {};
  const std::optional<records::Member> target =
      member_by_identity(thread->second.members, offer.to);
  if (!target) return {};
  return send_with_link(
      app, target->leg,
      MessageBody::MeshLink{event.sender->identity, event.sender->nickname, offer.link});
}

Applied apply_mesh_link(App& app, const Event& event, const MessageBody::MeshLink& link) {
  if (link.from == app.own_identity()) return {};
  auto thread = app.threads.find(event.thread_id);
  if (thread == app.threads.end() || find_member(thread->second.members, link.from)) return {};
  auto redeemed = accept_first_contact(app, link.link);
  if (!redeemed) return std::unexpected(std::move(redeemed.error()));
  if (redeemed->inviter != link.from) {
    drop_conversation(app, redeemed->conversation_id);
    return {};
  }
  admit(app.threads.at(event.thread_id), link.from, link.from_name, redeemed->conversation_id);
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
    app.threads.emplace(origin, std::move(mirrored));
  }

  records::MessageDto message;
  message.n = 0;
  message.direction = copy.direction;
  message.text = copy.text;
  message.kind = copy.kind;
  message.ts = copy.msg_ts;
  message.recv_ts = now_ms();
  message.delivered = true;
  message.sender = copy.sender;

  records::Thread& thread = app.threads.at(origin);
  thread.last_preview = copy.text;
  if (copy.direction == "in") thread.unread += 1;
  thread.messages.push_back(std::move(message));
  return register_thread(app, origin);
}

Applied apply_device_announce(App& app, const Event& event,
                              const MessageBody::DeviceAnnounce& announce) {
  const std::string label = event.sender ? event.sender->nickname : std::string();
  for (const Key32& device : announce.devices) {
    if (device == app.own_identity()) continue;
    auto thread = app.threads.find(event.thread_id);
    if (thread == app.threads.end() || find_member(thread->second.members, device)) continue;
    auto link = make_introduction(app, event.thread_id, device, label);
    if (!link) return std::unexpected(std::move(link.error()));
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
  auto origin = app.threads.find(invite.origin_thread);
  if (origin == app.threads.end() || !find_member(origin->second.members, event.sender->identity)) {
    return {};
  }
  auto self = app.threads.find(self_thread_id(app));
  if (self == app.threads.end()) return {};
  const std::optional<records::Member> target =
      member_by_identity(self->second.members, invite.target_device);
  if (!target) return {};
  return send_with_link(app, target->leg,
                        MessageBody::DeviceLink{invite.origin_thread, event.sender->identity,
                                                event.sender->nickname, invite.link});
}

Applied apply_device_link(App& app, const Event& event, const MessageBody::DeviceLink& link) {
  if (!event.sender || !is_own_device(app, event.sender->identity)) return {};
  if (link.from == app.own_identity()) return {};
  if (auto origin = app.threads.find(link.origin_thread); origin != app.threads.end()) {
    const std::optional<records::Member> known =
        member_by_identity(origin->second.members, link.from);
    if (known && app.conversations.contains(known->leg)) return {};
  }
  auto redeemed = accept_first_contact(app, link.link);
  if (!redeemed) return std::unexpected(std::move(redeemed.error()));
  if (redeemed->inviter != link.from) {
    drop_conversation(app, redeemed->conversation_id);
    return {};
  }
  auto origin = app.threads.find(link.origin_thread);
  if (origin == app.threads.end()) {
    origin = app.threads
                 .emplace(link.origin_thread, new_direct_thread(link.origin_thread, link.from_name))
                 .first;
  }
  admit(origin->second, link.from, link.from_name, redeemed->conversation_id);
  if (auto registered = register_thread(app, link.origin_thread); !registered) return registered;
  return announce_devices(app, redeemed->conversation_id);
}

Applied apply_one(App& app, const Event& event, const MessageBody& body) {
  return std::visit(
      [&](const auto& value) -> Applied {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, MessageBody::Roster>) {
          return apply_roster(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::MeshOffer>) {
          return apply_mesh_offer(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::MeshLink>) {
          return apply_mesh_link(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::SelfSync>) {
          return apply_self_sync(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::DeviceAnnounce>) {
          return apply_device_announce(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::DeviceInvite>) {
          return apply_device_invite(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::DeviceLink>) {
          return apply_device_link(app, event, value);
        } else if constexpr (std::is_same_v<T, MessageBody::SpaceRoleUpdate> ||
                             std::is_same_v<T, MessageBody::Kick> ||
                             std::is_same_v<T, MessageBody::ChannelDeleted>) {
          // Space bodies: their senders' rights are checked in space_events.h.
          return apply_space_event(
              app, event.thread_id,
              event.sender ? std::optional<Key32>(event.sender->identity) : std::nullopt, value);
        } else {
          // Shown bodies never get here.
          return {};
        }
      },
      body.value);
}

}  // namespace

std::expected<void, CoreError> apply_inbound_event(App& app, const Id16& thread_id,
                                                   const Id16& conversation_id,
                                                   const std::vector<MessageBody>& bodies) {
  // Fixed before the first body: what the bodies change does not change who sent them.
  const std::optional<Sender> sender = sender_of_leg(app, conversation_id);
  const Event event{thread_id, conversation_id, sender};
  for (const MessageBody& body : bodies) {
    if (auto applied = apply_one(app, event, body); !applied) return applied;
  }
  return {};
}

}  // namespace zelk::app
