// Helpers on threads and their member lists: the one rule for which thread and member a leg
// belongs to, appending a message, the three thread constructors, and setting up the identity
// and nickname. Called by the engine operations under the App lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"
#include "records/thread.h"

namespace zelk::app {

// Sets the nickname (unchanged, empty allowed) and the ready flag, then saves the account. A
// failed save is returned; the changes stay in memory for the next save.
[[nodiscard]] std::expected<ProfileDto, CoreError> create_identity(App& app,
                                                                   const std::string& nickname);
// The same without touching the ready flag.
[[nodiscard]] std::expected<ProfileDto, CoreError> set_nickname(App& app,
                                                                const std::string& nickname);

// A copy of the first member with that identity, or none.
[[nodiscard]] std::optional<records::Member> member_by_identity(
    std::span<const records::Member> members, const Key32& identity);
[[nodiscard]] bool find_member(std::span<const records::Member> members, const Key32& identity);

// A known identity gets the new member's leg (and with a new leg its epoch, which belongs to
// the pairwise session on that leg); its nickname and verified flag stay. An unknown identity
// is appended while the list holds fewer than `limit` members, else dropped.
void roster_upsert(std::vector<records::Member>& members, records::Member member,
                   std::uint32_t limit);
// The name a member on `identity` gets in `members` when a peer chose `wanted`: `wanted`
// cleaned (clean_peer_name) unless another member already shows under a name that looks like
// it (the same name_skeleton), else the first free of "cleaned (2)", "cleaned (3)", ... A peer
// must not be able to make someone look like another member. Names the user typed are not
// passed through here.
[[nodiscard]] std::string distinct_nickname(std::span<const records::Member> members,
                                            const std::string& wanted, const Key32& identity);

// Forgets the thread's expected introductions of `identity` (it is a member now). The list
// stays, empty, so that the record shows it was written with one.
void settle_expected(records::Thread& thread, const Key32& identity);

// max_seats counts the own device, so a thread takes at most max_seats - 1 members (never
// below zero).
[[nodiscard]] std::uint32_t seat_limit(std::uint32_t max_seats);

// The largest group a peer can make this device hold: the seat count of a group link, of a
// mirrored thread, and what rosters may seat, the user included. It is the self thread's size;
// a group the user makes can be larger, but what peers claim never counts past it.
inline constexpr std::uint32_t kLargestGroup = 64;
// The seat limit of what peers cause in the thread: seat_limit with max_seats capped.
[[nodiscard]] std::uint32_t peer_seat_limit(std::uint32_t max_seats);

// A stored group written before expected introductions were kept (its record has none, not
// even an empty list): an introduction under way then, recorded nowhere, must still complete.
// Such a thread gets one open introduction that any current member may relay for each seat it
// had free at the update, up to kAnyIntroductions; a group made or written since always has its
// list (empty when nothing is expected).
inline constexpr std::size_t kAnyIntroductions = 8;
void adopt_stored_group(records::Thread& thread);
// The identity of the open introductions adopt_stored_group gives (all zero: no key is).
[[nodiscard]] bool is_any_introduction(const records::ExpectedMember& expected);

// The order in which the engine picks among several threads that qualify: the threads in the
// order of the account's thread list, then the threads not listed (yet) by ascending id. Stable
// between runs, unlike the order of the App's hash maps.
[[nodiscard]] std::vector<Id16> thread_order(const App& app);

// The member on whose leg a pairwise conversation runs, and the thread that lists it.
struct LegOwner {
  Id16 thread_id;
  records::Member member;  // a copy, as the thread held it when asked
};

// Of the threads with a member on `leg`, the first in thread_order, and in it the first member
// on that leg. None when no member has the leg.
[[nodiscard]] std::optional<LegOwner> leg_owner(const App& app, const Id16& leg);

// Whether an appended message counts as unread.
enum class Unread : std::uint8_t { Unchanged, Counted };

// Appends `message` to the thread, makes its text the thread's preview, adds one to unread when
// counted, and so marks the thread unsaved. False, changing nothing, when there is no thread of
// that id.
bool append_message(App& app, const Id16& thread_id, records::MessageDto message, Unread unread);

// Which messages of a thread can be another copy of a received one.
enum class Copies : std::uint8_t {
  Any,       // every incoming message
  Mirrored,  // only copies that another device of the user mirrored here (their counter is 0)
};

// Whether the thread already shows `message` as received: an incoming message among `among`
// with the same time stamp, text, kind and sender. A contact who reaches several devices of the
// user sends the message to each of them, and each device also mirrors what it received to the
// others; the time stamp that the sender put into the body, the text and the sender are what
// all the copies share (the counters differ from device to device). False for an outgoing
// message.
[[nodiscard]] bool shows_received(const records::Thread& thread, const records::MessageDto& message,
                                  Copies among);

[[nodiscard]] records::Thread new_direct_thread(const Id16& id, std::string name);
[[nodiscard]] records::Thread new_group_thread(const Id16& id, std::string name,
                                               std::uint32_t max_seats);
[[nodiscard]] records::Thread new_channel_thread(const Id16& id, std::string name,
                                                 std::uint32_t max_seats, const Id16& space_id,
                                                 std::string space_name);

}  // namespace zelk::app
