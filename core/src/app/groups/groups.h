// Groups: creating one with a group link per invited name, sending an invitation into a
// conversation, the member list as the page shows it, and a member's local nickname. Also the
// invite behind a ticket, which groups, device links and introductions all make the same way,
// and the white-space trimming of names that the renaming operations share. Called by the
// commands (and by poll's events) under the App lock; relay requests block the caller. Group
// links carry invite secrets: nothing here logs them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"
#include "app/pairwise/share_links.h"
#include "records/thread.h"
#include "session/first_contact.h"

namespace zelk::app {

// A fresh conversation id and pending invite, the invite's bundle uploaded under its id, then
// `ticket` recorded under the invite id (replacing one there). A failed upload is returned as
// the transport error; the pending entry then stays in memory and no ticket is recorded. The
// account has a new one-time key afterwards, which the caller's next account save writes.
[[nodiscard]] std::expected<session::PendingInvite, CoreError> issue_ticket_invite(App& app,
                                                                                   Ticket ticket);

// The four fields of an invite link for `invite`; holds the invite secret.
[[nodiscard]] InviteLink invite_link_of(std::string_view relay_host,
                                        const session::PendingInvite& invite);

// A group named `name` (unchanged) with max_seats = names + 1 and no members, then per name, in
// order, an invite whose ticket adds the redeemer under that name, and its group link (seat
// 1, 2, ...). Registers the group and answers its summary with the links in the order of the
// names. A failed upload ends the call with the transport error: the group stays in memory,
// unregistered, and the invites made before stay open. A failed registration gives its error.
[[nodiscard]] std::expected<GroupCreatedDto, CoreError> create_group(
    App& app, const std::string& name, const std::vector<std::string>& member_names,
    std::string_view relay_host);

// Sends a group_invite body {link, name} over each member's leg in member order (a member
// without a conversation gets nothing), then appends the outgoing "Invited to {name}" message,
// sets the preview and writes the thread. NoSuchConversation for a malformed id, an unknown
// thread or one without members, before anything is sent; a failed send ends the call there
// (earlier members have the invitation, nothing is recorded); a failed write after the message
// was appended is returned with the message kept in memory. Not mirrored; unread unchanged.
[[nodiscard]] std::expected<records::MessageDto, CoreError> send_group_invite(
    App& app, std::string_view id, const std::string& link, const std::string& name);

// One MemberDto per member in member order; empty for a thread without members.
// NoSuchConversation for a malformed id or an unknown thread.
[[nodiscard]] std::expected<std::vector<MemberDto>, CoreError> group_members(const App& app,
                                                                             std::string_view id);

// Gives the first member with identity `member` (64 hex digits) the trimmed name, renames a
// one-to-one thread with it, and moves the sender of the thread's messages from the old
// nickname to the new one; writes the thread. Checks in this order: an empty trimmed name
// MalformedData, a malformed id NoSuchConversation, a malformed member MalformedData, an
// unknown thread or member NoSuchConversation. A failed write is returned; the changes stay.
[[nodiscard]] std::expected<void, CoreError> rename_member(App& app, std::string_view id,
                                                           std::string_view member,
                                                           std::string_view name);

// `text` without the Unicode White_Space characters at either end; the inside is untouched.
[[nodiscard]] std::string trim_white_space(std::string_view text);

}  // namespace zelk::app
