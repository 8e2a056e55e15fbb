#include "app/messaging/send_message.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "app/devices/mirroring.h"
#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"

namespace zelk::app {

std::expected<records::MessageDto, CoreError> send_message(App& app, std::string_view id,
                                                           const std::string& text) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || thread->members.empty()) return fail(CoreErrorKind::NoSuchConversation);

  std::vector<Recipient> recipients;
  recipients.reserve(thread->members.size());
  for (const records::Member& member : thread->members) {
    // Looked for before anything is encrypted: a send that cannot reach every member sends to
    // none of them.
    if (!app.conversations.contains(member.leg)) return fail(CoreErrorKind::NoSuchConversation);
    recipients.push_back({member.identity, member.leg, member.epoch});
  }

  const std::uint64_t ts = app.now_ms();
  const Bytes payload = encode_body(ts, MessageBody{MessageBody::Text{text}});

  // Every member's frame is sealed before the first post, and the message goes into its thread
  // with them: whatever a peer shows, the own chat shows too, and a frame whose post fails is
  // posted again as the same bytes.
  std::vector<records::SentFrame> frames;
  frames.reserve(recipients.size());
  for (const Recipient& to : recipients) {
    const bool was_unsaved = app.conversations.unsaved().contains(to.leg);
    auto frame = session::send_app_frame(*app.conversations.edit(to.leg), payload);
    if (!frame) {
      // A refused encryption changes nothing; the frames sealed before it are never posted,
      // and their counters stay spent.
      if (!was_unsaved) app.conversations.mark_saved(to.leg);
      return fail(std::move(frame.error()));
    }
    frames.push_back(waiting_frame(to, *frame));
  }

  records::MessageDto message;
  message.n = frames.front().n;
  message.direction = "out";
  message.text = text;
  message.kind = "text";
  message.ts = ts;
  message.recv_ts = 0;
  message.delivered = false;
  message.frames = std::move(frames);

  append_message(app, *thread_id, message, Unread::Unchanged);
  for (const Recipient& to : recipients) app.waiting_legs.insert(to.leg);
  // The message, its frames and the conversations' counters in one transaction, before any
  // post. A failure leaves all of it in memory, marked unsaved: the next poll writes it and
  // then posts the frames.
  if (auto saved = save_unsaved_together(app); !saved) return fail(std::move(saved.error()));
  std::optional<CoreError> failed;
  for (const Recipient& to : recipients) {
    auto posted = post_waiting_frames(app, to.leg, WriteFirst::No);
    if (posted) continue;
    // The member's frame waits for the next poll. A refusal that is the member's own (its inbox
    // full) keeps the others going; a relay that is down or stalled would fail every later
    // member too, after its time-out each, so their frames wait as well.
    const bool own = fault_of(posted.error()) == Fault::Own;
    if (!failed) failed = std::move(posted.error());
    if (own) break;
  }
  if (failed) return fail(std::move(*failed));
  if (auto saved = save_thread(app, *thread_id); !saved) return fail(std::move(saved.error()));
  // The message as its thread now holds it (the page's form leaves the frames out).
  const records::MessageDto answer = app.threads.find(*thread_id)->messages.back();
  if (auto mirrored = mirror_to_devices(app, *thread_id, answer); !mirrored) {
    return fail(std::move(mirrored.error()));
  }
  return answer;
}

}  // namespace zelk::app
