// Sending over one pairwise Olm conversation: a payload is encrypted for the member whose leg
// the conversation is, the conversation's record is written (with every other record that
// changed, in one transaction), and only then is the envelope posted to that member's inbox.
// Every part of the engine that encrypts a frame and posts it goes through post_sealed_frame;
// the frames of outgoing messages, recorded in their thread before their first post, are
// posted (and posted again after a failure) by post_waiting_frames. Called inside engine operations
// under the App lock; the relay request blocks the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "app/app.h"
#include "app/core_error.h"
#include "app/pairwise/message_body.h"
#include "base/ids.h"
#include "records/thread.h"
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

// Posts the frames still waiting on the leg first (post_waiting_frames: a frame must not reach
// the peer ahead of an earlier one of the same conversation), then encrypts with `seal` on the
// conversation under the recipient's leg, writes every unsaved conversation and thread in one
// transaction (save_unsaved_together), then posts the frame. The write comes first because the
// encryption spent a counter and an Olm message key (a post that fails, or that the relay takes
// although the request failed, followed by a restart must not reuse them for another
// plaintext), and because what the frame tells the peer (an acknowledgement of a message this
// device now shows) must not outlive a crash that loses the message. Returns the frame's
// counter. NoSuchConversation when there is no conversation under the leg; Transport when a
// waiting frame could not be posted (nothing encrypted); Session (refused encryption: nothing
// changed), Store (the write: nothing is posted, the records stay marked unsaved), Transport
// (the post: everything is stored).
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
// send_to_conversation that also tells where the frame went, for an outgoing message that shows
// in a thread and is ticked by the acknowledgement of that frame: none when nothing was sent.
[[nodiscard]] std::expected<std::optional<records::SentFrame>, CoreError> send_to_conversation_at(
    App& app, const Id16& conversation_id, const MessageBody& body);

// The frame of an outgoing message for one recipient, sealed and kept with its ciphertext so
// that it can be posted, and posted again, as the same bytes.
[[nodiscard]] records::SentFrame waiting_frame(const Recipient& to,
                                               const session::EncryptedFrame& frame);

// Whether post_waiting_frames first writes what is unsaved: a caller that has just written the
// frames with everything else may skip it.
enum class WriteFirst : std::uint8_t { Yes, No };

// Writes what is unsaved (save_unsaved_together), then posts the frames waiting on the leg,
// lowest counter first, each as the envelope it was sealed into (only a message's first frame
// carries the message flag); a posted frame loses its ciphertext and stays in its message. A
// frame of an epoch the member has left, or of a conversation that is gone, can no longer be
// taken by the peer: it is given up (not delivered) rather than posted. Nothing to do when no
// frame waits. The first failed post ends the walk with its Transport error, the later frames
// waiting; a failed write (Store) posts nothing.
[[nodiscard]] std::expected<void, CoreError> post_waiting_frames(
    App& app, const Id16& leg, WriteFirst write = WriteFirst::Yes);
// post_waiting_frames of every leg that has a waiting frame, one leg after another; a leg whose
// post fails for the peer's fault (fault_of) keeps its frames and does not stop the other legs,
// while a fault of this device's own (the relay down or stalled) stops there, leaving the later
// legs for the next call. The first error is returned.
[[nodiscard]] std::expected<void, CoreError> post_all_waiting_frames(App& app);

}  // namespace zelk::app
