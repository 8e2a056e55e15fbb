// send_message, the operation behind the command: one text to every member of a thread over
// their pairwise conversations, recorded in the thread before it is posted, and its copy to the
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

// Encrypts one text body for every member in member order, appends the outgoing message to the
// thread with each member's frame (records::SentFrame) and writes it together with the
// conversations, then posts the frames over the members' legs (only the first envelope carries
// the message flag), writes the thread and mirrors the message to the user's other devices.
// NoSuchConversation for a malformed id, an unknown thread or one without members, and for a
// member without a conversation (nothing sent). A refused encryption fails with its error,
// nothing posted and no message added. A failed write fails before any post; the message stays
// in memory and the next poll writes and posts it. A failed post ends the walk with its error:
// the message stays in the thread, not delivered, and the frames not yet taken are posted again,
// as the same bytes, by later polls (and before any later frame on that conversation). A failed
// thread write or mirror fails the call although the message went out and stays in the thread.
[[nodiscard]] std::expected<records::MessageDto, CoreError> send_message(App& app,
                                                                         std::string_view id,
                                                                         const std::string& text);

}  // namespace zelk::app
