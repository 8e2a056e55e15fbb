// What the user's other devices are told: a copy of every shown message (mirroring), and the
// list of those devices for a peer (announcing), both sent over the pairwise conversations of
// the self thread's members resp. of one peer. Called by send_message and poll, and by the
// redemptions that give a peer a new conversation, under the App lock; the relay requests block
// the caller.
#pragma once

#include <expected>

#include "app/app.h"
#include "app/core_error.h"
#include "base/ids.h"
#include "records/thread.h"

namespace zelk::app {

// A SelfSync copy of `message` of thread `thread_id` to each device of the self thread, in
// member order; nothing for the self thread itself, without linked devices or for an unknown
// thread. A device whose conversation may not send or whose inbox refuses goes without; the
// first of this device's own failures (fault_of) is returned and the later devices get nothing.
[[nodiscard]] std::expected<void, CoreError> mirror_to_devices(App& app, const Id16& thread_id,
                                                               const records::MessageDto& message);

// Tells the peer of one conversation the identities of the user's other devices (the members
// of the self thread); sends nothing without linked devices.
[[nodiscard]] std::expected<void, CoreError> announce_devices(App& app,
                                                              const Id16& conversation_id);

// True when the self thread exists and has at least one member.
[[nodiscard]] bool has_linked_devices(const App& app);

}  // namespace zelk::app
