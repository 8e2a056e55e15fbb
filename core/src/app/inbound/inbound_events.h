// Structured events: the control bodies (rosters and introductions, mirrored copies, device
// announcements and links, space roles, kicks, channel deletions) that poll sets aside while it
// decrypts one pairwise conversation's messages, applied after that conversation and its thread
// have been written. Called only by poll, under the App lock.
#pragma once

#include <expected>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/inbound/sender_share.h"
#include "app/pairwise/message_body.h"
#include "base/ids.h"

namespace zelk::app {

// `thread_id` is the thread of the member who sent the bodies over `conversation_id` (its leg);
// `bodies` are in the order they were decrypted. Bodies that fail their gate (mirrored copies
// and device links from anyone but the user's own devices, among others) are skipped without
// error, as are space bodies from anyone but the space's owner (or an admin, for kicks and
// channel deletions). A mirrored copy of a received message that the thread already shows (the
// contact reached this device too, or a third device mirrored it as well) is not shown again
// (shows_received in members.h). Rosters and relayed introductions act only in groups, an
// introduction only when a roster from the member relaying it named that identity (stored with
// the thread), and in a space's thread only from the space's owner; a roster acts on at most
// the thread's free seats, a device announcement on a few devices per contact.
// A mesh offer is passed on only in a group, and once per member and introduction.
// A body that fails for what a peer sent or controls (a malformed, used or foreign link, a
// refused first contact, a conversation that may not send, a peer's inbox that refuses the
// post) is dropped with one line on the error output, and the next body is taken. Only this
// device's own failures (fault_of in core_error.h: the store, the relay unreachable or
// refusing this device) end the batch with their error, which fails poll; what was applied
// stays. Each body first takes the relay requests it may cause from its sender's share of the
// poll (`shares`, sender_share.h); a body that finds the share spent is dropped the same way.
[[nodiscard]] std::expected<void, CoreError> apply_inbound_event(
    App& app, const Id16& thread_id, const Id16& conversation_id,
    const std::vector<MessageBody>& bodies, SenderShares& shares);

}  // namespace zelk::app
