/*
 * Keeps the spaces this device knows, with their channel threads, and carries the owner's changes
 * to members. Hex text from the page is decoded to a local key, and each operation on an existing
 * space that changes it passes require_owner before its first edit. Reads go through `find`,
 * changes through `edit`, then a save call writes the record. Where members must be told, the
 * sends come before a deletion or kick, since those drop the legs the message travels over, but
 * after the save for an admin change. State is shared through App: spaces, threads, conversations,
 * tickets and pending invites refer to each other by id, so removals have to visit several of
 * them.
 */
#include "app/spaces/spaces.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/groups/groups.h"
#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "app/views.h"
#include "base/random.h"

namespace zelk::app {
namespace {

using records::Role;

// The text is looked up as a map key, not compared with the record's own space id; bad hex and an
// unknown key both come back as null.
const records::Space* find_space_const(const App& app, std::string_view space_id) {
  const std::optional<Id16> id = hex_decode_16(space_id);
  return id ? app.spaces.find(*id) : nullptr;
}

// Returns copies, so a caller can send or erase conversations in a loop without holding an
// iterator into the thread's member list.
std::vector<Id16> legs_of(const records::Thread& thread) {
  std::vector<Id16> legs;
  legs.reserve(thread.members.size());
  for (const records::Member& member : thread.members) legs.push_back(member.leg);
  return legs;
}

// A removed thread can take no one in: an invite still open for it would, once redeemed, leave
// the redeemer talking to a conversation that no thread holds and relist the removed thread.
void retire_thread_invites(App& app, const Id16& thread_id) {
  // Collected in a first pass because erasing a ticket inside the loop over `tickets` would
  // invalidate the iterator the loop stands on.
  std::vector<Id16> invite_ids;
  for (const auto& [invite_id, ticket] : app.tickets) {
    if (ticket.thread_id == thread_id) invite_ids.push_back(invite_id);
  }
  for (const Id16& invite_id : invite_ids) {
    // Both in-memory entries go before save_invitation runs, so it works from a state that no
    // longer has the invite. The results of the write and of the blob deletion are dropped, so a
    // failure for one invite doesn't keep the rest from being retired.
    app.pending_invites.remove(invite_id);
    app.tickets.erase(invite_id);
    (void)save_invitation(app, invite_id);
    (void)app.transport.delete_bootstrap(invite_id);
  }
}

// The leg on which a role update reaches `identity`: a member record with that identity whose
// conversation this device holds, in the space's channels first. A member known only from a
// mirrored thread has a leg without a conversation, over which nothing would go out.
std::optional<Id16> live_leg_of(const App& app, const records::Space& space,
                                const Key32& identity) {
  // An identity can have a record in several threads, each with its own leg, so a match on
  // identity isn't enough: the search goes on until a leg is found among the held conversations.
  auto live = [&](const records::Thread& thread) -> std::optional<Id16> {
    for (const records::Member& member : thread.members) {
      if (member.identity == identity && app.conversations.contains(member.leg)) return member.leg;
    }
    return std::nullopt;
  };
  for (const records::ChannelRef& channel : space.channels) {
    const records::Thread* thread = app.threads.find(channel.thread_id);
    if (thread == nullptr) continue;
    if (auto leg = live(*thread)) return leg;
  }
  // Reached when no channel of the space gives a usable leg; any other thread shared with the
  // identity will do. The result of `find` is dereferenced unchecked, so thread_order must yield
  // only ids that are in the map.
  for (const Id16& id : thread_order(app)) {
    if (auto leg = live(*app.threads.find(id))) return leg;
  }
  return std::nullopt;
}

// Member leaves the switch for the final return, so a value outside the enum also reads as
// "member", the role with the fewest rights.
std::string_view role_text(Role role) {
  switch (role) {
    case Role::Owner:
      return "owner";
    case Role::Admin:
      return "admin";
    case Role::Member:
      break;
  }
  return "member";
}

}  // namespace

// Tries the plain id first, then the derived key, and accepts a record only if both its id and its
// owner match. Say A's space S sits under S and B's under the key derived from (B, S): a lookup
// for B finds A's record at S, rejects it on the owner, and answers the derived key.
std::optional<Id16> space_key(const App& app, const Key32& owner, const Id16& space_id) {
  for (const Id16& key : {space_id, records::derived_space_key(owner, space_id)}) {
    const records::Space* space = app.spaces.find(key);
    if (space != nullptr && space->id == space_id && space->owner == owner) return key;
  }
  return std::nullopt;
}

// Repeating the call for a known space gives the key it already has, so a second card or update
// for it lands on the same record. The derived key is used only when another owner's space
// occupies the plain id.
Id16 new_space_key(const App& app, const Key32& owner, const Id16& space_id) {
  if (auto known = space_key(app, owner, space_id)) return *known;
  return app.spaces.contains(space_id) ? records::derived_space_key(owner, space_id) : space_id;
}

std::expected<const records::Space*, CoreError> find_space(const App& app,
                                                           std::string_view space_id) {
  const records::Space* space = find_space_const(app, space_id);
  if (space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  return space;
}

std::expected<SpaceThread, CoreError> find_space_thread(const App& app, std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || !thread->space_id) return fail(CoreErrorKind::NoSuchConversation);
  // The thread's `space_id` holds the local key, so it indexes the map directly; going through
  // space_key would be wrong here.
  const records::Space* space = app.spaces.find(*thread->space_id);
  if (space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  return SpaceThread{thread, space};
}

// Judges by the role stored in the record, not by comparing `owner` with this device's identity,
// so whoever creates or updates a record must set `my_role` correctly.
std::expected<void, CoreError> require_owner(const records::Space& space) {
  if (space.my_role != Role::Owner) return fail(CoreErrorKind::NotAuthorized);
  return {};
}

void forget_conversation(App& app, const Id16& leg) {
  app.conversations.erase(leg);
  delete_erased(app);
}

void remove_member(App& app, const Id16& thread_id, const Key32& identity) {
  records::Thread* thread = app.threads.edit(thread_id);
  if (thread == nullptr) return;
  // The conversation is dropped while the member record still exists, since that record is what
  // supplies its leg.
  if (const std::optional<records::Member> removed =
          member_by_identity(thread->members, identity)) {
    forget_conversation(app, removed->leg);
  }
  std::erase_if(thread->members, [&](const records::Member& m) { return m.identity == identity; });
}

std::expected<void, CoreError> remove_space_thread(App& app, const Id16& thread_id) {
  // Only the conversations depend on the thread being known. The later steps go by id alone, so a
  // call for a thread already gone still clears its invites and its entry in the account's list.
  if (const records::Thread* thread = app.threads.find(thread_id)) {
    for (const Id16& leg : legs_of(*thread)) app.conversations.erase(leg);
  }
  retire_thread_invites(app, thread_id);
  app.threads.erase(thread_id);
  // One call after both kinds of erasure, so the conversations and the thread leave the store
  // together.
  delete_erased(app);
  std::erase(app.meta.threads, id_to_hex(thread_id));
  return save_account(app);
}

std::expected<SpaceDto, CoreError> create_space(App& app, const std::string& name) {
  // Redrawn until no space uses it as a key, so the new space is kept under its own id. The
  // one-argument space_to_dto below relies on that.
  Id16 space_id = random_id16();
  while (app.spaces.contains(space_id)) space_id = random_id16();
  // The root thread comes first because the space record stores its id.
  auto root = create_space_root_thread(app, space_id, name);
  if (!root) return fail(std::move(root.error()));
  const records::Space& space = app.spaces.put(
      space_id, records::Space{space_id, name, app.own_identity(), {}, {}, Role::Owner, *root});
  // Built before register_space, which may change the App, so the reference into the map isn't
  // needed afterwards.
  SpaceDto dto = space_to_dto(space);
  if (auto registered = register_space(app, space_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return dto;
}

std::expected<Id16, CoreError> create_space_root_thread(App& app, const Id16& space_id,
                                                        const std::string& space_name) {
  const Id16 thread_id = random_id16();
  records::Thread root = new_group_thread(thread_id, space_name + " members", 1);
  root.is_space_root = true;
  root.space_id = space_id;
  root.space_name = space_name;
  // The thread must be in the map before registration, which is handed only its id.
  app.threads.put(thread_id, std::move(root));
  if (auto registered = register_thread(app, thread_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return thread_id;
}

std::expected<ConversationDto, CoreError> create_channel(App& app, std::string_view space_id,
                                                         const std::string& name) {
  auto space = find_space(app, space_id);
  if (!space) return fail(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return fail(std::move(owner.error()));
  // Dereferenced without a check: find_space succeeds only for text that decodes.
  const Id16 id = *hex_decode_16(space_id);  // the key it is kept under

  const Id16 thread_id = random_id16();
  const records::Thread& channel =
      app.threads.put(thread_id, new_channel_thread(thread_id, name, 1, id, (*space)->name));
  ConversationDto summary = thread_summary(app, channel);
  // The thread is registered before the space lists it, so a failure between the two steps never
  // leaves a stored channel entry pointing at an unregistered thread.
  if (auto registered = register_thread(app, thread_id); !registered) {
    return fail(std::move(registered.error()));
  }
  if (records::Space* edited = app.spaces.edit(id)) {
    edited->channels.push_back(records::ChannelRef{thread_id, name});
  }
  if (auto saved = save_space(app, id); !saved) return fail(std::move(saved.error()));
  return summary;
}

std::expected<void, CoreError> delete_channel(App& app, std::string_view id) {
  auto found = find_space_thread(app, id);
  if (!found) return fail(std::move(found.error()));
  if (auto owner = require_owner(*found->space); !owner) return owner;
  // Copied out because the pointers in `found` dangle once remove_space_thread erases the thread.
  const Id16 thread_id = found->thread->id;
  const Id16 space_id = *found->thread->space_id;

  const MessageBody deleted{MessageBody::ChannelDeleted{}};
  // Every send precedes the removal. With three members and a failure on the second, the first has
  // been told and nothing is removed; calling again tells the first once more.
  for (const Id16& leg : legs_of(*found->thread)) {
    if (auto sent = send_to_conversation(app, leg, deleted); !sent) return sent;
  }
  if (auto removed = remove_space_thread(app, thread_id); !removed) return removed;
  if (records::Space* space = app.spaces.edit(space_id)) {
    // Matches nothing for the root thread, which isn't in the channel list; the space is saved all
    // the same.
    std::erase_if(space->channels, [&](const records::ChannelRef& channel) {
      return channel.thread_id == thread_id;
    });
  }
  return save_space(app, space_id);
}

std::expected<void, CoreError> rename_space(App& app, std::string_view space_id,
                                            std::string_view name) {
  const std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(CoreErrorKind::MalformedData);
  auto space = find_space(app, space_id);
  if (!space) return fail(std::move(space.error()));
  if (auto owner = require_owner(**space); !owner) return owner;
  const Id16 id = *hex_decode_16(space_id);  // the key it is kept under

  records::Space& renamed = *app.spaces.edit(id);
  renamed.name = trimmed;
  // A copy, so the loop doesn't depend on the space record while save_thread works on the App.
  const std::vector<records::ChannelRef> channels = renamed.channels;
  for (const records::ChannelRef& channel : channels) {
    records::Thread* thread = app.threads.edit(channel.thread_id);
    if (thread == nullptr) continue;
    thread->space_name = trimmed;
    // The space record is written last. If the second of three channels fails here, the first two
    // threads and the space have the new name in memory, the third thread keeps the old one, and
    // the space's record isn't rewritten. Repeating the rename goes through all of them again.
    if (auto saved = save_thread(app, channel.thread_id); !saved) return saved;
  }
  return save_space(app, id);
}

std::expected<void, CoreError> rename_channel(App& app, std::string_view id,
                                              std::string_view name) {
  const std::string trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(CoreErrorKind::MalformedData);
  auto found = find_space_thread(app, id);
  if (!found) return fail(std::move(found.error()));
  if (auto owner = require_owner(*found->space); !owner) return owner;
  const Id16 thread_id = found->thread->id;
  const Id16 space_id = *found->thread->space_id;

  // find_space_thread has just shown that the thread and its space exist, so neither `edit` in
  // this function is checked for null.
  app.threads.edit(thread_id)->name = trimmed;
  if (auto saved = save_thread(app, thread_id); !saved) return saved;
  auto& channels = app.spaces.edit(space_id)->channels;
  auto channel = std::find_if(channels.begin(), channels.end(), [&](const records::ChannelRef& c) {
    return c.thread_id == thread_id;
  });
  if (channel != channels.end()) channel->name = trimmed;
  return save_space(app, space_id);
}

std::expected<std::vector<ConversationDto>, CoreError> space_channels(const App& app,
                                                                      std::string_view space_id) {
  const records::Space* space = find_space_const(app, space_id);
  if (space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  std::vector<ConversationDto> channels;
  for (const records::ChannelRef& channel : space->channels) {
    if (const records::Thread* thread = app.threads.find(channel.thread_id)) {
      channels.push_back(thread_summary(app, *thread));
    }
  }
  return channels;
}

std::expected<std::vector<MemberDto>, CoreError> space_members(const App& app,
                                                               std::string_view space_id) {
  const records::Space* space = find_space_const(app, space_id);
  if (space == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  std::vector<MemberDto> members;
  if (!space->root_thread_id) return members;
  const records::Thread* root = app.threads.find(*space->root_thread_id);
  if (root == nullptr) return members;
  for (const records::Member& member : root->members) {
    members.push_back(member_to_dto(app, app.own_identity(), member));
  }
  return members;
}

std::vector<SpaceDto> list_spaces(const App& app) {
  std::vector<SpaceDto> spaces;
  spaces.reserve(app.spaces.size());
  for (const auto& [key, space] : app.spaces) spaces.push_back(space_to_dto(key, space));
  return spaces;
}

// Right only for a space kept under its own id, as in create_space; one under a derived key needs
// the overload that takes the key.
SpaceDto space_to_dto(const records::Space& space) {
  return space_to_dto(space.id, space);
}

SpaceDto space_to_dto(const Id16& key, const records::Space& space) {
  SpaceDto dto;
  // The key, not `space.id`: two owners' spaces with the same id would otherwise be
  // indistinguishable to the page, and its next command could reach the wrong one.
  dto.id = id_to_hex(key);
  dto.name = space.name;
  dto.my_role = std::string(role_text(space.my_role));
  for (const records::ChannelRef& channel : space.channels) {
    dto.channels.push_back(ChannelDto{id_to_hex(channel.thread_id), channel.name});
  }
  dto.owner = hex_encode_32(space.owner);
  for (const Key32& admin : space.admins) dto.admins.push_back(hex_encode_32(admin));
  return dto;
}

std::expected<void, CoreError> set_space_admin(App& app, std::string_view space_id,
                                               std::string_view member, bool is_admin) {
  const std::optional<Id16> id = hex_decode_16(space_id);
  if (!id) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<Key32> key = hex_decode_32(member);
  if (!key) return fail(CoreErrorKind::MalformedData);
  const records::Space* found = app.spaces.find(*id);
  if (found == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  if (auto owner = require_owner(*found); !owner) return owner;

  records::Space& space = *app.spaces.edit(*id);
  if (is_admin) {
    if (std::find(space.admins.begin(), space.admins.end(), *key) == space.admins.end()) {
      space.admins.push_back(*key);
    }
  } else {
    std::erase(space.admins, *key);
  }
  if (auto saved = save_space(app, *id); !saved) return saved;

  // Gathered from the channel threads, in first-seen order, so someone in two channels gets one
  // update. Members found only in the root thread aren't included.
  std::vector<Key32> recipients;
  for (const records::ChannelRef& channel : space.channels) {
    const records::Thread* thread = app.threads.find(channel.thread_id);
    if (thread == nullptr) continue;
    for (const records::Member& m : thread->members) {
      if (std::find(recipients.begin(), recipients.end(), m.identity) == recipients.end()) {
        recipients.push_back(m.identity);
      }
    }
  }

  MessageBody::SpaceRoleUpdate update;
  // The record's own id goes out, not `*id`, because the local key may be a derived one that peers
  // don't know.
  update.space_id = space.id;
  update.space_name = space.name;
  update.owner = space.owner;
  update.admins = space.admins;
  for (const records::ChannelRef& channel : space.channels) {
    update.channels.push_back(ChannelEntry{channel.thread_id, channel.name});
  }
  for (const Key32& recipient : recipients) {
    // Looked up anew each round, since the previous send had mutable access to the App and the
    // earlier reference might not have outlived it.
    const records::Space* current = app.spaces.find(*id);
    if (current == nullptr) break;
    const std::optional<Id16> leg = live_leg_of(app, *current, recipient);
    // A recipient without a live leg is skipped rather than failing the call, so the others are
    // still told.
    if (!leg) continue;
    // Set per recipient, the rest of the body being shared. With A and B as members and A the sole
    // admin, A receives true and B false; a member just demoted learns it from the same false.
    update.is_admin =
        std::find(update.admins.begin(), update.admins.end(), recipient) != update.admins.end();
    if (auto sent = send_to_conversation(app, *leg, MessageBody{update}); !sent) return sent;
  }
  return {};
}

std::expected<void, CoreError> kick_member(App& app, std::string_view id, std::string_view member) {
  auto found = find_space_thread(app, id);
  if (!found) return fail(std::move(found.error()));
  if (auto owner = require_owner(*found->space); !owner) return owner;
  const std::optional<Key32> key = hex_decode_32(member);
  if (!key) return fail(CoreErrorKind::MalformedData);
  // Copied so that the steps after the sends work by id and don't rely on the pointers in `found`.
  const Id16 thread_id = found->thread->id;

  const MessageBody kick{MessageBody::Kick{*key}};
  for (const Id16& leg : legs_of(*found->thread)) {
    if (auto sent = send_to_conversation(app, leg, kick); !sent) return sent;
  }
  // Has to follow the sends: it drops the conversation over which the kicked member is told.
  remove_member(app, thread_id, *key);
  return save_thread_and_conversations(app, thread_id);
}

}  // namespace zelk::app
