// Sending application messages over the pairwise Olm conversations of a thread's members: the
// send_message operation behind the command, and the helpers the rest of the engine sends
// through (one body over one conversation, a copy of a shown message to the user's other
// devices, the list of those devices to one peer). Every send posts one envelope per
// conversation and writes that conversation's record right after the post. Called inside
// engine operations under the App lock; the relay requests block the caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "app/message_body.h"
#include "base/ids.h"
#include "records/thread.h"

namespace zelk::app {

// Encrypts one text body for every member in member order and posts it over the member's leg
// (only the first envelope carries the message flag), then appends the outgoing message to the
// thread, writes the thread and mirrors the message to the user's other devices.
// NoSuchConversation for a malformed id, an unknown thread or one without members (nothing
// sent), and for a member without a conversation. A member whose encryption, post or save fails
// ends the operation there with that error: the members before it have the message, the thread
// does not. A failed thread write or mirror fails the call although the message went out and
// stays in the thread.
[[nodiscard]] std::expected<records::MessageDto, CoreError> send_message(App& app,
                                                                         std::string_view id,
                                                                         const std::string& text);

// One body over one pairwise conversation, to the first member (threads in map order) whose leg
// it is. Succeeds without sending when no member has that leg or no conversation exists under
// it. Errors: Session (refused encryption), Transport (post), Store (the conversation's write).
[[nodiscard]] std::expected<void, CoreError> send_to_conversation(App& app,
                                                                  const Id16& conversation_id,
                                                                  const MessageBody& body);

// A SelfSync copy of `message` of thread `thread_id` to each device of the self thread, in
// member order; nothing for the self thread itself, without linked devices or for an unknown
// thread. The first failed send is returned and the later devices get nothing.
[[nodiscard]] std::expected<void, CoreError> mirror_to_devices(App& app, const Id16& thread_id,
                                                               const records::MessageDto& message);

// Tells the peer of one conversation the identities of the user's other devices (the members
// of the self thread); sends nothing without linked devices.
[[nodiscard]] std::expected<void, CoreError> announce_devices(App& app,
                                                              const Id16& conversation_id);

// True when the self thread exists and has at least one member.
[[nodiscard]] bool has_linked_devices(const App& app);

}  // namespace zelk::app
