/*
 * Issues invitations into the threads of a space and redeems them. On the owner's side
 * invite_to_channel takes a seat, obtains a ticket invite and wraps it in a group link;
 * invite_to_space does this for the root thread, made on demand, and invite_member_to_channel also
 * sends the link to someone found in that root thread. On the joining side both redemptions run
 * join_space_thread, which uses up the link and ties the joined thread to a space, and then add
 * the channel or root to the space before registering it. Pointers into the App's maps are
 * replaced by copies before calls that send or issue something.
 */
#include "app/spaces/space_invites.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/groups/groups.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/spaces/spaces.h"
#include "base/clock.h"
#include "base/wipe.h"

namespace zelk::app {
namespace {

// Saturates instead of wrapping: where size_t is 64 bits wide, a count of 4294967296 becomes
// 4294967295, while a bare cast would give 0.
std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// Sends the invitation and wipes the body's copy of the link, which carries the invite secret.
std::expected<std::optional<records::SentFrame>, CoreError> send_invitation(
    App& app, const Id16& leg, MessageBody::SpaceChannelInvite invite) {
  // The body takes over the invitation passed in; the string the caller built it from is separate
  // and remains the caller's to wipe.
  MessageBody body{std::move(invite)};
  auto sent = send_to_conversation_at(app, leg, body);
  // Done before the result is returned, so a failed send wipes the link as well.
  if (auto* copy = std::get_if<MessageBody::SpaceChannelInvite>(&body.value)) wipe(copy->link);
  return sent;
}

// Carries the space's own id and not the key it is kept under here, since join_space_thread forms
// the joining device's key from the link's author and the id it is given.
MessageBody::SpaceChannelInvite invitation_of(const records::Space& space,
                                              const std::string& channel_name,
                                              const std::string& link) {
  return MessageBody::SpaceChannelInvite{space.id,    space.name,   channel_name,
                                         space.owner, space.admins, link};
}

// What both redemptions do once the link is used up: the joined thread joins the space of the
// thread's first member (the link's author) with that id, which is made, Member, when this
// device does not know it yet. `space_id` of the result is the key the space is kept under.
struct Joined {
  Id16 thread_id;
  Id16 space_id;
};
// Decides only whether the joined thread is flagged as a space root; channel list and root id are
// left to the callers.
enum class JoinedAs : std::uint8_t { Channel, Root };

std::expected<Joined, CoreError> join_space_thread(App& app, std::string_view link,
                                                   std::string_view space_id,
                                                   const std::string& space_name,
                                                   const std::string& label, JoinedAs as) {
  // A space this device owns takes threads only from itself: anyone else's card naming it is
  // refused before the link is used. A known space of someone else's needs no such check: a
  // card from another author joins that author's space with the id, never the known one.
  if (const std::optional<Id16> named = hex_decode_16(space_id)) {
    const records::Space* own = app.spaces.find(*named);
    if (own != nullptr && own->owner == app.own_identity()) {
      auto group = parse_group_link(link);
      // own->owner is this device at this point, so only a link it issued itself passes. A link
      // that does not parse names no inviter and is refused too.
      if (!group || group->inviter != own->owner) return fail(CoreErrorKind::NotAuthorized);
    }
  }
  auto redeemed = redeem_invite(app, link, label);
  if (!redeemed) return fail(std::move(redeemed.error()));
  // Redeeming returns the joined thread's id as hex; the thread must be in the map by now, as the
  // edit below relies on it.
  const std::optional<Id16> thread_id = hex_decode_16(*redeemed);
  const std::optional<Id16> id = hex_decode_16(space_id);
  if (!id) return fail(CoreErrorKind::NoSuchConversation);
  records::Thread* thread = thread_id ? app.threads.edit(*thread_id) : nullptr;
  if (thread == nullptr) return fail(CoreErrorKind::NoSuchConversation);

  // No argument names an owner: it is read from the joined thread, so the text of a card cannot
  // make someone else the owner.
  const Key32 owner = thread->members.empty() ? Key32{} : thread->members.front().identity;
  // The owner goes into the key along with the id, which keeps two owners' spaces with the same id
  // apart.
  const Id16 key = new_space_key(app, owner, *id);
  if (as == JoinedAs::Root) thread->is_space_root = true;
  thread->space_id = key;
  thread->space_name = space_name;
  if (auto saved = save_thread(app, *thread_id); !saved) return fail(std::move(saved.error()));

  // A known space keeps its role, admins, channels and root. A new one starts without channels or
  // root, which the callers fill in next.
  if (!app.spaces.contains(key)) {
    app.spaces.put(
        key, records::Space{*id, space_name, owner, {}, {}, records::Role::Member, std::nullopt});
  }
  return Joined{*thread_id, key};
}

}  // namespace

std::expected<std::string, CoreError> invite_to_channel(App& app, std::string_view id,
                                                        const std::string& label,
                                                        std::string_view relay_host) {
  auto found = find_space_thread(app, id);
  if (!found) return fail(std::move(found.error()));
  if (auto owner = require_owner(*found->space); !owner) return fail(std::move(owner.error()));

  const Id16 thread_id = found->thread->id;
  // Every invitation takes a seat, redeemed or not; a later poll writes it if nothing else does.
  records::Thread& thread = *app.threads.edit(thread_id);
  // Copied for the link text, which is put together only after the invite is issued and the thread
  // saved.
  const std::string name = thread.name;
  // With 3 members recorded the link names seat 4. If max_seats was 4 it becomes 5 and the link
  // states 5; at UINT32_MAX it stays there instead of wrapping to 0.
  const std::uint32_t seat = clamp_u32(thread.members.size() + 1);
  thread.max_seats = thread.max_seats == UINT32_MAX ? UINT32_MAX : thread.max_seats + 1;
  const std::uint32_t seat_count = thread.max_seats;

  auto invite = issue_ticket_invite(app, Ticket{thread_id, label});
  if (!invite) return fail(std::move(invite.error()));
  // The link is handed out only once the thread is written with its raised seat count.
  if (auto saved = save_thread(app, thread_id); !saved) return fail(std::move(saved.error()));
  return format_group_link(name, thread_id, seat, seat_count, app.own_identity(),
                           invite_link_of(relay_host, *invite));
}

std::expected<std::string, CoreError> invite_to_space(App& app, std::string_view space_id,
                                                      const std::string& label,
                                                      std::string_view relay_host) {
  auto space = find_space(app, space_id);
  if (!space) return fail(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return fail(std::move(owner.error()));

  const Id16 id = *hex_decode_16(space_id);  // the key it is kept under
  std::optional<Id16> root_id = (*space)->root_thread_id;
  // The first invitation into a space makes its root thread; later ones reuse it.
  if (!root_id) {
    // Copied because *space points into the App's spaces, which the creation of the root thread
    // works on.
    const std::string name = (*space)->name;
    auto root = create_space_root_thread(app, id, name);
    if (!root) return fail(std::move(root.error()));
    root_id = *root;
    // Recorded and saved before the invitation is issued: if that fails, the next call finds this
    // root instead of making a second one.
    if (records::Space* edited = app.spaces.edit(id)) edited->root_thread_id = root_id;
    if (auto saved = save_space(app, id); !saved) return fail(std::move(saved.error()));
  }
  // From here the root is treated like a channel, with the same owner check, seat and ticket.
  return invite_to_channel(app, id_to_hex(*root_id), label, relay_host);
}

// `id` is the conversation the card goes to and `space_id` the space it invites into. The link is
// supplied by the caller; none is issued here.
std::expected<records::MessageDto, CoreError> send_channel_invite(App& app, std::string_view id,
                                                                  std::string_view space_id,
                                                                  const std::string& link,
                                                                  const std::string& channel_name) {
  auto space = find_space(app, space_id);
  if (!space) return fail(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return fail(std::move(owner.error()));
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || thread->members.empty()) return fail(CoreErrorKind::NoSuchConversation);

  // The space and the legs are copied so that the sends below run without pointers into the maps.
  const records::Space invited_to = **space;
  std::vector<Id16> legs;
  for (const records::Member& member : thread->members) legs.push_back(member.leg);
  const std::uint64_t t = now_ms();
  // The card is ticked by the acknowledgements of these frames: its `n` is the sending time.
  std::vector<records::SentFrame> frames;
  for (const Id16& leg : legs) {
    auto sent = send_invitation(app, leg, invitation_of(invited_to, channel_name, link));
    if (!sent) return fail(std::move(sent.error()));
    // A send can succeed without producing a frame; that member then adds nothing to the list the
    // acknowledgements are matched with.
    if (*sent) frames.push_back(**sent);
  }

  records::MessageDto message;
  message.n = t;
  message.direction = "out";
  message.text = "Invited to #" + channel_name + " in " + invited_to.name;
  message.kind = "space_channel_invite";
  message.ts = t;
  message.recv_ts = 0;
  message.delivered = false;
  message.invite_link = link;
  message.space_id = id_to_hex(invited_to.id);
  message.space_name = invited_to.name;
  message.frames = std::move(frames);

  // The user's own card is nothing left to read, so the unread state is not touched.
  append_message(app, *thread_id, message, Unread::Unchanged);
  if (auto saved = save_thread(app, *thread_id); !saved) return fail(std::move(saved.error()));
  return message;
}

std::expected<void, CoreError> invite_member_to_channel(App& app, std::string_view id,
                                                        std::string_view member,
                                                        std::string_view relay_host) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || !thread->space_id) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<Key32> identity = hex_decode_32(member);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  const records::Space* space = app.spaces.find(*thread->space_id);
  if (space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  if (auto owner = require_owner(*space); !owner) return owner;
  // Without a root thread there is no member list to check the invitee against.
  if (!space->root_thread_id) return fail(CoreErrorKind::NoSuchConversation);
  // Only people who already belong to the space can be invited into its channels this way.
  const records::Thread* root = app.threads.find(*space->root_thread_id);
  if (root == nullptr) return fail(CoreErrorKind::NotAuthorized);
  // Looked up in the root thread and not in the channel. The record found gives the nickname for
  // the ticket and the leg the invitation travels on.
  const std::optional<records::Member> invitee = member_by_identity(root->members, *identity);
  if (!invitee) return fail(CoreErrorKind::NotAuthorized);

  // Taken before invite_to_channel, which edits the thread; the thread, space and root pointers
  // above are not used after it.
  const records::Space invited_to = *space;
  const std::string channel_name = thread->name;
  auto link = invite_to_channel(app, id, invitee->nickname, relay_host);
  if (!link) return fail(std::move(link.error()));
  // Unlike send_channel_invite, this path adds no card to a thread, so the sent frame is only
  // checked for an error and not kept.
  auto sent = send_invitation(app, invitee->leg, invitation_of(invited_to, channel_name, *link));
  // Comes before the error check so that the link is wiped on failure too.
  wipe(*link);
  if (!sent) return fail(std::move(sent.error()));
  return {};
}

std::expected<std::string, CoreError> redeem_channel_invite(App& app, std::string_view link,
                                                            std::string_view space_id,
                                                            const std::string& space_name,
                                                            const std::string& label) {
  auto joined = join_space_thread(app, link, space_id, space_name, label, JoinedAs::Channel);
  if (!joined) return fail(std::move(joined.error()));
  const Id16& thread_id = joined->thread_id;
  const records::Thread* thread = app.threads.find(thread_id);
  // join_space_thread has put the space there if it was missing. Edit access marks it unsaved even
  // when the channel turns out to be listed already.
  records::Space* space = app.spaces.edit(joined->space_id);
  if (thread == nullptr || space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  // The channel can be in the list before it is joined, since a role update from the owner
  // replaces the list with the channels it names; a second entry for the same thread must not be
  // added.
  const bool listed = std::any_of(
      space->channels.begin(), space->channels.end(),
      [&](const records::ChannelRef& channel) { return channel.thread_id == thread_id; });
  if (!listed) space->channels.push_back({thread_id, thread->name});
  // Follows the change to the list, so the space is registered with the new channel in it.
  if (auto registered = register_space(app, joined->space_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return id_to_hex(thread_id);
}

std::expected<std::string, CoreError> redeem_space_invite(App& app, std::string_view link,
                                                          std::string_view space_id,
                                                          const std::string& space_name,
                                                          const std::string& label) {
  auto joined = join_space_thread(app, link, space_id, space_name, label, JoinedAs::Root);
  if (!joined) return fail(std::move(joined.error()));
  // The joined thread replaces any root recorded before. It is kept in this field alone and not
  // added to the channel list.
  if (records::Space* space = app.spaces.edit(joined->space_id)) {
    space->root_thread_id = joined->thread_id;
  }
  if (auto registered = register_space(app, joined->space_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return id_to_hex(joined->thread_id);
}

}  // namespace zelk::app
