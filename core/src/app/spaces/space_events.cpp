#include "app/spaces/space_events.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/members.h"
#include "app/persistence.h"
#include "app/spaces/spaces.h"

namespace zelk::app {
namespace {

// The space of the sender's thread, when the sender may remove members and channels of it:
// its owner or one of its admins, as this device has them recorded.
const records::Space* space_ruled_by(const App& app, const Id16& thread_id,
                                     const std::optional<Key32>& sender) {
  if (!sender) return nullptr;
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr || !thread->space_id) return nullptr;
  const records::Space* ruled = app.spaces.find(*thread->space_id);
  if (ruled == nullptr) return nullptr;
  const bool entitled =
      ruled->owner == *sender ||
      std::find(ruled->admins.begin(), ruled->admins.end(), *sender) != ruled->admins.end();
  return entitled ? ruled : nullptr;
}

}  // namespace

std::expected<void, CoreError> apply_space_event(App& app, const Id16& /*thread_id*/,
                                                 const std::optional<Key32>& sender,
                                                 const MessageBody::SpaceRoleUpdate& update) {
  if (!sender) return {};
  // A space comes onto this device only through an invitation the user took up; a role update
  // refreshes a known space and makes none (else anyone could list a space of any name, with
  // any role, here). It reaches only the sender's own space with that id, and only when it
  // keeps the sender as owner: another owner's space with the same id is not the sender's.
  const std::optional<Id16> key = space_key(app, *sender, update.space_id);
  if (!key || update.owner != *sender) return {};
  const records::Space* known = app.spaces.find(*key);
  if (known == nullptr) return {};
  // A channel this device holds must be a thread of this space: the list must not take in the
  // user's other conversations.
  for (const ChannelEntry& channel : update.channels) {
    const records::Thread* thread = app.threads.find(channel.id);
    if (thread != nullptr && thread->space_id != *key) return {};
  }

  records::Space space;
  space.id = update.space_id;
  space.name = update.space_name;
  space.owner = update.owner;
  space.admins = update.admins;
  for (const ChannelEntry& channel : update.channels) {
    space.channels.push_back(records::ChannelRef{channel.id, channel.name});
  }
  space.my_role = update.is_admin ? records::Role::Admin : records::Role::Member;
  space.root_thread_id = known->root_thread_id;
  app.spaces.put(*key, std::move(space));
  return register_space(app, *key);
}

std::expected<void, CoreError> apply_space_event(App& app, const Id16& thread_id,
                                                 const std::optional<Key32>& sender,
                                                 const MessageBody::Kick& kick) {
  if (space_ruled_by(app, thread_id, sender) == nullptr) return {};
  if (kick.identity == app.own_identity()) return remove_space_thread(app, thread_id);
  remove_member(app, thread_id, kick.identity);
  return save_thread_and_conversations(app, thread_id);
}

std::expected<void, CoreError> apply_space_event(App& app, const Id16& thread_id,
                                                 const std::optional<Key32>& sender,
                                                 const MessageBody::ChannelDeleted& /*deleted*/) {
  const records::Space* space = space_ruled_by(app, thread_id, sender);
  if (space == nullptr) return {};
  // The key the space is kept under, which the thread carries.
  const Id16 space_id = *app.threads.find(thread_id)->space_id;
  if (auto removed = remove_space_thread(app, thread_id); !removed) return removed;
  if (records::Space* edited = app.spaces.edit(space_id)) {
    std::erase_if(edited->channels, [&](const records::ChannelRef& channel) {
      return channel.thread_id == thread_id;
    });
  }
  return save_space(app, space_id);
}

}  // namespace zelk::app
