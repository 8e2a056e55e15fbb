/*
 * Maps each command name to the function that serves it. A body declares its arguments through its
 * parameter types, and most bodies just hand the values to one engine call; ZELK_COMMAND pairs the
 * body's name with its own run_command instantiation, and find_command searches the resulting
 * constant table. Renaming a body therefore renames the command the page must send, and changing
 * an argument key changes what the request must carry. Bodies run with the App lock already held,
 * so they must not take it again.
 */
#include "commands/command_table.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/devices/devices.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/leave_wipe.h"
#include "app/messaging/send_message.h"
#include "app/spaces/space_invites.h"
#include "app/spaces/spaces.h"
#include "app/trust/rekey.h"
#include "app/trust/verification.h"
#include "app/views.h"
#include "commands/command_runner.h"

namespace zelk::commands {

namespace {

using app::App;
using app::CoreError;
// run_command recognises this form: success answers the value, failure the display text of the
// CoreError, made before the lock is released. A body that returns a plain type has no such
// failure path.
template <class T>
using Result = std::expected<T, CoreError>;

namespace bodies {

// ----- The three bodies that read the App themselves -------------------------------------------
// Every other body is one engine operation; these are the only places where the command layer
// touches the App's fields.

app::ProfileDto get_profile(App& app) {
  // A false ready is part of a successful answer, not a failure, so the caller has to look at it.
  return app::ProfileDto{app.meta.ready, app.meta.nickname};
}

std::vector<app::InviteDto> list_invites(App& app) {
  std::vector<app::InviteDto> out;
  out.reserve(app.invites.size());
  // Copies each invite, because run_command turns the answer into JSON after the lock is released,
  // when references into the App could no longer be relied on. The order is that of the container,
  // and no invites gives an empty list.
  for (const auto& [id, invite] : app.invites) out.push_back(invite);
  return out;
}

void report_update(App& app) {
  // A void body is answered with kNullAnswer once it returns.
  app.transport.mark_updated();
}

// ----- Profile, conversations and messages ------------------------------------------------------

Result<app::ProfileDto> create_identity(App& app, const Text<"nickname">& nickname) {
  // The nickname refers into the argument tuple held by run_command, which is wiped and destroyed
  // after the lock is released. A reference or view of it kept beyond that point would dangle.
  return app::create_identity(app, nickname.value);
}

Result<app::ProfileDto> set_nickname(App& app, const Text<"nickname">& nickname) {
  return app::set_nickname(app, nickname.value);
}

std::vector<app::ConversationDto> list_conversations(App& app) {
  return app::list_conversations(app);
}

std::vector<records::MessageDto> get_messages(App& app, const Text<"id">& id) {
  // The plain vector leaves no way to answer an engine error text, so an id without a match cannot
  // be told apart by a failure answer of that kind.
  return app::get_messages(app, id.value);
}

Result<records::MessageDto> send_message(App& app, const Text<"id">& id, const Text<"text">& text) {
  // Arguments are decoded in parameter order and the first problem ends the decoding: the payload
  // {} is answered with "command send_message: missing argument `id`", and `text` is not
  // mentioned.
  return app::send_message(app, id.value, text.value);
}

Result<std::uint64_t> poll(App& app) {
  // The lock is held until the engine returns, so other commands wait for as long as this call
  // takes.
  return app::poll(app);
}

Result<void> mark_read(App& app, const Text<"id">& id) {
  return app::mark_read(app, id.value);
}

Result<void> leave_conversation(App& app, const Text<"id">& id) {
  return app::leave_conversation(app, id.value);
}

Result<void> wipe_everything(App& app) {
  // With no arguments declared, the payload is not parsed at all, and even an ill-formed one does
  // not stop the call.
  return app::wipe_everything(app);
}

// ----- Invites, groups and trust ----------------------------------------------------------------

Result<app::InviteDto> create_invite(App& app, RelayHost host, const Text<"label">& label) {
  // The host comes from the shared state, not from the request. RelayHost must stay directly after
  // App, where BodyTraits picks it out; anywhere later it would count as an argument and, having
  // no kKey, fail to compile.
  return app::create_invite(app, label.value, host.value);
}

void cancel_invite(App& app, const Text<"id">& id) {
  // Nothing is passed back from the engine, so a normal return gives the page the same null answer
  // whatever the id was.
  app::cancel_invite(app, id.value);
}

Result<std::string> redeem_invite(App& app, const Text<"link">& link, const Text<"label">& label) {
  return app::redeem_invite(app, link.value, label.value);
}

Result<app::GroupCreatedDto> create_group(App& app, RelayHost host, const Text<"name">& name,
                                          const Texts<"members">& members) {
  // The members keep the request's order and may be empty or repeat a name; no check is made at
  // this level.
  return app::create_group(app, name.value, members.value, host.value);
}

Result<records::MessageDto> send_group_invite(App& app, const Text<"id">& id,
                                              const Text<"link">& link, const Text<"name">& name) {
  // The parameters have distinct types, but their values are all plain strings, so the compiler
  // will not notice two of them swapped in this call. Check the order against the engine's
  // declaration when changing it.
  return app::send_group_invite(app, id.value, link.value, name.value);
}

Result<std::string> safety_number(App& app, const Text<"id">& id) {
  return app::safety_number(app, id.value);
}

Result<session::TrustState> verify_safety_number(App& app, const Text<"id">& id,
                                                 const Flag<"matched">& matched) {
  // A false matched is passed on too, not turned into an early return: the engine handles both
  // outcomes and answers the trust state.
  return app::verify_safety_number(app, id.value, matched.value);
}

Result<std::vector<app::MemberDto>> group_members(App& app, const Text<"id">& id) {
  return app::group_members(app, id.value);
}

Result<session::TrustState> verify_member(App& app, const Text<"id">& id,
                                          const Text<"member">& member,
                                          const Flag<"matched">& matched) {
  return app::verify_member(app, id.value, member.value, matched.value);
}

Result<void> rename_member(App& app, const Text<"id">& id, const Text<"member">& member,
                           const Text<"name">& name) {
  return app::rename_member(app, id.value, member.value, name.value);
}

Result<session::TrustState> rekey(App& app, const Text<"id">& id) {
  return app::rekey(app, id.value);
}

// ----- Devices ----------------------------------------------------------------------------------

std::vector<app::MemberDto> list_devices(App& app) {
  return app::list_devices(app);
}

Result<std::string> create_device_link(App& app, RelayHost host, const Text<"label">& label) {
  return app::create_device_link(app, label.value, host.value);
}

Result<std::string> redeem_device_link(App& app, const Text<"code">& code,
                                       const Text<"label">& label) {
  // The key here is `code`, while the commands that redeem invites read `link`.
  return app::redeem_device_link(app, code.value, label.value);
}

Result<session::TrustState> verify_device(App& app, const Text<"id">& id,
                                          const Flag<"matched">& matched) {
  return app::verify_device(app, id.value, matched.value);
}

Result<void> rename_device(App& app, const Text<"id">& id, const Text<"name">& name) {
  return app::rename_device(app, id.value, name.value);
}

Result<void> unlink_device(App& app, const Text<"id">& id) {
  return app::unlink_device(app, id.value);
}

// ----- Spaces and channels ----------------------------------------------------------------------

Result<app::SpaceDto> create_space(App& app, const Text<"name">& name) {
  return app::create_space(app, name.value);
}

Result<app::ConversationDto> create_channel(App& app, const Text<"spaceId">& space_id,
                                            const Text<"name">& name) {
  // The key is spelled `spaceId` although the parameter is space_id. A payload that says
  // "space_id" has that key ignored and is answered as missing `spaceId`.
  return app::create_channel(app, space_id.value, name.value);
}

Result<std::string> invite_to_channel(App& app, RelayHost host, const Text<"id">& id,
                                      const Text<"label">& label) {
  return app::invite_to_channel(app, id.value, label.value, host.value);
}

Result<records::MessageDto> send_channel_invite(App& app, const Text<"id">& id,
                                                const Text<"spaceId">& space_id,
                                                const Text<"link">& link,
                                                const Text<"channelName">& channel_name) {
  // Four arguments is the limit set by kMaxArguments; a fifth would stop the build at the
  // assertion in decode_arguments.
  return app::send_channel_invite(app, id.value, space_id.value, link.value, channel_name.value);
}

Result<std::string> redeem_channel_invite(App& app, const Text<"link">& link,
                                          const Text<"spaceId">& space_id,
                                          const Text<"spaceName">& space_name,
                                          const Text<"label">& label) {
  return app::redeem_channel_invite(app, link.value, space_id.value, space_name.value, label.value);
}

std::vector<app::SpaceDto> list_spaces(App& app) {
  return app::list_spaces(app);
}

Result<std::vector<app::ConversationDto>> space_channels(App& app,
                                                         const Text<"spaceId">& space_id) {
  return app::space_channels(app, space_id.value);
}

Result<void> promote_member(App& app, const Text<"spaceId">& space_id,
                            const Text<"member">& member) {
  // Promotion and demotion share one engine call and differ only in this last flag, so a change to
  // its meaning affects both commands.
  return app::set_space_admin(app, space_id.value, member.value, true);
}

Result<void> demote_member(App& app, const Text<"spaceId">& space_id,
                           const Text<"member">& member) {
  return app::set_space_admin(app, space_id.value, member.value, false);
}

Result<void> kick_member(App& app, const Text<"id">& id, const Text<"member">& member) {
  // Takes `id`, unlike promote_member and demote_member, which take `spaceId`.
  return app::kick_member(app, id.value, member.value);
}

Result<std::vector<app::MemberDto>> space_members(App& app, const Text<"spaceId">& space_id) {
  return app::space_members(app, space_id.value);
}

Result<void> rename_space(App& app, const Text<"spaceId">& space_id, const Text<"name">& name) {
  return app::rename_space(app, space_id.value, name.value);
}

Result<void> rename_channel(App& app, const Text<"id">& id, const Text<"name">& name) {
  return app::rename_channel(app, id.value, name.value);
}

Result<std::string> invite_to_space(App& app, RelayHost host, const Text<"spaceId">& space_id,
                                    const Text<"label">& label) {
  return app::invite_to_space(app, space_id.value, label.value, host.value);
}

Result<std::string> redeem_space_invite(App& app, const Text<"link">& link,
                                        const Text<"spaceId">& space_id,
                                        const Text<"spaceName">& space_name,
                                        const Text<"label">& label) {
  return app::redeem_space_invite(app, link.value, space_id.value, space_name.value, label.value);
}

Result<void> invite_member_to_channel(App& app, RelayHost host, const Text<"id">& id,
                                      const Text<"member">& member) {
  // The host is handed over although no link is answered; success gives the page null, where
  // invite_to_channel answers a string.
  return app::invite_member_to_channel(app, id.value, member.value, host.value);
}

Result<void> delete_channel(App& app, const Text<"id">& id) {
  return app::delete_channel(app, id.value);
}

}  // namespace bodies

// The one name is used twice, as text and as the body's address, so the two cannot drift apart:
// poll becomes the entry "poll" with &run_command<&bodies::poll>. A body must not be overloaded,
// since its address would then be ambiguous.
#define ZELK_COMMAND(name)               \
  CommandEntry {                         \
#name, &run_command < &bodies::name> \
  }

// A new body can be reached by name only once it is listed here. The size is fixed by
// kCommandCount, so the count has to be raised with it: more entries than the count do not
// compile.
constexpr std::array<CommandEntry, kCommandCount> kCommands{
    ZELK_COMMAND(get_profile),
    ZELK_COMMAND(create_identity),
    ZELK_COMMAND(set_nickname),
    ZELK_COMMAND(list_conversations),
    ZELK_COMMAND(get_messages),
    ZELK_COMMAND(send_message),
    ZELK_COMMAND(create_invite),
    ZELK_COMMAND(list_invites),
    ZELK_COMMAND(cancel_invite),
    ZELK_COMMAND(redeem_invite),
    ZELK_COMMAND(create_group),
    ZELK_COMMAND(send_group_invite),
    ZELK_COMMAND(report_update),
    ZELK_COMMAND(safety_number),
    ZELK_COMMAND(verify_safety_number),
    ZELK_COMMAND(group_members),
    ZELK_COMMAND(verify_member),
    ZELK_COMMAND(rename_member),
    ZELK_COMMAND(rekey),
    ZELK_COMMAND(poll),
    ZELK_COMMAND(mark_read),
    ZELK_COMMAND(leave_conversation),
    ZELK_COMMAND(wipe_everything),
    ZELK_COMMAND(list_devices),
    ZELK_COMMAND(create_device_link),
    ZELK_COMMAND(redeem_device_link),
    ZELK_COMMAND(verify_device),
    ZELK_COMMAND(rename_device),
    ZELK_COMMAND(unlink_device),
    ZELK_COMMAND(create_space),
    ZELK_COMMAND(create_channel),
    ZELK_COMMAND(invite_to_channel),
    ZELK_COMMAND(send_channel_invite),
    ZELK_COMMAND(redeem_channel_invite),
    ZELK_COMMAND(list_spaces),
    ZELK_COMMAND(space_channels),
    ZELK_COMMAND(promote_member),
    ZELK_COMMAND(demote_member),
    ZELK_COMMAND(kick_member),
    ZELK_COMMAND(space_members),
    ZELK_COMMAND(rename_space),
    ZELK_COMMAND(rename_channel),
    ZELK_COMMAND(invite_to_space),
    ZELK_COMMAND(redeem_space_invite),
    ZELK_COMMAND(invite_member_to_channel),
    ZELK_COMMAND(delete_channel),
};

#undef ZELK_COMMAND

// Compares each pair once by starting j after i; three entries give the pairs 0-1, 0-2 and 1-2. A
// repeated name would otherwise go unnoticed, because find_command stops at the first match and
// the later entry would never be served.
constexpr bool names_distinct() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  return true;
}
static_assert(names_distinct(), "every command name once");

}  // namespace

std::span<const CommandEntry, kCommandCount> command_table() {
  return kCommands;
}

// Looks for an exact, case-sensitive match from the front of the table and answers null for an
// unknown name, which the caller must check before use. The pointer refers to constant static
// storage, so it stays valid and needs no lock.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace zelk::commands
