#include "app/messaging/send_message.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "app/devices/mirroring.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "base/clock.h"

namespace zelk::app {

std::expected<records::MessageDto, CoreError> send_message(App& app, std::string_view id,
                                                           const std::string& text) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || thread->second.members.empty()) {
    return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
  }

  std::vector<Recipient> recipients;
  recipients.reserve(thread->second.members.size());
  for (const records::Member& member : thread->second.members) {
    recipients.push_back({member.identity, member.leg, member.epoch});
  }

  const std::uint64_t ts = now_ms();
  const Bytes payload = encode_body(ts, MessageBody{MessageBody::Text{text}});

  std::uint64_t first_n = 0;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (!app.conversations.contains(recipients[i].leg)) {
      return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
    }
    auto n =
        send_frame(app, recipients[i], payload, i == 0 ? MessageFlag::Set : MessageFlag::Unset);
    if (!n) return std::unexpected(n.error());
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

  // The sends do not touch the thread map, but a reference across them would be fragile.
  records::Thread& stored = app.threads.at(*thread_id);
  stored.messages.push_back(message);
  stored.last_preview = text;
  if (auto saved = save_thread(app, *thread_id); !saved) return std::unexpected(saved.error());
  if (auto mirrored = mirror_to_devices(app, *thread_id, message); !mirrored) {
    return std::unexpected(mirrored.error());
  }
  return message;
}

}  // namespace zelk::app
