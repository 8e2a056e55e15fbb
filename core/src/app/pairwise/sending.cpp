#include "app/pairwise/sending.h"

#include <optional>
#include <utility>

#include "app/persistence.h"
#include "base/clock.h"
#include "base/hash.h"
#include "session/conversation.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"

namespace zelk::app {
namespace {

std::optional<Recipient> recipient_of_leg(const App& app, const Id16& leg) {
  for (const auto& [id, thread] : app.threads) {
    for (const records::Member& member : thread.members) {
      if (member.leg == leg) return Recipient{member.identity, member.leg, member.epoch};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, CoreError> send_frame(App& app, const Recipient& to, ByteView payload,
                                                   MessageFlag flag) {
  auto found = app.conversations.find(to.leg);
  if (found == app.conversations.end()) {
    return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
  }
  auto frame = session::send_app_frame(found->second, payload);
  if (!frame) return std::unexpected(CoreError(std::move(frame.error())));
  transport::Envelope envelope = transport::envelope_for_frame(
      channel_id(to.leg), app.own_identity(), to.identity, to.epoch, *frame);
  envelope.msg = flag == MessageFlag::Set;
  // The ratchet and the send counter have moved: the record is stale until it is written.
  app.unsaved.conversations.insert(to.leg);
  if (auto posted = app.transport.post_envelope(envelope); !posted) {
    return std::unexpected(CoreError(std::move(posted.error())));
  }
  if (auto saved = save_conversation(app, to.leg); !saved) return std::unexpected(saved.error());
  return frame->n;
}

std::expected<void, CoreError> send_to_conversation(App& app, const Id16& conversation_id,
                                                    const MessageBody& body) {
  const std::optional<Recipient> to = recipient_of_leg(app, conversation_id);
  if (!to) return {};
  const Bytes payload = encode_body(now_ms(), body);
  if (!app.conversations.contains(conversation_id)) return {};
  if (auto n = send_frame(app, *to, payload, MessageFlag::Unset); !n) {
    return std::unexpected(n.error());
  }
  return {};
}

}  // namespace zelk::app
