#include "app/members.h"

#include "app/persistence.h"
#include "base/clock.h"

namespace zelk::app {

std::expected<ProfileDto, CoreError> create_identity(App& app, const std::string& nickname) {
  app.meta.nickname = nickname;
  app.meta.ready = true;
  if (auto saved = save_account(app); !saved) return std::unexpected(saved.error());
  return ProfileDto{true, nickname};
}

std::expected<ProfileDto, CoreError> set_nickname(App& app, const std::string& nickname) {
  app.meta.nickname = nickname;
  if (auto saved = save_account(app); !saved) return std::unexpected(saved.error());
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
  for (auto& m : members) {
    if (m.identity != member.identity) continue;
    // The epoch counts re-keys of the pairwise session on the leg; a member re-added on a new
    // leg must use the new session's epoch or every envelope between them is dropped.
    if (m.leg != member.leg) m.epoch = member.epoch;
    m.leg = member.leg;
    return;
  }
  if (members.size() < limit) members.push_back(std::move(member));
}

std::uint32_t seat_limit(std::uint32_t max_seats) {
  return max_seats == 0 ? 0 : max_seats - 1;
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
  return base_thread(id, std::move(name), false, 2);
}

records::Thread new_group_thread(const Id16& id, std::string name, std::uint32_t max_seats) {
  return base_thread(id, std::move(name), true, max_seats);
}

records::Thread new_channel_thread(const Id16& id, std::string name, std::uint32_t max_seats,
                                   const Id16& space_id, std::string space_name) {
  records::Thread t = base_thread(id, std::move(name), true, max_seats);
  t.space_id = space_id;
  t.space_name = std::move(space_name);
  return t;
}

}  // namespace zelk::app
