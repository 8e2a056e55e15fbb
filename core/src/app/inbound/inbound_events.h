// Structured events: the control bodies (rosters and introductions, mirrored copies, device
// announcements and links, space roles, kicks, channel deletions) that poll sets aside while it
// decrypts one pairwise conversation's messages, applied after that conversation and its thread
// have been written. Called only by poll, under the App lock.
#pragma once

#include <expected>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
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
// A body that fails for what its sender sent (a malformed, used or foreign link, a refused
// first contact, a conversation that may not send) is dropped with one line on the error
// output, and the next body is taken. A failure of the store or the relay ends the batch with
// its error, which fails poll; what was applied stays.
[[nodiscard]] std::expected<void, CoreError> apply_inbound_event(
    App& app, const Id16& thread_id, const Id16& conversation_id,
    const std::vector<MessageBody>& bodies);

}  // namespace zelk::app
