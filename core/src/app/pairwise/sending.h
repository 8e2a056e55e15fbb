// Sending over one pairwise Olm conversation: a payload is encrypted for the member whose leg
// the conversation is, the conversation's record is written, and only then is the envelope
// posted to that member's inbox. Every part of the engine that encrypts a frame and posts it
// goes through post_sealed_frame. Called inside engine operations under the App lock; the relay
// request blocks the caller.
#pragma once

#include <cstdint>
#include <expected>

#include "app/app.h"
#include "app/core_error.h"
#include "app/pairwise/message_body.h"
#include "base/ids.h"
#include "session/conversation.h"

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

// Encrypts with `seal` on the conversation under the recipient's leg, writes the conversation,
// then posts the frame. The write comes first because the encryption spent a counter and an Olm
// message key: a post that fails, or that the relay takes although the request failed, followed
// by a restart must not reuse them for another plaintext. Returns the frame's counter.
// NoSuchConversation when there is no conversation under the leg; Session (refused
// encryption: nothing changed), Store (the write: nothing is posted, the conversation has moved
// on in memory and stays marked unsaved), Transport (the post: the conversation is stored).
using Seal = std::expected<session::EncryptedFrame, session::SessionError> (*)(
    session::Conversation&, ByteView);
[[nodiscard]] std::expected<std::uint64_t, CoreError> post_sealed_frame(App& app,
                                                                        const Recipient& to,
                                                                        Seal seal, ByteView input,
                                                                        MessageFlag flag);

// post_sealed_frame of an application frame carrying `payload`.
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
