/*
 * Keeps the in-memory account and thread records consistent, and saves only when the nickname
 * changes; the other functions leave writing to their callers. Two rules tie the functions
 * together. A leg is resolved to one member by collecting the threads that hold it and, when there
 * are several, letting the stable thread order decide. The optional list of expected introductions
 * carries meaning by its mere presence: the group constructor creates it empty, settling removes
 * entries but keeps the list, and adoption fills it only where it is absent.
 */
#include "app/members.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "app/persistence.h"
#include "base/clock.h"
#include "base/name_folding.h"

namespace zelk::app {

std::expected<ProfileDto, CoreError> create_identity(App& app, const std::string& nickname) {
  app.meta.nickname = nickname;
  app.meta.ready = true;
  if (auto saved = save_account(app); !saved) return fail(std::move(saved.error()));
  return ProfileDto{true, nickname};
}

std::expected<ProfileDto, CoreError> set_nickname(App& app, const std::string& nickname) {
  app.meta.nickname = nickname;
  if (auto saved = save_account(app); !saved) return fail(std::move(saved.error()));
  return ProfileDto{app.meta.ready, nickname};
}

std::optional<records::Member> member_by_identity(std::span<const records::Member> members,
                                                  const Key32& identity) {
  for (const auto& m : members)
    if (m.identity == identity) return m;
  return std::nullopt;
}

bool find_member(std::span<const records::Member> members, const Key32& identity) {
  return member_by_identity(members, identity).has_value();
}

void roster_upsert(std::vector<records::Member>& members, records::Member member,
                   std::uint32_t limit) {
  // A known identity is updated even when the list is already full; the limit only stops new
  // members from being appended.
  for (auto& m : members) {
    if (m.identity != member.identity) continue;
    // The epoch counts re-keys of the pairwise session on the leg; a member re-added on a new
    // leg must use the new session's epoch or every envelope between them is dropped.
    if (m.leg != member.leg) m.epoch = member.epoch;
    // Must stay after the comparison above: assigned first, the legs would always match and the
    // old session's epoch would survive.
    m.leg = member.leg;
    return;
  }
  if (members.size() < limit) members.push_back(std::move(member));
}

std::string distinct_nickname(std::span<const records::Member> members, const std::string& wanted,
                              const Key32& identity) {
  // Compared under skeletons, so that a name which only looks like another member's (a space
  // more, an invisible character, a letter of another script) counts as that member's.
  std::unordered_set<std::string> shown;
  for (const records::Member& m : members) {
    // The member's own present name is left out, so asking again for the same name does not push
    // it to "(2)".
    if (m.identity != identity) shown.insert(name_skeleton(m.nickname));
  }
  const std::string cleaned = clean_peer_name(wanted);
  if (!shown.contains(name_skeleton(cleaned))) return cleaned;
  // At most one candidate per other member is taken, so this ends within members.size() + 2.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = cleaned + " (" + std::to_string(n) + ")";
    // Candidates are compared by skeleton too. With others shown as "Ann" and "Ann (2)", a wanted
    // "Ann" becomes "Ann (3)".
    if (!shown.contains(name_skeleton(candidate))) return candidate;
  }
}

void settle_expected(records::Thread& thread, const Key32& identity) {
  if (!thread.expected) return;
  std::erase_if(*thread.expected,
                [&](const records::ExpectedMember& e) { return e.identity == identity; });
}

std::uint32_t seat_limit(std::uint32_t max_seats) {
  // Zero is handled apart because the unsigned subtraction would wrap to the largest value and
  // lift the limit.
  return max_seats == 0 ? 0 : max_seats - 1;
}

std::uint32_t peer_seat_limit(std::uint32_t max_seats) {
  // The cap comes before the own seat is taken off: 200 seats become 64, so 63 members.
  return seat_limit(std::min(max_seats, kLargestGroup));
}

void adopt_stored_group(records::Thread& thread) {
  if (!thread.is_group || thread.space_id || thread.expected) return;
  // From here on the list exists, so a second call returns at the check above and grants nothing
  // more.
  thread.expected.emplace();
  const std::size_t limit = peer_seat_limit(thread.max_seats);
  // The comparison keeps the unsigned difference from wrapping when the thread already holds more
  // members than the peer limit. With 10 seats and 4 members, 5 are free and 5 entries are added;
  // with 100 seats and 3 members, 60 are free but only 8 are added.
  const std::size_t free = limit > thread.members.size() ? limit - thread.members.size() : 0;
  for (std::size_t i = 0; i < std::min(free, kAnyIntroductions); ++i) {
    thread.expected->push_back(records::ExpectedMember{Key32{}, Key32{}});
  }
}

bool is_any_introduction(const records::ExpectedMember& expected) {
  return expected.identity.is_zero() && expected.introducer.is_zero();
}

std::vector<Id16> thread_order(const App& app) {
  std::vector<Id16> order;
  order.reserve(app.threads.size());
  std::unordered_set<Id16> placed;
  for (const std::string& listed : app.meta.threads) {
    const std::optional<Id16> id = hex_decode_16(listed);
    // A list that names an id twice keeps its first place.
    if (id && app.threads.contains(*id) && placed.insert(*id).second) order.push_back(*id);
  }
  // Only the part after this position is sorted, so the account's own order survives. A list of C,
  // A with threads A to D gives C, A, B, D.
  const auto listed_end = static_cast<std::ptrdiff_t>(order.size());
  for (const auto& [id, thread] : app.threads) {
    if (!placed.contains(id)) order.push_back(id);
  }
  std::sort(order.begin() + listed_end, order.end(),
            [](const Id16& a, const Id16& b) { return a.bytes < b.bytes; });
  return order;
}

std::optional<LegOwner> leg_owner(const App& app, const Id16& leg) {
  // Usually one thread has the leg; the order is worked out only when several do.
  std::vector<Id16> holders;
  for (const auto& [id, thread] : app.threads) {
    for (const records::Member& member : thread.members) {
      if (member.leg == leg) {
        holders.push_back(id);
        // One entry per thread is enough, so more than one holder means that several threads share
        // the leg.
        break;
      }
    }
  }
  if (holders.empty()) return std::nullopt;
  Id16 chosen = holders.front();
  if (holders.size() > 1) {
    for (const Id16& id : thread_order(app)) {
      if (std::find(holders.begin(), holders.end(), id) != holders.end()) {
        chosen = id;
        break;
      }
    }
  }
  const records::Thread* thread = app.threads.find(chosen);
  for (const records::Member& member : thread->members) {
    if (member.leg == leg) return LegOwner{chosen, member};
  }
  return std::nullopt;
}

bool append_message(App& app, const Id16& thread_id, records::MessageDto message, Unread unread) {
  records::Thread* thread = app.threads.edit(thread_id);
  if (thread == nullptr) return false;
  // Copied before the message is moved into the list, since its text can't be relied on
  // afterwards.
  thread->last_preview = message.text;
  thread->messages.push_back(std::move(message));
  if (unread == Unread::Counted) thread->unread += 1;
  return true;
}

bool shows_received(const records::Thread& thread, const records::MessageDto& message,
                    Copies among) {
  if (message.direction != "in") return false;
  return std::any_of(thread.messages.begin(), thread.messages.end(),
                     [&](const records::MessageDto& held) {
                       // Under Mirrored, a held message with a nonzero counter never matches, even
                       // if its text, time stamp, kind and sender are the same.
                       return held.direction == "in" && (among == Copies::Any || held.n == 0) &&
                              held.ts == message.ts && held.text == message.text &&
                              held.kind == message.kind && held.sender == message.sender;
                     });
}

namespace {

records::Thread base_thread(const Id16& id, std::string name, bool is_group,
                            std::uint32_t max_seats) {
  records::Thread t;
  t.id = id;
  t.name = std::move(name);
  t.is_group = is_group;
  t.max_seats = max_seats;
  t.created_at = now_ms();
  return t;
}

}  // namespace

records::Thread new_direct_thread(const Id16& id, std::string name) {
  // Two seats leave room for exactly one member besides the own device.
  return base_thread(id, std::move(name), false, 2);
}

records::Thread new_group_thread(const Id16& id, std::string name, std::uint32_t max_seats) {
  records::Thread t = base_thread(id, std::move(name), true, max_seats);
  // Present but empty: without it adopt_stored_group would take a new group for an old record and
  // give it open introductions.
  t.expected.emplace();
  return t;
}

records::Thread new_channel_thread(const Id16& id, std::string name, std::uint32_t max_seats,
                                   const Id16& space_id, std::string space_name) {
  records::Thread t = base_thread(id, std::move(name), true, max_seats);
  // A channel gets no expected list; its space id is what makes adopt_stored_group pass it by.
  t.space_id = space_id;
  t.space_name = std::move(space_name);
  return t;
}

}  // namespace zelk::app
