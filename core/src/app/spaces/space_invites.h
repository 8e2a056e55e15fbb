// Invitations into spaces and channels. An invitation is a group link whose thread is a channel
// (or the space's root thread): its redeemer runs a first contact with the owner, whose poll
// then adds the newcomer under the invitation's label. The owner hands a link over as an
// invitation message in any conversation, or straight to someone already in the space's root
// thread; the invitee's page joins from the invitation card. Making and handing over links is
// owner-only. Called by the commands under the App lock; relay requests block the caller. Links
// carry invite secrets: nothing here logs them, and the copies made here are wiped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "records/thread.h"

namespace zelk::app {

// A group link into the channel thread `id`: raises its max_seats by one, opens an invite whose
// ticket adds the redeemer under `label`, writes the thread. Seat = member count + 1, seat count
// = the raised max_seats. NoSuchConversation for a thread that is unknown or of no known space,
// NotAuthorized unless Owner; the upload's transport error (the raised seats and the pending
// entry stay in memory, no ticket); the thread write's error.
[[nodiscard]] std::expected<std::string, CoreError> invite_to_channel(App& app, std::string_view id,
                                                                      const std::string& label,
                                                                      std::string_view relay_host);

// invite_to_channel on the space's root thread, which is made (and stored with the space) first
// when the space has none. NoSuchConversation, NotAuthorized, the store errors of making the
// root thread, and every error of invite_to_channel.
[[nodiscard]] std::expected<std::string, CoreError> invite_to_space(App& app,
                                                                    std::string_view space_id,
                                                                    const std::string& label,
                                                                    std::string_view relay_host);

// Sends a space_channel_invite body with `link` and `channel_name` (neither checked) to every
// member of thread `id`, which may be any conversation, then appends the outgoing "Invited to
// #{channel} in {space}" message and writes the thread; unread unchanged, not mirrored. Checks
// in this order: the space (NoSuchConversation), the owner role (NotAuthorized), the thread
// (NoSuchConversation also when it has no members). A failed send ends the call with nothing
// recorded (earlier members have it); a failed write keeps the message in memory.
[[nodiscard]] std::expected<records::MessageDto, CoreError> send_channel_invite(
    App& app, std::string_view id, std::string_view space_id, const std::string& link,
    const std::string& channel_name);

// Invites `member`, who must be in the space's root thread, into the channel `id`: a new
// invite_to_channel link labelled with the member's nickname there, sent as a
// space_channel_invite body over the member's root-thread leg. Nothing is appended to any
// thread. Checks in this order: the thread with a space id (NoSuchConversation), the member
// text (MalformedData), the space (NoSuchConversation), the owner role (NotAuthorized), a root
// thread id (NoSuchConversation), the root thread and the member in it (NotAuthorized).
[[nodiscard]] std::expected<void, CoreError> invite_member_to_channel(App& app, std::string_view id,
                                                                      std::string_view member,
                                                                      std::string_view relay_host);

// Redeems a channel link (redeem_invite) and records the joined thread as a channel of space
// `space_id` of the joined thread's first member (a space is its owner's, see space_key): one
// not known yet is made with role Member, named `space_name`; the channel is listed once.
// Answers the joined thread's id in hex. A space this device owns takes a thread only from
// itself: NotAuthorized, before the link is used and with nothing changed, unless the link is
// its own group link.
// Errors of redeem_invite; then NoSuchConversation for a malformed space id (the link is used
// up and the thread stays); store errors.
[[nodiscard]] std::expected<std::string, CoreError> redeem_channel_invite(
    App& app, std::string_view link, std::string_view space_id, const std::string& space_name,
    const std::string& label);

// The same for a link into the space's root thread, which becomes the space's root thread
// (replacing one it had).
[[nodiscard]] std::expected<std::string, CoreError> redeem_space_invite(
    App& app, std::string_view link, std::string_view space_id, const std::string& space_name,
    const std::string& label);

}  // namespace zelk::app
