#include "app/inbound/inbound_events.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "app/devices/devices.h"
#include "app/devices/mirroring.h"
#include "app/groups/groups.h"
#include "app/inbound/sender_share.h"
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
  SenderShares& shares;  // the relay requests each sender's bodies may still cause in this poll
};

using Applied = std::expected<void, CoreError>;

// New devices of one contact that one thread takes in through announcements while their invites
// are open: a person has a handful of devices, and every invite costs an upload, a stored
// invitation and a send.
constexpr std::size_t kDevicesPerContact = 8;
// Entries of one roster acted on at most. Rosters come again whenever a member joins, so a
// group still meshes, a part at a time.
constexpr std::size_t kRosterEntriesPerBody = kLargestGroup;
// Introduction invites this device keeps open: each holds one of the account's one-time keys
// (it keeps 100) and a bootstrap blob of the user's share at the relay, which the user's own
// invites, tickets and device links need too. Per member whose rosters named the peers, per
// group, and in all groups together; beyond them an introduction waits for a later roster.
constexpr std::size_t kIntroductionInvitesPerMember = 8;
constexpr std::size_t kIntroductionInvitesPerGroup = 16;
constexpr std::size_t kIntroductionInvitesInAll = 32;
// Expected introductions one group keeps, in all. One member's rosters never name more than
// the group's seats (see member_share).
constexpr std::size_t kExpectedPerGroup = 4 * kLargestGroup;

// Whose share an open introduction counts against: a group and the member whose roster named
// the peer (none for an invite of an earlier release, or when that member has left).
using Holder = std::pair<Id16, std::optional<Key32>>;

// The most one member's rosters may have open in a group: the seats the group has left.
// A member's share is its own: what it names never takes a seat from what others name, so
// identities that never arrive hold up nobody but the member who named them.
std::size_t member_share(const records::Thread& thread) {
  const std::size_t limit = peer_seat_limit(thread.max_seats);
  return thread.members.size() >= limit ? 0 : limit - thread.members.size();
}

// The member who named a peer, while it is a member of the group.
std::optional<Key32> current_introducer(const App& app, const Id16& thread_id,
                                        const std::optional<Key32>& introducer) {
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr || !introducer || !find_member(thread->members, *introducer)) {
    return std::nullopt;
  }
  return introducer;
}

// This device's open introduction invites (not a contact's devices), by holder.
std::map<Holder, std::vector<Id16>> introduction_invites(const App& app) {
  std::map<Holder, std::vector<Id16>> held;
  for (const auto& [invite_id, ticket] : app.tickets) {
    if (!ticket.identity || ticket.device_of) continue;
    held[{ticket.thread_id, current_introducer(app, ticket.thread_id, ticket.introducer)}]
        .push_back(invite_id);
  }
  return held;
}

// An open introduction invite given up: its invite, ticket, record and blob go.
void retire_introduction(App& app, const Id16& invite_id) {
  app.tickets.erase(invite_id);
  app.pending_invites.remove(invite_id);
  (void)save_invitation(app, invite_id);
  (void)app.transport.delete_bootstrap(invite_id);
}

// Makes room among `held` (the invites counted against one bound that is full) for one more
// of `wanted`: the holder with the most gives one up, when it is a member who left, nobody, or
// holds at least two more than `wanted` does. False when no holder qualifies.
bool make_room(App& app, const std::map<Holder, std::vector<Id16>>& held, const Holder& wanted,
               const std::optional<Id16>& in_thread) {
  const auto own = held.find(wanted);
  const std::size_t mine = own == held.end() ? 0 : own->second.size();
  const std::vector<Id16>* victim = nullptr;
  bool departed = false;
  for (const auto& [holder, invites] : held) {
    if (holder == wanted || invites.empty()) continue;
    if (in_thread && holder.first != *in_thread) continue;
    const bool gone = !holder.second;
    if (victim == nullptr || (gone && !departed) ||
        (gone == departed && invites.size() > victim->size())) {
      victim = &invites;
      departed = gone;
    }
  }
  if (victim == nullptr || (!departed && victim->size() < mine + 2)) return false;
  retire_introduction(app, victim->back());
  return true;
}

// Whether this device may open one more introduction invite in the group for `introducer`'s
// roster, giving up another holder's when a bound it shares with others is full.
bool room_for_invite(App& app, const Id16& thread_id, const Key32& introducer) {
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr) return false;
  const Holder wanted{thread_id, introducer};
  auto held = introduction_invites(app);
  const auto own = held.find(wanted);
  const std::size_t mine = own == held.end() ? 0 : own->second.size();
  if (mine >= std::min(kIntroductionInvitesPerMember, member_share(*thread))) return false;
  std::size_t in_group = 0;
  std::size_t in_all = 0;
  for (const auto& [holder, invites] : held) {
    in_all += invites.size();
    if (holder.first == thread_id) in_group += invites.size();
  }
  if (in_group >= kIntroductionInvitesPerGroup) {
    if (!make_room(app, held, wanted, thread_id)) return false;
    held = introduction_invites(app);
    --in_all;
  }
  if (in_all >= kIntroductionInvitesInAll && !make_room(app, held, wanted, std::nullopt)) {
    return false;
  }
  return true;
}

// The group's expected introductions that still count: named by a current member, of peers
// that are not members yet. Those of a member who left go, so that they hold nothing.
void prune_expected(records::Thread& thread) {
  if (!thread.expected) return;
  std::erase_if(*thread.expected, [&](const records::ExpectedMember& e) {
    if (is_any_introduction(e)) return false;
    return !find_member(thread.members, e.introducer) || find_member(thread.members, e.identity);
  });
}

std::size_t expected_of(const records::Thread& thread, const Key32& introducer) {
  if (!thread.expected) return 0;
  return static_cast<std::size_t>(
      std::count_if(thread.expected->begin(), thread.expected->end(),
                    [&](const records::ExpectedMember& e) { return e.introducer == introducer; }));
}

// Takes a place in the group's expected introductions for `introducer`, giving up the last one
// of the member who has the most when the group's list is full (see make_room).
bool room_for_expected(records::Thread& thread, const Key32& introducer) {
  const std::size_t mine = expected_of(thread, introducer);
  if (mine >= member_share(thread)) return false;
  if (!thread.expected || thread.expected->size() < kExpectedPerGroup) return true;
  std::map<Key32, std::size_t> counts;
  for (const records::ExpectedMember& e : *thread.expected) {
    if (!is_any_introduction(e)) ++counts[e.introducer];
  }
  const auto most =
      std::max_element(counts.begin(), counts.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == counts.end() || most->first == introducer || most->second < mine + 2) return false;
  const Key32 victim = most->first;
  const auto last = std::find_if(thread.expected->rbegin(), thread.expected->rend(),
                                 [&](const records::ExpectedMember& e) {
                                   return !is_any_introduction(e) && e.introducer == victim;
                                 });
  thread.expected->erase(std::next(last).base());
  return true;
}

// Open invites of the thread for devices of `contact`.
std::size_t open_device_invites(const App& app, const Id16& thread_id, const Key32& contact) {
  return static_cast<std::size_t>(
      std::count_if(app.tickets.begin(), app.tickets.end(), [&](const auto& entry) {
        return entry.second.thread_id == thread_id && entry.second.device_of == contact;
      }));
}

bool is_expected(const records::Thread& thread, const Key32& identity, const Key32& introducer) {
  if (!thread.expected) return false;
  return std::any_of(thread.expected->begin(), thread.expected->end(),
                     [&](const records::ExpectedMember& e) {
                       return e.identity == identity && e.introducer == introducer;
                     });
}

// A stored group's introduction that any current member may relay (see adopt_stored_group).
bool takes_any_introduction(const records::Thread& thread, const Key32& introducer) {
  if (!thread.expected || !find_member(thread.members, introducer)) return false;
  return std::any_of(thread.expected->begin(), thread.expected->end(), is_any_introduction);
}

void settle_any_introduction(records::Thread& thread) {
  if (!thread.expected) return;
  const auto any =
      std::find_if(thread.expected->begin(), thread.expected->end(), is_any_introduction);
  if (any != thread.expected->end()) thread.expected->erase(any);
}

// One line on the error output for the first body of a sender that finds its share spent.
void log_share_spent(const Event& event, std::string_view type) {
  if (event.shares.refusals(event.sender->identity) != 1) return;
  std::cerr << "zelk: dropped a received " << type
            << " and what follows from its sender: its share of this poll is spent\n";
}

// Takes `requests` from the sender's share of this poll (sender_share.h) for what a body is
// about to ask of the relay; false when the share is spent.
bool take_share(const Event& event, std::size_t requests, std::string_view type) {
  if (event.shares.take(event.sender->identity, requests)) return true;
  log_share_spent(event, type);
  return false;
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
  settle_expected(thread, identity);
}

// The session of a redeemed link that turned out to lead to someone else.
void drop_conversation(App& app, const Id16& conversation_id) {
  app.conversations.erase(conversation_id);
  delete_erased(app);
}

// An invite for `peer` to join `thread_id`, made at most once per pair and run. Its ticket
// names the peer, so only the peer can use it. None when the pair was offered before.
// `device_of` names the contact when the peer is that contact's device, `introducer` the member
// whose roster named the peer.
std::expected<std::optional<std::string>, CoreError> make_introduction(
    App& app, const Id16& thread_id, const Key32& peer, const std::string& label,
    const std::optional<Key32>& device_of, const std::optional<Key32>& introducer) {
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr || !app.offered.insert({thread_id, peer}).second) return std::nullopt;
  const std::string relay_host = thread->relay_host;
  auto invite = issue_ticket_invite(app, Ticket{thread_id, label, peer, device_of, introducer});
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

// A roster is what a member tells this device about the group's other members. Only a group
// meshes (a one-to-one chat gains members only as the contact's devices), and space threads
// get their members from the space's owner only. For each member this device does not know it
// either makes the introduction (the smaller key does) or expects one relayed by the roster's
// sender; either counts against that sender's share of the group (see member_share).
Applied apply_roster(App& app, const Event& event, const MessageBody::Roster& roster) {
  if (!event.sender) return {};
  const records::Thread* thread = app.threads.find(event.thread_id);
  if (thread == nullptr || !thread->is_group || thread->space_id) return {};
  const Key32 own = app.own_identity();
  const Key32 introducer = event.sender->identity;
  if (!find_member(thread->members, introducer)) return {};
  bool changed = false;
  if (thread->expected) {
    records::Thread& pruned = *app.threads.edit(event.thread_id);
    const std::size_t before = pruned.expected->size();
    prune_expected(pruned);
    changed = pruned.expected->size() != before;
  }
  std::size_t entries = 0;
  for (const MemberEntry& entry : roster.members) {
    if (entries == kRosterEntriesPerBody) break;
    ++entries;
    if (entry.id == own || entry.id == introducer || is_own_device(app, entry.id)) continue;
    // Looked up afresh each time: the sends below write conversations, not threads, but a
    // pointer held across them would be fragile.
    thread = app.threads.find(event.thread_id);
    if (thread == nullptr) return {};
    if (find_member(thread->members, entry.id)) continue;
    if (own < entry.id) {
      if (app.offered.contains({event.thread_id, entry.id})) continue;
      if (!room_for_invite(app, event.thread_id, introducer)) continue;
      auto link =
          make_introduction(app, event.thread_id, entry.id, entry.name, std::nullopt, introducer);
      if (!link) return fail(std::move(link.error()));
      if (!*link) continue;
      Applied sent =
          send_with_link(app, event.conversation_id, MessageBody::MeshOffer{entry.id, **link});
      wipe(**link);
      if (!sent) return sent;
      continue;
    }
    // The other member invites; its link comes relayed by this roster's sender.
    if (is_expected(*thread, entry.id, introducer)) continue;
    records::Thread& expecting = *app.threads.edit(event.thread_id);
    if (!expecting.expected) expecting.expected.emplace();
    if (!room_for_expected(expecting, introducer)) continue;
    expecting.expected->push_back({entry.id, introducer});
    changed = true;
  }
  // Stored at once: the relayed link may come after a restart.
  if (changed) return save_thread(app, event.thread_id);
  return {};
}

// The digest under which an introduction passed on is remembered (App::relayed_offers).
Id16 relayed_offer(const Id16& thread_id, const Key32& from, const Key32& to) {
  return blake2b_128({text_bytes("zelk-relayed"), ByteView(thread_id.bytes), ByteView(from.bytes),
                      ByteView(to.bytes)});
}

// A member's link for another member, which this device passes on. Only a group meshes (a
// one-to-one chat gains members only as the contact's devices, a space's thread only from the
// space's owner), only the smaller key of a pair makes the introduction (see apply_roster), and
// an introduction is passed on once: a repeated offer, with the same link or a new one, posts
// nothing new. Should the post fail, the mark goes again, so a later offer may retry it.
Applied apply_mesh_offer(App& app, const Event& event, const MessageBody::MeshOffer& offer) {
  if (!event.sender) return {};
  const records::Thread* thread = app.threads.find(event.thread_id);
  if (thread == nullptr || !thread->is_group || thread->space_id) return {};
  const Key32 from = event.sender->identity;
  if (!(from < offer.to) || offer.to == app.own_identity()) return {};
  const std::optional<records::Member> target = member_by_identity(thread->members, offer.to);
  if (!target) return {};
  const Id16 mark = relayed_offer(event.thread_id, from, offer.to);
  if (app.relayed_offers.contains(mark) || !take_share(event, 1, "mesh_offer")) return {};
  app.relayed_offers.insert(mark);
  Applied sent = send_with_link(app, target->leg,
                                MessageBody::MeshLink{from, event.sender->nickname, offer.link});
  if (!sent) app.relayed_offers.erase(mark);
  return sent;
}

// A relayed introduction joins only a group that expects it from that member (see
// apply_roster), or a stored group that took any member's introduction when it was written
// (see adopt_stored_group). A space's threads expect none: their members come from the owner's
// invites. The member shows under the relayed name unless another member has it already.
Applied apply_mesh_link(App& app, const Event& event, const MessageBody::MeshLink& link) {
  if (!event.sender || link.from == app.own_identity()) return {};
  const records::Thread* thread = app.threads.find(event.thread_id);
  if (thread == nullptr || !thread->is_group || find_member(thread->members, link.from)) return {};
  const Key32& introducer = event.sender->identity;
  const bool expected =
      is_expected(*thread, link.from, introducer) && find_member(thread->members, introducer);
  if (!expected && !takes_any_introduction(*thread, introducer)) return {};
  // Refused before anything is posted when the link leads to anyone but `from`.
  auto redeemed = accept_first_contact_from(app, link.link, link.from);
  if (!redeemed) return fail(std::move(redeemed.error()));
  if (redeemed->inviter != link.from) {
    drop_conversation(app, redeemed->conversation_id);
    return {};
  }
  records::Thread* joined = app.threads.edit(event.thread_id);
  if (joined == nullptr) return {};
  if (!expected) settle_any_introduction(*joined);
  admit(*joined, link.from, distinct_nickname(joined->members, link.from_name, link.from),
        redeemed->conversation_id);
  // Should this fail, the changed thread stays marked unsaved, and poll writes it.
  return register_thread(app, event.thread_id);
}

Applied apply_self_sync(App& app, const Event& event, const MessageBody::SelfSync& copy) {
  if (!event.sender || !is_own_device(app, event.sender->identity)) return {};
  const Id16& origin = copy.origin_thread;
  if (!app.threads.contains(origin)) {
    records::Thread mirrored =
        copy.is_group
            ? new_group_thread(origin, copy.thread_name, std::min(copy.max_seats, kLargestGroup))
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

// A contact's devices join the thread under the contact's name, a few at a time (see
// kDevicesPerContact).
Applied apply_device_announce(App& app, const Event& event,
                              const MessageBody::DeviceAnnounce& announce) {
  if (!event.sender) return {};
  const Key32 contact = event.sender->identity;
  const std::string label = event.sender->nickname;
  const std::size_t open = open_device_invites(app, event.thread_id, contact);
  std::size_t room = open >= kDevicesPerContact ? 0 : kDevicesPerContact - open;
  for (const Key32& device : announce.devices) {
    if (device == app.own_identity()) continue;
    const records::Thread* thread = app.threads.find(event.thread_id);
    if (thread == nullptr) return {};
    if (find_member(thread->members, device)) continue;
    if (app.offered.contains({event.thread_id, device})) continue;
    if (room == 0) break;
    // An upload for the invite, and the post of its link.
    if (!take_share(event, 2, "device_announce")) break;
    --room;
    auto link = make_introduction(app, event.thread_id, device, label, contact, std::nullopt);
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
  if (!target || !take_share(event, 1, "device_invite")) return {};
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

// Failures of this device's own, which fail the poll (fault_of in core_error.h decides). Every
// other failure is the sending peer's or the recipient's (a malformed, used or foreign link, a
// refused first contact, a conversation that may not send, a peer's inbox that refuses the
// post): the body is dropped and the poll goes on, so that one peer never holds up anyone else.
bool is_own_fault(const CoreError& error) {
  return fault_of(error) == Fault::Own;
}

// The most relay requests applying `body` can cause, taken from its sender's share before it is
// applied: an introduction is an upload and a post; a redeemed link a fetch and the first
// contact's post (and a device link also the announcement to the new peer). Mesh offers,
// device announcements and device invites take their share where they post, so that what they
// do not post for (an introduction passed on before, a device known already) costs nothing.
std::size_t requests_of(const MessageBody& body) {
  return std::visit(Overloaded{
                        [](const MessageBody::Roster& v) {
                          return 2 * std::min(v.members.size(), kRosterEntriesPerBody);
                        },
                        [](const MessageBody::MeshLink&) -> std::size_t { return 2; },
                        [](const MessageBody::DeviceLink&) -> std::size_t { return 3; },
                        [](const auto&) -> std::size_t { return 0; },
                    },
                    body.value);
}

std::string_view type_of(const MessageBody& body) {
  return std::visit(Overloaded{
                        [](const MessageBody::Roster&) { return "roster"; },
                        [](const MessageBody::MeshOffer&) { return "mesh_offer"; },
                        [](const MessageBody::MeshLink&) { return "mesh_link"; },
                        [](const MessageBody::SelfSync&) { return "self_sync"; },
                        [](const MessageBody::DeviceAnnounce&) { return "device_announce"; },
                        [](const MessageBody::DeviceInvite&) { return "device_invite"; },
                        [](const MessageBody::DeviceLink&) { return "device_link"; },
                        [](const MessageBody::SpaceRoleUpdate&) { return "space_role_update"; },
                        [](const MessageBody::Kick&) { return "kick"; },
                        [](const MessageBody::ChannelDeleted&) { return "channel_deleted"; },
                        [](const auto&) { return "shown"; },
                    },
                    body.value);
}

// One line on the error output: the body's type and why it was dropped (the error's fixed
// text). Never the body's fields (links carry invite secrets) nor who sent it.
void log_dropped(const MessageBody& body, std::string_view why) {
  std::cerr << "zelk: dropped a received " << type_of(body) << ": " << why << "\n";
}

}  // namespace

std::expected<void, CoreError> apply_inbound_event(App& app, const Id16& thread_id,
                                                   const Id16& conversation_id,
                                                   const std::vector<MessageBody>& bodies,
                                                   SenderShares& shares) {
  // Fixed before the first body: what the bodies change does not change who sent them.
  std::optional<Sender> sender;
  if (const std::optional<LegOwner> owner = leg_owner(app, conversation_id)) {
    sender = Sender{owner->member.identity, owner->member.nickname};
  }
  const Event event{thread_id, conversation_id, sender, shares};
  for (const MessageBody& body : bodies) {
    // Past its share the sender's body is dropped: what it asked for is either asked again (a
    // roster comes with every join, a device announcement with every new conversation) or its
    // sender's to repeat.
    if (sender && !take_share(event, requests_of(body), type_of(body))) continue;
    auto applied = apply_one(app, event, body);
    if (applied) continue;
    if (is_own_fault(applied.error())) return applied;
    log_dropped(body, display_core_error(applied.error()));
  }
  return {};
}

}  // namespace zelk::app
