#include "app/devices/mirroring.h"

#include <utility>
#include <vector>

#include "app/devices/devices.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"

namespace zelk::app {

std::expected<void, CoreError> mirror_to_devices(App& app, const Id16& thread_id,
                                                 const records::MessageDto& message) {
  const Id16 self_id = self_thread_id(app);
  if (thread_id == self_id || !has_linked_devices(app)) return {};
  auto thread = app.threads.find(thread_id);
  if (thread == app.threads.end()) return {};

  MessageBody::SelfSync copy;
  copy.origin_thread = thread_id;
  copy.is_group = thread->second.is_group;
  copy.thread_name = thread->second.name;
  copy.max_seats = thread->second.max_seats;
  for (const records::Member& member : thread->second.members) {
    copy.members.push_back({member.identity, member.nickname});
  }
  copy.direction = message.direction;
  copy.text = message.text;
  copy.kind = message.kind;
  copy.msg_ts = message.ts;
  copy.sender = message.sender;
  const MessageBody body{std::move(copy)};

  std::vector<Id16> legs;
  for (const records::Member& device : app.threads.at(self_id).members) legs.push_back(device.leg);
  for (const Id16& leg : legs) {
    if (auto sent = send_to_conversation(app, leg, body); !sent) return sent;
  }
  return {};
}

std::expected<void, CoreError> announce_devices(App& app, const Id16& conversation_id) {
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
