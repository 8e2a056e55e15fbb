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
  const records::Thread* thread = app.threads.find(thread_id);
  const records::Thread* self = app.threads.find(self_id);
  if (thread == nullptr || self == nullptr) return {};

  MessageBody::SelfSync copy;
  copy.origin_thread = thread_id;
  copy.is_group = thread->is_group;
  copy.thread_name = thread->name;
  copy.max_seats = thread->max_seats;
  for (const records::Member& member : thread->members) {
    copy.members.push_back({member.identity, member.nickname});
  }
  copy.direction = message.direction;
  copy.text = message.text;
  copy.kind = message.kind;
  copy.msg_ts = message.ts;
  copy.sender = message.sender;
  const MessageBody body{std::move(copy)};

  // The sends write conversations, never threads; the legs are copied all the same.
  std::vector<Id16> legs;
  for (const records::Member& device : self->members) legs.push_back(device.leg);
  // A device whose conversation may not send now (it waits for a re-key, or its encryption is
  // refused), or whose inbox refuses the post (full), goes without this copy; the user sees
  // that device's trust in the device list. Its state must not fail every send and every poll
  // that shows a message: only this device's own faults (fault_of: the store, the relay
  // unreachable or refusing this device) end the walk.
  for (const Id16& leg : legs) {
    auto sent = send_to_conversation(app, leg, body);
    if (!sent && fault_of(sent.error()) == Fault::Own) return sent;
  }
  return {};
}

std::expected<void, CoreError> announce_devices(App& app, const Id16& conversation_id) {
  const records::Thread* self = app.threads.find(self_thread_id(app));
  if (self == nullptr || self->members.empty()) return {};
  MessageBody::DeviceAnnounce announce;
  for (const records::Member& device : self->members) announce.devices.push_back(device.identity);
  return send_to_conversation(app, conversation_id, MessageBody{std::move(announce)});
}

bool has_linked_devices(const App& app) {
  const records::Thread* self = app.threads.find(self_thread_id(app));
  return self != nullptr && !self->members.empty();
}

}  // namespace zelk::app
