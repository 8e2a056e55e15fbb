#include "app/pairwise/sending.h"

#include <optional>
#include <utility>

#include "app/members.h"
#include "app/persistence.h"
#include "base/hash.h"
#include "session/conversation.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"

namespace zelk::app {

std::expected<std::uint64_t, CoreError> post_sealed_frame(App& app, const Recipient& to, Seal seal,
                                                          ByteView input, MessageFlag flag) {
  if (!app.conversations.contains(to.leg)) return fail(CoreErrorKind::NoSuchConversation);
  const bool was_unsaved = app.conversations.unsaved().contains(to.leg);
  // The ratchet and the send counter move with the encryption: the record is stale from here
  // until it is written.
  auto frame = seal(*app.conversations.edit(to.leg), input);
  if (!frame) {
    // A refused encryption changes nothing.
    if (!was_unsaved) app.conversations.mark_saved(to.leg);
    return fail(std::move(frame.error()));
  }
  if (auto saved = save_conversation(app, to.leg); !saved) return fail(std::move(saved.error()));
  transport::Envelope envelope = transport::envelope_for_frame(
      channel_id(to.leg), app.own_identity(), to.identity, to.epoch, *frame);
  envelope.msg = flag == MessageFlag::Set;
  if (auto posted = app.transport.post_envelope(envelope); !posted) {
    return fail(std::move(posted.error()));
  }
  return frame->n;
}

std::expected<std::uint64_t, CoreError> send_frame(App& app, const Recipient& to, ByteView payload,
                                                   MessageFlag flag) {
  return post_sealed_frame(app, to, &session::send_app_frame, payload, flag);
}

std::expected<void, CoreError> send_to_conversation(App& app, const Id16& conversation_id,
                                                    const MessageBody& body) {
  const std::optional<LegOwner> owner = leg_owner(app, conversation_id);
  if (!owner || !app.conversations.contains(conversation_id)) return {};
  const Recipient to{owner->member.identity, owner->member.leg, owner->member.epoch};
  const Bytes payload = encode_body(app.now_ms(), body);
  if (auto n = send_frame(app, to, payload, MessageFlag::Unset); !n) {
    return fail(std::move(n.error()));
  }
  return {};
}

}  // namespace zelk::app
