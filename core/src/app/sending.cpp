/*
 * Encodes a body once per send and encrypts it separately on each recipient's conversation, giving
 * one envelope per recipient. Thread members supply the routing (identity, leg, epoch), while the
 * conversation itself is kept under the same leg id, so both must be found before a frame can go
 * out. Each send ends in post_frame, which writes the conversation before its caller goes on.
 * send_message then records the message in the thread and passes it to mirror_to_devices, which
 * sends again through send_to_conversation, once per linked device.
 */
#include "app/sending.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "app/devices.h"
#include "app/persistence.h"
#include "base/clock.h"
#include "base/hash.h"
#include "session/conversation.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"

namespace zelk::app {
namespace {

// Where one encrypted frame goes: the member's inbox, on the leg's route.
struct Recipient {
  Key32 identity;
  // Serves twice: as the key of app.conversations and as the input of channel_id for the route.
  Id16 leg;
  std::uint32_t epoch = 0;
};

// Encrypts `payload` on the conversation under the recipient's leg, posts it and writes the
// conversation. Returns the frame's counter. The caller has checked that the conversation
// exists.
std::expected<std::uint64_t, CoreError> post_frame(App& app, const Recipient& to, ByteView payload,
                                                   bool message_flag) {
  session::Conversation& conversation = app.conversations.at(to.leg);
  auto frame = session::send_app_frame(conversation, payload);
  if (!frame) return std::unexpected(CoreError(std::move(frame.error())));
  transport::Envelope envelope = transport::envelope_for_frame(
      channel_id(to.leg), app.own_identity(), to.identity, to.epoch, *frame);
  envelope.msg = message_flag;
  // The ratchet and the send counter have moved: the record is stale until it is written.
  app.unsaved.conversations.insert(to.leg);
  // A failed post returns before the save, but the mark set above stays, so the advanced ratchet
  // is still owed to the store.
  if (auto posted = app.transport.post_envelope(envelope); !posted) {
    return std::unexpected(CoreError(std::move(posted.error())));
  }
  if (auto saved = save_conversation(app, to.leg); !saved) return std::unexpected(saved.error());
  return frame->n;
}

// Searches the members of the threads one by one, as the leg alone does not tell which thread it
// belongs to. The result is a copy and stays usable whatever happens to the thread.
std::optional<Recipient> recipient_of_leg(const App& app, const Id16& leg) {
  for (const auto& [id, thread] : app.threads) {
    for (const records::Member& member : thread.members) {
      if (member.leg == leg) return Recipient{member.identity, member.leg, member.epoch};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<records::MessageDto, CoreError> send_message(App& app, std::string_view id,
                                                           const std::string& text) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || thread->second.members.empty()) {
    return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
  }

  // Routing fields are copied out so that the loop below holds no iterator into the thread map
  // while it posts.
  std::vector<Recipient> recipients;
  recipients.reserve(thread->second.members.size());
  for (const records::Member& member : thread->second.members) {
    recipients.push_back({member.identity, member.leg, member.epoch});
  }

  // One timestamp serves the encoded body and the local record, so both sides date the message
  // alike.
  const std::uint64_t ts = now_ms();
  const Bytes payload = encode_body(ts, MessageBody{MessageBody::Text{text}});

  // Each conversation counts its own frames, so one message can have a different number per
  // member; the stored message takes the first. If two members' frames come back as 7 and 12,
  // message.n is 7.
  std::uint64_t first_n = 0;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    // post_frame requires an existing conversation, so each member is checked just before its
    // turn.
    if (!app.conversations.contains(recipients[i].leg)) {
      return std::unexpected(CoreError(CoreErrorKind::NoSuchConversation));
    }
    auto n = post_frame(app, recipients[i], payload, i == 0);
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
  // Written before mirroring, so a failed mirror leaves the message in the store and not just in
  // memory.
  if (auto saved = save_thread(app, *thread_id); !saved) return std::unexpected(saved.error());
  if (auto mirrored = mirror_to_devices(app, *thread_id, message); !mirrored) {
    return std::unexpected(mirrored.error());
  }
  return message;
}

std::expected<void, CoreError> send_to_conversation(App& app, const Id16& conversation_id,
                                                    const MessageBody& body) {
  const std::optional<Recipient> to = recipient_of_leg(app, conversation_id);
  // An unknown leg counts as success, which lets mirror_to_devices go on to the next device.
  if (!to) return {};
  const Bytes payload = encode_body(now_ms(), body);
  if (!app.conversations.contains(conversation_id)) return {};
  if (auto n = post_frame(app, *to, payload, false); !n) return std::unexpected(n.error());
  return {};
}

std::expected<void, CoreError> mirror_to_devices(App& app, const Id16& thread_id,
                                                 const records::MessageDto& message) {
  const Id16 self_id = self_thread_id(app);
  // Messages of the self thread already go to these devices as its members, so a mirror would
  // deliver them twice. The second test also guarantees that the self thread looked up with at()
  // further down exists.
  if (thread_id == self_id || !has_linked_devices(app)) return {};
  auto thread = app.threads.find(thread_id);
  if (thread == app.threads.end()) return {};

  MessageBody::SelfSync copy;
  copy.origin_thread = thread_id;
  copy.is_group = thread->second.is_group;
  copy.thread_name = thread->second.name;
  copy.max_seats = thread->second.max_seats;
  // Only identity and nickname are copied; leg and epoch route this device's own conversations.
  for (const records::Member& member : thread->second.members) {
    copy.members.push_back({member.identity, member.nickname});
  }
  copy.direction = message.direction;
  copy.text = message.text;
  copy.kind = message.kind;
  // The message's own time has to travel in the copy, because send_to_conversation stamps the body
  // with the time of the mirroring.
  copy.msg_ts = message.ts;
  copy.sender = message.sender;
  const MessageBody body{std::move(copy)};

  // Legs are collected first, so no iterator over the self thread's members is held during the
  // sends.
  std::vector<Id16> legs;
  for (const records::Member& device : app.threads.at(self_id).members) legs.push_back(device.leg);
  for (const Id16& leg : legs) {
    if (auto sent = send_to_conversation(app, leg, body); !sent) return sent;
  }
  return {};
}

std::expected<void, CoreError> announce_devices(App& app, const Id16& conversation_id) {
  // Must come first: the at() below needs the self thread to exist.
  if (!has_linked_devices(app)) return {};
  MessageBody::DeviceAnnounce announce;
  for (const records::Member& device : app.threads.at(self_thread_id(app)).members) {
    announce.devices.push_back(device.identity);
  }
  return send_to_conversation(app, conversation_id, MessageBody{std::move(announce)});
}

bool has_linked_devices(const App& app) {
  auto self = app.threads.find(self_thread_id(app));
  return self != app.threads.end() && !self->second.members.empty();
}

}  // namespace zelk::app
