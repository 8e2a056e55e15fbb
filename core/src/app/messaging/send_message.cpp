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
    recipients.push_back({member.identity, member.leg, member.epoch});
  }

  const std::uint64_t ts = app.now_ms();
  const Bytes payload = encode_body(ts, MessageBody{MessageBody::Text{text}});

  std::uint64_t first_n = 0;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    auto n =
        send_frame(app, recipients[i], payload, i == 0 ? MessageFlag::Set : MessageFlag::Unset);
    if (!n) return fail(std::move(n.error()));
    if (i == 0) first_n = *n;
  }

  records::MessageDto message;
  message.n = first_n;
  message.direction = "out";
  message.text = text;
  message.kind = "text";
  message.ts = ts;
  message.recv_ts = 0;
  message.delivered = false;

  append_message(app, *thread_id, message, Unread::Unchanged);
  if (auto saved = save_thread(app, *thread_id); !saved) return fail(std::move(saved.error()));
  if (auto mirrored = mirror_to_devices(app, *thread_id, message); !mirrored) {
    return fail(std::move(mirrored.error()));
  }
  return message;
}

}  // namespace zelk::app
