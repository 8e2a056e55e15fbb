// send_message, the operation behind the command: one text to every member of a thread over
// their pairwise conversations, then the outgoing message in the thread and its copy to the
// user's other devices. Called by the commands under the App lock; the relay requests block the
// caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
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

}  // namespace zelk::app
