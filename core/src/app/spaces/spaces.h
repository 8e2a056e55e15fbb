// Spaces: named channels under one owner, the space's root thread of members, admins, and the
// rule that only the owner changes a space on its own device (Admin and Member are refused with
// NotAuthorized; the admin role counts only on the receiving side, space_events.h). Also the
// lookups and the thread removal that the invitation operations and the received space bodies
// share. Called by the commands under the App lock; relay requests block the caller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"
#include "base/ids.h"
#include "records/space.h"
#include "records/thread.h"

namespace zelk::app {

// A space is its owner's: its identity is the pair (owner, space id), since a space id is no
// secret (every member knows it) and anyone may hand this device a card or role update naming
// it. Two owners' spaces with one id are two spaces here, and neither can change or shut out
// the other. The App's `spaces` map, the store and the `space_id` of the space's threads hold
// a local key: the space id itself for the first space with that id, a key derived from the
// owner and the id for any later one (records::derived_space_key). Peers and the space record
// still see only the space id.
// The key under which this device keeps the space `space_id` of `owner`; none when unknown.
[[nodiscard]] std::optional<Id16> space_key(const App& app, const Key32& owner,
                                            const Id16& space_id);
// The key a new space of `owner` with `space_id` takes: the id while it is free.
[[nodiscard]] Id16 new_space_key(const App& app, const Key32& owner, const Id16& space_id);

// A new space with the own key as owner, role Owner and a new root thread; registers both.
// `name` is kept unchanged (not trimmed, empty allowed). A failed root registration is returned
// with no space made; a failed space registration with the space kept in memory.
[[nodiscard]] std::expected<SpaceDto, CoreError> create_space(App& app, const std::string& name);

// The root thread of a space: a group "{space name} members" with max_seats 1 that carries the
// space's id and name, put into `threads` (replacing a thread of that id) and registered.
// Returns its new random id, or the registration's error (the thread then stays in memory).
[[nodiscard]] std::expected<Id16, CoreError> create_space_root_thread(
    App& app, const Id16& space_id, const std::string& space_name);

// A new channel thread (name unchanged, max_seats 1) registered and appended to the space's
// channel list; answers its summary. Nothing is sent: members learn it with the next role
// update or invitation. NoSuchConversation for a bad or unknown space id, NotAuthorized unless
// Owner; a failed registration leaves the thread in memory without a ChannelRef.
[[nodiscard]] std::expected<ConversationDto, CoreError> create_channel(App& app,
                                                                       std::string_view space_id,
                                                                       const std::string& name);

// Tells every member of the channel (member order) that it is deleted, then drops the members'
// conversations, the invites still open for it, the thread and their records, unlists it and
// removes it from the space's channel list. NoSuchConversation when `id` names no thread of a
// known space, NotAuthorized unless Owner; a failed send ends the call with nothing removed
// (earlier members have been told). Also accepts the root thread, whose id the space keeps.
[[nodiscard]] std::expected<void, CoreError> delete_channel(App& app, std::string_view id);

// Renames the space to the trimmed name and gives its channel threads the new space name; the
// root thread and the ChannelRef names stay, and nothing is sent. MalformedData for a name that
// is empty after trimming (checked first), then NoSuchConversation, then NotAuthorized. The
// first failed write is returned; changes before it stay.
[[nodiscard]] std::expected<void, CoreError> rename_space(App& app, std::string_view space_id,
                                                          std::string_view name);

// Renames a channel thread and its first ChannelRef to the trimmed name; nothing is sent.
// MalformedData for an empty trimmed name (checked first); NoSuchConversation for a thread that
// is unknown or of no known space; NotAuthorized unless Owner.
[[nodiscard]] std::expected<void, CoreError> rename_channel(App& app, std::string_view id,
                                                            std::string_view name);

// Summaries of the space's channels in channel order, leaving out those whose thread is gone.
// NoSuchConversation for a bad or unknown space id. No role check.
[[nodiscard]] std::expected<std::vector<ConversationDto>, CoreError> space_channels(
    const App& app, std::string_view space_id);

// The members of the space's root thread as the page shows them; empty when the space has no
// root thread or it is gone. NoSuchConversation for a bad or unknown space id. No role check.
[[nodiscard]] std::expected<std::vector<MemberDto>, CoreError> space_members(
    const App& app, std::string_view space_id);

// Every space, in the map's (unspecified) order. Never fails.
[[nodiscard]] std::vector<SpaceDto> list_spaces(const App& app);

// The page addresses a space by the key this device keeps it under (`id` of the DTO).
[[nodiscard]] SpaceDto space_to_dto(const Id16& key, const records::Space& space);
[[nodiscard]] SpaceDto space_to_dto(const records::Space& space);

// Adds the key to the admins (once) or removes every occurrence of it, writes the space, then
// sends each distinct member of the space's channel threads one role update with the new lists.
// The key need not be a member. Checks in this order: a bad space id NoSuchConversation, a
// member that is not 64 hex digits MalformedData, an unknown space NoSuchConversation, then
// NotAuthorized unless Owner. A failed write is returned with the new list kept in memory; the
// first failed send with the list stored and the later recipients untold.
[[nodiscard]] std::expected<void, CoreError> set_space_admin(App& app, std::string_view space_id,
                                                             std::string_view member,
                                                             bool is_admin);

// Removes a member from a channel or root thread of a space the user owns: a kick body goes to
// every member of the thread (the kicked one included, member order), then the member's
// conversation and record go and the member leaves the thread, whose records are rewritten also
// when the key named nobody. NoSuchConversation as for delete_channel, then NotAuthorized, then
// MalformedData for a member that is not 64 hex digits; a failed send ends the call with nothing
// removed.
[[nodiscard]] std::expected<void, CoreError> kick_member(App& app, std::string_view id,
                                                         std::string_view member);

// Lookups shared by the space operations, for reading: a change goes through the maps' edit
// access. Each gives NoSuchConversation when the text is not 32 hex digits or names nothing.
// The pointers stay valid until the entry is erased.
[[nodiscard]] std::expected<const records::Space*, CoreError> find_space(const App& app,
                                                                         std::string_view space_id);
struct SpaceThread {
  const records::Thread* thread;
  const records::Space* space;
};
// A thread that carries a space id of a known space.
[[nodiscard]] std::expected<SpaceThread, CoreError> find_space_thread(const App& app,
                                                                      std::string_view id);
// NotAuthorized unless the local role is Owner.
[[nodiscard]] std::expected<void, CoreError> require_owner(const records::Space& space);

// Drops one pairwise conversation from memory and from the store (a failed deletion is retried
// by the next write). Members whose leg it is keep the leg.
void forget_conversation(App& app, const Id16& leg);

// Takes every member with `identity` out of the thread, and the conversation of the first one
// with it (forget_conversation). Nothing for an unknown thread. Writes nothing itself: the
// thread is marked unsaved.
void remove_member(App& app, const Id16& thread_id, const Key32& identity);

// Drops a space thread from this device: its members' conversations and their records, the
// invites still open for it (pending entries, tickets, bootstrap blobs), the thread and its
// record, and its entry in the account's thread list; then saves the account. Failed deletions
// are retried by the next write; only the account save's error is returned. The space's channel
// list is left to the caller.
[[nodiscard]] std::expected<void, CoreError> remove_space_thread(App& app, const Id16& thread_id);

}  // namespace zelk::app
