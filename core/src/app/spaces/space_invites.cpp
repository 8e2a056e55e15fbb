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

std::unexpected<CoreError> fail(CoreErrorKind kind) {
  return std::unexpected<CoreError>(std::in_place, kind);
}

std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// Sends the invitation and wipes the body's copy of the link, which carries the invite secret.
std::expected<void, CoreError> send_invitation(App& app, const Id16& leg,
                                               MessageBody::SpaceChannelInvite invite) {
  MessageBody body{std::move(invite)};
  auto sent = send_to_conversation(app, leg, body);
  wipe(std::get<MessageBody::SpaceChannelInvite>(body.value).link);
  return sent;
}

MessageBody::SpaceChannelInvite invitation_of(const records::Space& space,
                                              const std::string& channel_name,
                                              const std::string& link) {
  return MessageBody::SpaceChannelInvite{space.id,    space.name,   channel_name,
                                         space.owner, space.admins, link};
}

// What both redemptions do once the link is used up: the joined thread joins the space, and a
// space this device does not know yet is made with the thread's first member as its owner.
struct Joined {
  Id16 thread_id;
  Id16 space_id;
};
enum class JoinedAs : std::uint8_t { Channel, Root };

std::expected<Joined, CoreError> join_space_thread(App& app, std::string_view link,
                                                   std::string_view space_id,
                                                   const std::string& space_name,
                                                   const std::string& label, JoinedAs as) {
  auto redeemed = redeem_invite(app, link, label);
  if (!redeemed) return std::unexpected(std::move(redeemed.error()));
  const Id16 thread_id = *hex_decode_16(*redeemed);
  const std::optional<Id16> id = hex_decode_16(space_id);
  if (!id) return fail(CoreErrorKind::NoSuchConversation);

  records::Thread& thread = app.threads.at(thread_id);
  const Key32 owner = thread.members.empty() ? Key32{} : thread.members.front().identity;
  if (as == JoinedAs::Root) thread.is_space_root = true;
  thread.space_id = *id;
  thread.space_name = space_name;
  if (auto saved = save_thread(app, thread_id); !saved) return std::unexpected(saved.error());

  if (!app.spaces.contains(*id)) {
    app.spaces.emplace(
        *id, records::Space{*id, space_name, owner, {}, {}, records::Role::Member, std::nullopt});
  }
  return Joined{thread_id, *id};
}

}  // namespace

std::expected<std::string, CoreError> invite_to_channel(App& app, std::string_view id,
                                                        const std::string& label,
                                                        std::string_view relay_host) {
  auto found = find_space_thread(app, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto owner = require_owner(*found->space); !owner) return std::unexpected(owner.error());

  records::Thread& thread = *found->thread;
  const Id16 thread_id = thread.id;
  const std::string name = thread.name;
  const std::uint32_t seat = clamp_u32(thread.members.size() + 1);
  // Every invitation takes a seat, redeemed or not; a later poll writes it if nothing else does.
  thread.max_seats = thread.max_seats == UINT32_MAX ? UINT32_MAX : thread.max_seats + 1;
  const std::uint32_t seat_count = thread.max_seats;
  app.unsaved.threads.insert(thread_id);

  auto invite = issue_ticket_invite(app, Ticket{thread_id, label});
  if (!invite) return std::unexpected(std::move(invite.error()));
  if (auto saved = save_thread(app, thread_id); !saved) return std::unexpected(saved.error());
  return format_group_link(name, thread_id, seat, seat_count, app.own_identity(),
                           invite_link_of(relay_host, *invite));
}

std::expected<std::string, CoreError> invite_to_space(App& app, std::string_view space_id,
                                                      const std::string& label,
                                                      std::string_view relay_host) {
  auto space = find_space(app, space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return std::unexpected(owner.error());

  const Id16 id = (*space)->id;
  if (!(*space)->root_thread_id) {
    auto root = create_space_root_thread(app, id, (*space)->name);
    if (!root) return std::unexpected(std::move(root.error()));
    app.spaces.at(id).root_thread_id = *root;
    if (auto saved = save_space(app, id); !saved) return std::unexpected(saved.error());
  }
  return invite_to_channel(app, id_to_hex(*app.spaces.at(id).root_thread_id), label, relay_host);
}

std::expected<records::MessageDto, CoreError> send_channel_invite(App& app, std::string_view id,
                                                                  std::string_view space_id,
                                                                  const std::string& link,
                                                                  const std::string& channel_name) {
  auto space = find_space(app, space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return std::unexpected(owner.error());
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || thread->second.members.empty()) {
    return fail(CoreErrorKind::NoSuchConversation);
  }

  const records::Space& invited_to = **space;
  std::vector<Id16> legs;
  for (const records::Member& member : thread->second.members) legs.push_back(member.leg);
  const std::uint64_t t = now_ms();
  for (const Id16& leg : legs) {
    if (auto sent = send_invitation(app, leg, invitation_of(invited_to, channel_name, link));
        !sent) {
      return std::unexpected(sent.error());
    }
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

  records::Thread& stored = app.threads.at(*thread_id);
  stored.messages.push_back(message);
  stored.last_preview = message.text;
  if (auto saved = save_thread(app, *thread_id); !saved) return std::unexpected(saved.error());
  return message;
}

std::expected<void, CoreError> invite_member_to_channel(App& app, std::string_view id,
                                                        std::string_view member,
                                                        std::string_view relay_host) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || !thread->second.space_id) {
    return fail(CoreErrorKind::NoSuchConversation);
  }
  const std::optional<Key32> identity = hex_decode_32(member);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  auto space = app.spaces.find(*thread->second.space_id);
  if (space == app.spaces.end()) return fail(CoreErrorKind::NoSuchConversation);
  if (auto owner = require_owner(space->second); !owner) return owner;
  if (!space->second.root_thread_id) return fail(CoreErrorKind::NoSuchConversation);
  // Only people who already belong to the space can be invited into its channels this way.
  auto root = app.threads.find(*space->second.root_thread_id);
  if (root == app.threads.end()) return fail(CoreErrorKind::NotAuthorized);
  const std::optional<records::Member> invitee =
      member_by_identity(root->second.members, *identity);
  if (!invitee) return fail(CoreErrorKind::NotAuthorized);

  const Id16 space_id = space->first;
  const std::string channel_name = thread->second.name;
  auto link = invite_to_channel(app, id, invitee->nickname, relay_host);
  if (!link) return std::unexpected(std::move(link.error()));
  auto sent = send_invitation(app, invitee->leg,
                              invitation_of(app.spaces.at(space_id), channel_name, *link));
  wipe(*link);
  return sent;
}

std::expected<std::string, CoreError> redeem_channel_invite(App& app, std::string_view link,
                                                            std::string_view space_id,
                                                            const std::string& space_name,
                                                            const std::string& label) {
  auto joined = join_space_thread(app, link, space_id, space_name, label, JoinedAs::Channel);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const Id16& thread_id = joined->thread_id;
  records::Space& space = app.spaces.at(joined->space_id);
  const bool listed = std::any_of(
      space.channels.begin(), space.channels.end(),
      [&](const records::ChannelRef& channel) { return channel.thread_id == thread_id; });
  if (!listed) space.channels.push_back({thread_id, app.threads.at(thread_id).name});
  if (auto registered = register_space(app, joined->space_id); !registered) {
    return std::unexpected(registered.error());
  }
  return id_to_hex(thread_id);
}

std::expected<std::string, CoreError> redeem_space_invite(App& app, std::string_view link,
                                                          std::string_view space_id,
                                                          const std::string& space_name,
                                                          const std::string& label) {
  auto joined = join_space_thread(app, link, space_id, space_name, label, JoinedAs::Root);
  if (!joined) return std::unexpected(std::move(joined.error()));
  app.spaces.at(joined->space_id).root_thread_id = joined->thread_id;
  if (auto registered = register_space(app, joined->space_id); !registered) {
    return std::unexpected(registered.error());
  }
  return id_to_hex(joined->thread_id);
}

}  // namespace zelk::app
