// The space bodies that poll receives: role updates, which only the space's owner may send, and
// kicks and channel deletions, which the owner or one of the space's admins may send. Whoever
// else sends one is ignored without error. Called by apply_inbound_event for each such body of
// a batch, under the App lock.
#pragma once

#include <expected>
#include <optional>

#include "app/app.h"
#include "app/core_error.h"
#include "app/pairwise/message_body.h"
#include "base/ids.h"

namespace zelk::app {

// `thread_id` is the thread of the member who sent the body; `sender` that member's identity,
// none when no member has the leg it came on.

// Replaces the space with what the body lists (role Admin or Member, never Owner; the root
// thread id is kept) and registers it. Only for a space of the sender's that this device knows
// under that id, when the body keeps the sender as owner and every listed channel that this
// device holds as a thread is a thread of that space; anything else changes nothing.
[[nodiscard]] std::expected<void, CoreError> apply_space_event(
    App& app, const Id16& thread_id, const std::optional<Key32>& sender,
    const MessageBody::SpaceRoleUpdate& update);

// A kick of this device removes the sender's thread with its conversations and records (the
// space keeps listing the channel); a kick of someone else removes that member from the thread
// and rewrites the thread's records.
[[nodiscard]] std::expected<void, CoreError> apply_space_event(App& app, const Id16& thread_id,
                                                               const std::optional<Key32>& sender,
                                                               const MessageBody::Kick& kick);

// Removes the sender's thread like a kick of this device, and the channel from the space's list.
[[nodiscard]] std::expected<void, CoreError> apply_space_event(
    App& app, const Id16& thread_id, const std::optional<Key32>& sender,
    const MessageBody::ChannelDeleted& deleted);

}  // namespace zelk::app
