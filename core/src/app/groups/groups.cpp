/*
 * Makes groups, invites people into them, lists their members and renames one. create_group puts
 * the thread in memory first, then draws one ticket invite per name through issue_ticket_invite
 * and turns each into a link, so that a redeemer's ticket leads back to that thread when poll
 * accepts the first contact. Sending an invitation and renaming both work on a stored thread: they
 * check everything before changing it and write it last. The state they share is the App's
 * threads, pending invites and tickets. The device functions reuse the invite, member list and
 * rename code on the self thread.
 */
#include "app/groups/groups.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "app/views.h"
#include "base/random.h"
#include "base/wipe.h"

namespace zelk::app {
namespace {

// Saturates: a count above 4294967295 becomes 4294967295 instead of wrapping round to a small
// number of seats.
std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// The UTF-8 forms of the Unicode White_Space characters. Each begins with an ASCII byte or a
// lead byte, so in well-formed text a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Cuts one character at most and tells whether it did, which drives the loop in trim_white_space.
// The first match is enough, since no entry of the table is the beginning of another.
bool strip_one_front(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

// The same from the end; no entry is the ending of another either, so the order of the table does
// not matter.
bool strip_one_back(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  // Each true result has shortened the view, so both loops end; a text of white space alone ends
  // up empty. For C2 A0 20 "Bob" 20 the front loop takes two bytes, then one, and the back loop
  // takes one, leaving "Bob".
  while (strip_one_front(text)) {
  }
  while (strip_one_back(text)) {
  }
  return std::string(text);
}

std::expected<session::PendingInvite, CoreError> issue_ticket_invite(App& app, Ticket ticket) {
  const Id16 conversation_id = random_id16();
  session::PendingInvite pending =
      session::create_pending_invite(app.pending_invites, app.account, conversation_id);
  std::array<std::uint8_t, 64> bundle = session::bundle_to_bytes(pending.bundle);
  // The upload comes before the ticket: candidate_invites passes over a pending invite that has
  // neither a ticket nor a listed invite, so poll never looks for answers to one whose upload
  // failed.
  if (auto uploaded = app.transport.put_bootstrap(pending.invite_id, bundle); !uploaded) {
    return fail(std::move(uploaded.error()));
  }
  app.tickets.insert_or_assign(pending.invite_id, std::move(ticket));
  // When this write fails, the bundle is already uploaded and the ticket stays in memory beside
  // the pending invite; the caller gets only the error.
  if (auto saved = save_invitation(app, pending.invite_id); !saved) {
    return fail(std::move(saved.error()));
  }
  return pending;
}

// The conversation id travels in the link, so the redeemer files the conversation under the same
// id that this side keeps in the pending invite.
InviteLink invite_link_of(std::string_view relay_host, const session::PendingInvite& invite) {
  return InviteLink{std::string(relay_host), invite.conversation_id, invite.invite_id,
                    LinkSecret(invite.invite_secret)};
}

std::expected<GroupCreatedDto, CoreError> create_group(App& app, const std::string& name,
                                                       const std::vector<std::string>& member_names,
                                                       std::string_view relay_host) {
  const Id16 group_id = random_id16();
  const std::uint32_t seat_count = clamp_u32(member_names.size() + 1);
  // Stored before any ticket names it, because a ticket refers to its thread by id alone. With the
  // names "Ann" and "Bo" the group has 3 seats, and the links below carry seats 1 and 2 of 3.
  app.threads.put(group_id, new_group_thread(group_id, name, seat_count));

  GroupCreatedDto created;
  created.tickets.reserve(member_names.size());
  for (std::size_t i = 0; i < member_names.size(); ++i) {
    auto invite = issue_ticket_invite(app, Ticket{group_id, member_names[i]});
    if (!invite) return fail(std::move(invite.error()));
    created.tickets.emplace_back(format_group_link(name, group_id, clamp_u32(i + 1), seat_count,
                                                   app.own_identity(),
                                                   invite_link_of(relay_host, *invite)));
  }
  if (auto registered = register_thread(app, group_id); !registered) {
    return fail(std::move(registered.error()));
  }
  const records::Thread* group = app.threads.find(group_id);
  if (group == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  created.conversation = thread_summary(app, *group);
  return created;
}

std::expected<records::MessageDto, CoreError> send_group_invite(App& app, std::string_view id,
                                                                const std::string& link,
                                                                const std::string& name) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || thread->members.empty()) return fail(CoreErrorKind::NoSuchConversation);
  // Copied so that no pointer into the thread is needed while the sends change the App.
  std::vector<Id16> legs;
  for (const records::Member& member : thread->members) legs.push_back(member.leg);

  const std::uint64_t t = app.now_ms();
  MessageBody body{MessageBody::GroupInvite{link, name}};
  // The card is ticked by the acknowledgements of these frames: its `n` is the sending time.
  std::vector<records::SentFrame> frames;
  // Starts out as success and keeps the first error. The loop breaks instead of returning, so that
  // the wipe below it runs on the failing path too.
  std::expected<void, CoreError> sent;
  for (const Id16& leg : legs) {
    auto frame = send_to_conversation_at(app, leg, body);
    // Any error ends the walk, even one that lies with the peer, whereas mirror_to_devices passes
    // over those.
    if (!frame) {
      sent = fail(std::move(frame.error()));
      break;
    }
    // A send can succeed without a frame, when the leg has no conversation; such a member adds
    // nothing to wait for.
    if (*frame) frames.push_back(**frame);
  }
  // The body's copy of the link carries the invite secret.
  if (auto* invite = std::get_if<MessageBody::GroupInvite>(&body.value)) wipe(invite->link);
  if (!sent) return fail(std::move(sent.error()));

  records::MessageDto message;
  message.n = t;
  message.direction = "out";
  message.text = "Invited to " + name;
  message.kind = "group_invite";
  message.ts = t;
  message.recv_ts = 0;
  message.delivered = false;
  message.invite_link = link;
  message.frames = std::move(frames);

  // Not moved in, since the same message is the answer below.
  append_message(app, *thread_id, message, Unread::Unchanged);
  if (auto saved = save_thread(app, *thread_id); !saved) return fail(std::move(saved.error()));
  return message;
}

// Changes nothing. list_devices calls it with the self thread's id and turns the error for a
// thread that does not exist into an empty list.
std::expected<std::vector<MemberDto>, CoreError> group_members(const App& app,
                                                               std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  std::vector<MemberDto> members;
  members.reserve(thread->members.size());
  for (const records::Member& member : thread->members) {
    members.push_back(member_to_dto(app, app.own_identity(), member));
  }
  return members;
}

std::expected<void, CoreError> rename_member(App& app, std::string_view id, std::string_view member,
                                             std::string_view name) {
  std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(CoreErrorKind::MalformedData);
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<Key32> identity = hex_decode_32(member);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || !find_member(thread->members, *identity)) {
    return fail(CoreErrorKind::NoSuchConversation);
  }
  // The lookup above has proved that the thread and the member exist, so neither this pointer nor
  // the search result below needs a check of its own. A refused rename never reaches edit.
  records::Thread& renamed = *app.threads.edit(*thread_id);
  auto found = std::find_if(renamed.members.begin(), renamed.members.end(),
                            [&](const records::Member& m) { return m.identity == *identity; });
  const std::string old_nickname = std::exchange(found->nickname, trimmed);
  // A one-to-one thread bears its peer's name: join_direct_thread gives the member the thread's
  // name as nickname, and this keeps the two equal.
  if (!renamed.is_group) renamed.name = trimmed;
  // Messages hold the sender as nickname text, not as an identity, so the old text has to be
  // replaced in each. Renaming "Ann" to "Anna" changes the messages from "Ann" and leaves those
  // from "Bo", and those without a sender, as they were.
  for (records::MessageDto& message : renamed.messages) {
    if (message.sender && *message.sender == old_nickname) message.sender = trimmed;
  }
  return save_thread(app, *thread_id);
}

}  // namespace zelk::app
