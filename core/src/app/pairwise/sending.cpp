#include "app/pairwise/sending.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/members.h"
#include "app/persistence.h"
#include "base/base64.h"
#include "base/hash.h"
#include "session/conversation.h"
#include "session/olm_wire.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"

namespace zelk::app {
namespace {

// Where a waiting frame lies: thread, message and frame index, with its counter.
struct WaitingAt {
  Id16 thread;
  std::size_t message = 0;
  std::size_t frame = 0;
  std::uint64_t n = 0;
};

std::vector<WaitingAt> waiting_on(const App& app, const Id16& leg) {
  std::vector<WaitingAt> waiting;
  for (const auto& [id, thread] : app.threads) {
    for (std::size_t i = 0; i < thread.messages.size(); ++i) {
      const auto& frames = thread.messages[i].frames;
      if (!frames) continue;
      for (std::size_t j = 0; j < frames->size(); ++j) {
        const records::SentFrame& frame = (*frames)[j];
        if (frame.leg == leg && frame.ciphertext) waiting.push_back({id, i, j, frame.n});
      }
    }
  }
  // The peer takes a conversation's frames in counter order.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const WaitingAt& a, const WaitingAt& b) { return a.n < b.n; });
  return waiting;
}

records::SentFrame& frame_at(App& app, const WaitingAt& at) {
  return (*app.threads.edit(at.thread)->messages[at.message].frames)[at.frame];
}

}  // namespace

records::SentFrame waiting_frame(const Recipient& to, const session::EncryptedFrame& frame) {
  records::SentFrame sent;
  sent.to = to.identity;
  sent.leg = to.leg;
  sent.epoch = to.epoch;
  sent.n = frame.n;
  sent.ciphertext = base64_encode(session::olm_message_bytes(frame.message));
  return sent;
}

std::expected<void, CoreError> post_waiting_frames(App& app, const Id16& leg, WriteFirst write) {
  if (!app.waiting_legs.contains(leg)) return {};
  // Only what is stored is posted: a frame the store lost would be a second plaintext under
  // the same counter after a restart. What a post changes (a frame's ciphertext let go) need
  // not be stored before the next post, which only sends the same bytes again.
  if (write == WriteFirst::Yes) {
    if (auto saved = save_unsaved_together(app); !saved) return saved;
  }
  const std::optional<LegOwner> owner = leg_owner(app, leg);
  const bool has_conversation = app.conversations.contains(leg);
  for (const WaitingAt& at : waiting_on(app, leg)) {
    const records::SentFrame& frame =
        (*app.threads.find(at.thread)->messages[at.message].frames)[at.frame];
    std::optional<Bytes> ciphertext = base64_decode(*frame.ciphertext);
    if (!owner || !has_conversation || owner->member.epoch != frame.epoch || !ciphertext) {
      frame_at(app, at).ciphertext.reset();
      continue;
    }
    transport::Envelope envelope;
    envelope.ciphertext = std::move(*ciphertext);
    envelope.route = channel_id(leg);
    envelope.from = app.own_identity();
    envelope.to = frame.to;
    envelope.n = frame.n;
    envelope.epoch = frame.epoch;
    envelope.msg = at.frame == 0;
    envelope.kind = transport::EnvelopeKind::Olm;
    if (auto posted = app.transport.post_envelope(envelope); !posted) {
      return fail(std::move(posted.error()));
    }
    // Posting it again after a crash that loses this change sends the same bytes, which the
    // peer drops as a copy.
    frame_at(app, at).ciphertext.reset();
  }
  app.waiting_legs.erase(leg);
  return {};
}

std::expected<void, CoreError> post_all_waiting_frames(App& app) {
  std::vector<Id16> legs(app.waiting_legs.begin(), app.waiting_legs.end());
  std::sort(legs.begin(), legs.end());
  std::expected<void, CoreError> result;
  for (const Id16& leg : legs) {
    auto posted = post_waiting_frames(app, leg);
    if (posted) continue;
    // A relay that is down or stalled would refuse every other leg's frames as well, each only
    // after its time-out, while the caller holds the App lock: the rest wait for the next call.
    // A refusal that is the peer's (its inbox full) keeps only that leg's frames waiting.
    const bool own = fault_of(posted.error()) == Fault::Own;
    if (result) result = std::move(posted);
    if (own) break;
  }
  return result;
}

std::expected<std::uint64_t, CoreError> post_sealed_frame(App& app, const Recipient& to, Seal seal,
                                                          ByteView input, MessageFlag flag) {
  if (!app.conversations.contains(to.leg)) return fail(CoreErrorKind::NoSuchConversation);
  if (auto earlier = post_waiting_frames(app, to.leg); !earlier) {
    return fail(std::move(earlier.error()));
  }
  const bool was_unsaved = app.conversations.unsaved().contains(to.leg);
  // The ratchet and the send counter move with the encryption: the record is stale from here
  // until it is written.
  auto frame = seal(*app.conversations.edit(to.leg), input);
  if (!frame) {
    // A refused encryption changes nothing.
    if (!was_unsaved) app.conversations.mark_saved(to.leg);
    return fail(std::move(frame.error()));
  }
  if (auto saved = save_unsaved_together(app); !saved) return fail(std::move(saved.error()));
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

std::expected<std::optional<records::SentFrame>, CoreError> send_to_conversation_at(
    App& app, const Id16& conversation_id, const MessageBody& body) {
  const std::optional<LegOwner> owner = leg_owner(app, conversation_id);
  if (!owner || !app.conversations.contains(conversation_id)) return std::nullopt;
  const Recipient to{owner->member.identity, owner->member.leg, owner->member.epoch};
  const Bytes payload = encode_body(app.now_ms(), body);
  auto n = send_frame(app, to, payload, MessageFlag::Unset);
  if (!n) return fail(std::move(n.error()));
  records::SentFrame sent;
  sent.to = to.identity;
  sent.leg = to.leg;
  sent.epoch = to.epoch;
  sent.n = *n;
  return sent;
}

std::expected<void, CoreError> send_to_conversation(App& app, const Id16& conversation_id,
                                                    const MessageBody& body) {
  auto sent = send_to_conversation_at(app, conversation_id, body);
  if (!sent) return fail(std::move(sent.error()));
  return {};
}

}  // namespace zelk::app
