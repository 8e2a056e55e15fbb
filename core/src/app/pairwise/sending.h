// Sending over one pairwise Olm conversation: a payload is encrypted for the member whose leg
// the conversation is, posted in one envelope to that member's inbox, and the conversation's
// record is written right after the post. Every part of the engine that sends an application
// frame goes through here. Called inside engine operations under the App lock; the relay
// request blocks the caller.
#pragma once

#include <cstdint>
#include <expected>

#include "app/app.h"
#include "app/core_error.h"
#include "app/pairwise/message_body.h"
#include "base/ids.h"

namespace zelk::app {

// Where one encrypted frame goes: the member's inbox, on the leg's route.
struct Recipient {
  Key32 identity;
  Id16 leg;
  std::uint32_t epoch = 0;
};

// Whether the envelope carries the relay's "new message" flag (only the first envelope of a
// shown message does).
enum class MessageFlag : std::uint8_t { Unset, Set };

// Encrypts `payload` on the conversation under the recipient's leg, posts it and writes the
// conversation. Returns the frame's counter. NoSuchConversation when there is no conversation
// under the leg; Session (refused encryption), Transport (the post: the conversation has moved
// on and stays marked unsaved for the next write), Store (the conversation's write).
[[nodiscard]] std::expected<std::uint64_t, CoreError> send_frame(App& app, const Recipient& to,
                                                                 ByteView payload,
                                                                 MessageFlag flag);

// One body over one pairwise conversation, to the member whose leg it is (leg_owner). Succeeds
// without sending when no member has that leg or no conversation exists under it. Errors those
// of send_frame.
[[nodiscard]] std::expected<void, CoreError> send_to_conversation(App& app,
                                                                  const Id16& conversation_id,
                                                                  const MessageBody& body);

}  // namespace zelk::app
