// The marks of the App's record maps, and what they guarantee end to end: a change through edit
// access is written by the next poll however the write that should have carried it failed, and
// an erased record's stored copy is deleted even when its first deletion fails. Real store
// files, the store's fault injection, and a real zelk-relay on loopback for the paths that need
// several parties; every case ends with a restart that reads the store again.
#include "app/record_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core_error.h"
#include "app/devices/devices.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/leave_wipe.h"
#include "app/messaging/send_message.h"
#include "app/persistence.h"
#include "app/spaces/space_invites.h"
#include "app/spaces/spaces.h"
#include "base/random.h"
#include "store/record_codecs.h"
#include "store/store_testing.h"
#include "support/app_party.h"
#include "support/app_records.h"

namespace zelk::app {
namespace {

using store::StoreOp;
using test::Party;
using test::text_of;

constexpr std::string_view kHost = "relay.test";

records::Thread named(std::string name) {
  records::Thread thread;
  thread.name = std::move(name);
  return thread;
}

TEST(RecordMap, EditAccessMarksAndEraseOwesADeletion) {
  RecordMap<records::Thread> threads;
  const Id16 a = random_id16();
  const Id16 b = random_id16();

  threads.adopt_stored(a, named("stored"));
  EXPECT_TRUE(threads.unsaved().empty());
  ASSERT_NE(threads.find(a), nullptr);
  EXPECT_EQ(threads.find(a)->name, "stored");
  EXPECT_TRUE(threads.unsaved().empty()) << "reading marks nothing";

  EXPECT_EQ(threads.edit(b), nullptr);
  EXPECT_TRUE(threads.unsaved().empty()) << "no record, no mark";
  threads.edit(a)->name = "changed";
  EXPECT_TRUE(threads.unsaved().contains(a));
  threads.mark_saved(a);

  threads.put(b, named("new"));
  EXPECT_TRUE(threads.unsaved().contains(b));
  threads.erase(b);
  EXPECT_FALSE(threads.contains(b));
  EXPECT_FALSE(threads.unsaved().contains(b));
  EXPECT_TRUE(threads.undeleted().contains(b));
  // Put again before the deletion went through: the store must hold the new record.
  threads.put(b, named("again"));
  EXPECT_FALSE(threads.undeleted().contains(b));
  EXPECT_TRUE(threads.unsaved().contains(b));

  threads.erase(a);
  threads.mark_deleted(a);
  EXPECT_TRUE(threads.undeleted().empty());
  threads.clear();
  EXPECT_TRUE(threads.empty() && threads.unsaved().empty() && threads.undeleted().empty());
}

// ----- A registration whose write fails -----------------------------------------------------

// The four paths that make or change a thread and register it while something else is under
// way: redeeming a device-link code, and three events that poll applies.
enum class Path : std::uint8_t { RedeemDeviceLink, SelfSync, MeshLink, DeviceLink };
// Which write of register_thread fails: the account pickle, the account metadata (with the
// thread list), or the thread record after the account was written.
enum class Failure : std::uint8_t { AccountPickle, AccountMeta, ThreadRecord };

struct RegistrationCase {
  Path path;
  Failure failure;
};

std::string case_name(const ::testing::TestParamInfo<RegistrationCase>& info) {
  constexpr const char* kPaths[] = {"RedeemDeviceLink", "SelfSync", "MeshLink", "DeviceLink"};
  constexpr const char* kFailures[] = {"AccountPickle", "AccountMeta", "ThreadRecord"};
  return std::string(kPaths[static_cast<int>(info.param.path)]) + "_" +
         kFailures[static_cast<int>(info.param.failure)];
}

// What one path has set up: who registers which thread, how to make it do so, and what the
// thread must hold once it is back from the store.
struct Scenario {
  Party* victim = nullptr;
  Id16 thread;
  std::function<std::expected<void, CoreError>()> trigger;
  std::function<void(Party&)> check;
};

class FailedRegistration : public test::PartiesTest,
                           public ::testing::WithParamInterface<RegistrationCase> {
 protected:
  // Polls `party` until one poll fails, and answers that poll's error.
  static std::expected<void, CoreError> poll_until_failure(Party& party) {
    std::optional<CoreError> error;
    const bool failed = test::eventually([&] {
      auto polled = poll(party.app());
      if (!polled) error = polled.error();
      return !polled;
    });
    if (!failed) return {};
    return std::unexpected(*error);
  }

  Scenario redeem_device_link_scenario() {
    Party& laptop = party("laptop");
    Party& phone = party("phone");
    auto code = create_device_link(laptop.app(), "Phone", kHost);
    EXPECT_TRUE(code) << text_of(code.error());
    Scenario s;
    s.victim = &phone;
    s.thread = self_thread_id(laptop.app());
    s.trigger = [&phone, code = *code]() -> std::expected<void, CoreError> {
      auto redeemed = redeem_device_link(phone.app(), code, "Laptop");
      if (!redeemed) return std::unexpected(redeemed.error());
      return {};
    };
    s.check = [&laptop](Party& after) {
      EXPECT_EQ(after->meta.user_id, laptop->meta.user_id);
      EXPECT_TRUE(is_own_device(after.app(), laptop->own_identity()));
      const auto member = test::member_of(after, self_thread_id(after.app()), laptop);
      ASSERT_TRUE(member);
      EXPECT_EQ(member->nickname, "Laptop");
      EXPECT_TRUE(after->conversations.contains(member->leg));
    };
    return s;
  }

  Scenario self_sync_scenario() {
    Party& laptop = party("laptop");
    Party& phone = party("phone");
    Party& bob = party("bob");
    test::link_devices(laptop, "Phone", phone, "Laptop");
    const Id16 chat = test::connect(laptop, "Bob", bob, "Alice");
    Scenario s;
    s.victim = &phone;
    s.thread = chat;
    s.trigger = [&laptop, &phone, chat]() -> std::expected<void, CoreError> {
      auto sent = send_message(laptop.app(), id_to_hex(chat), "copied");
      if (!sent) return std::unexpected(sent.error());
      return poll_until_failure(phone);
    };
    s.check = [&bob, chat](Party& after) {
      const records::Thread& mirrored = test::thread_of(after, chat);
      EXPECT_EQ(mirrored.name, "Bob");
      ASSERT_EQ(mirrored.members.size(), 1u);
      EXPECT_EQ(mirrored.members[0].identity, bob->own_identity());
      ASSERT_FALSE(mirrored.messages.empty());
      EXPECT_EQ(mirrored.messages.back().text, "copied");
      EXPECT_EQ(mirrored.messages.back().direction, "out");
    };
    return s;
  }

  Scenario mesh_link_scenario() {
    Party& alice = party("alice");
    Party& bob = party("bob");
    Party& carol = party("carol");
    auto created = create_group(alice.app(), "club", {"Bob", "Carol"}, kHost);
    EXPECT_TRUE(created) << text_of(created.error());
    const Id16 group = *hex_decode_16(created->conversation.id);
    EXPECT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
    EXPECT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Alice"));
    test::poll_until(alice, [&] { return test::member_count(alice, group) == 2; });
    const auto [smaller, larger] = test::by_key(bob, carol);
    // The larger one only reads its roster; the smaller one offers the introduction.
    test::wait_queued(*larger, 1);
    EXPECT_TRUE(poll(larger->app()));
    test::poll_until(*smaller, [s = smaller] { return !(*s)->offered.empty(); });
    Scenario s;
    s.victim = larger;
    s.thread = group;
    s.trigger = [&alice, larger = larger]() -> std::expected<void, CoreError> {
      test::poll_until(alice, [&] { return !larger->queued().empty(); });
      return poll_until_failure(*larger);
    };
    s.check = [group, smaller = smaller](Party& after) {
      const auto member = test::member_of(after, group, *smaller);
      ASSERT_TRUE(member);
      EXPECT_TRUE(after->conversations.contains(member->leg));
      EXPECT_EQ(test::member_count(after, group), 2u);
    };
    return s;
  }

  Scenario device_link_scenario() {
    Party& laptop = party("laptop");
    Party& desktop = party("desktop");
    Party& bob = party("bob");
    test::link_devices(laptop, "Desktop", desktop, "Laptop");
    // Redeeming Bob's invite tells Bob about the desktop; Bob invites it through the laptop.
    const Id16 chat = test::connect(bob, "Alice", laptop, "Bob");
    test::poll_until(bob, [&] { return !bob->offered.empty(); });
    Scenario s;
    s.victim = &desktop;
    s.thread = chat;
    s.trigger = [&laptop, &desktop]() -> std::expected<void, CoreError> {
      test::poll_until(laptop, [&] { return !desktop.queued().empty(); });
      return poll_until_failure(desktop);
    };
    s.check = [&bob, chat](Party& after) {
      const auto member = test::member_of(after, chat, bob);
      ASSERT_TRUE(member);
      EXPECT_EQ(member->nickname, "Bob");
      EXPECT_TRUE(after->conversations.contains(member->leg));
    };
    return s;
  }

  Scenario scenario(Path path) {
    switch (path) {
      case Path::RedeemDeviceLink:
        return redeem_device_link_scenario();
      case Path::SelfSync:
        return self_sync_scenario();
      case Path::MeshLink:
        return mesh_link_scenario();
      case Path::DeviceLink:
        break;
    }
    return device_link_scenario();
  }
};

TEST_P(FailedRegistration, ThePollAfterItWritesTheThread) {
  const RegistrationCase c = GetParam();
  Scenario s = scenario(c.path);
  ASSERT_FALSE(HasFailure());
  Party& victim = *s.victim;

  auto faults = store::inject_faults(victim->store);
  switch (c.failure) {
    case Failure::AccountPickle:
      faults->fail_on(StoreOp::Put, std::string(store::kAccountPrefix))
          .id(std::string(store::kAccountSelfId))
          .times(1);
      break;
    case Failure::AccountMeta:
      faults->fail_on(StoreOp::Put, std::string(store::kAccountPrefix))
          .id(std::string(store::kAccountMetaId))
          .times(1);
      break;
    case Failure::ThreadRecord:
      faults->fail_on(StoreOp::Put, std::string(store::kThreadsPrefix))
          .id(id_to_hex(s.thread))
          .times(1);
      break;
  }

  auto failed = s.trigger();
  ASSERT_FALSE(failed) << "the injected failure was never reached";
  EXPECT_EQ(failed.error(), CoreError(store::StoreError::backend("injected failure")));
  EXPECT_EQ(faults->failures(), 1u);
  EXPECT_TRUE(victim->threads.contains(s.thread));
  EXPECT_TRUE(victim->threads.unsaved().contains(s.thread));

  // The next poll writes what the registration left unwritten, a later save of the account
  // writes the list that names it, and the thread comes back from the store.
  auto next = poll(victim.app());
  ASSERT_TRUE(next) << text_of(next.error());
  EXPECT_FALSE(victim->threads.unsaved().contains(s.thread));
  ASSERT_TRUE(set_nickname(victim.app(), "later"));
  victim.restart();
  ASSERT_TRUE(victim->threads.contains(s.thread));
  EXPECT_EQ(
      std::count(victim->meta.threads.begin(), victim->meta.threads.end(), id_to_hex(s.thread)), 1);
  s.check(victim);
}

constexpr RegistrationCase kRegistrationCases[] = {
    {Path::RedeemDeviceLink, Failure::AccountPickle},
    {Path::RedeemDeviceLink, Failure::AccountMeta},
    {Path::RedeemDeviceLink, Failure::ThreadRecord},
    {Path::SelfSync, Failure::AccountPickle},
    {Path::SelfSync, Failure::AccountMeta},
    {Path::SelfSync, Failure::ThreadRecord},
    {Path::MeshLink, Failure::AccountPickle},
    {Path::MeshLink, Failure::AccountMeta},
    {Path::MeshLink, Failure::ThreadRecord},
    {Path::DeviceLink, Failure::AccountPickle},
    {Path::DeviceLink, Failure::AccountMeta},
    {Path::DeviceLink, Failure::ThreadRecord},
};
INSTANTIATE_TEST_SUITE_P(PathAndWrite, FailedRegistration, ::testing::ValuesIn(kRegistrationCases),
                         case_name);

// ----- A deletion that fails ----------------------------------------------------------------

// The operations that erase records: leaving a thread, unlinking a device, a peer who left (in
// poll), kicking a space member, and deleting a space thread.
enum class Erasure : std::uint8_t { Leave, Unlink, PeerLeft, Kick, DeleteChannel };

std::string erasure_name(const ::testing::TestParamInfo<Erasure>& info) {
  constexpr const char* kNames[] = {"Leave", "Unlink", "PeerLeft", "Kick", "DeleteChannel"};
  return kNames[static_cast<int>(info.param)];
}

// A stored record by prefix and id.
struct Stored {
  std::string_view prefix;
  Id16 id;
};

bool in_store(app::App& app, const Stored& record) {
  return test::stored(app, record.prefix, id_to_hex(record.id));
}

// What one operation erases, and how to make it do so.
struct Erasing {
  Party* victim = nullptr;
  std::vector<Stored> erased;
  std::function<void()> run;
};

class FailedDeletion : public test::PartiesTest, public ::testing::WithParamInterface<Erasure> {
 protected:
  // `member` joins the owner's new space "Guild"; answers the space's root thread and the
  // owner's leg to the member.
  std::pair<Id16, Id16> space_with_member(Party& owner, Party& member) {
    auto space = create_space(owner.app(), "Guild");
    EXPECT_TRUE(space) << text_of(space.error());
    auto link = invite_to_space(owner.app(), space->id, "Member", kHost);
    EXPECT_TRUE(link) << text_of(link.error());
    EXPECT_TRUE(redeem_space_invite(member.app(), *link, space->id, "Guild", "Owner"));
    const Id16 root = *test::space_of(owner, *hex_decode_16(space->id)).root_thread_id;
    test::poll_until(owner, [&] { return test::member_of(owner, root, member).has_value(); });
    return {root, test::member_of(owner, root, member)->leg};
  }

  Erasing erasing(Erasure erasure) {
    Party& a = party("a");
    Party& b = party("b");
    Erasing e;
    e.victim = &a;
    switch (erasure) {
      case Erasure::Leave: {
        const Id16 chat = test::connect(a, "B", b, "A");
        e.erased = {{store::kConversationsPrefix, chat}, {store::kThreadsPrefix, chat}};
        e.run = [&a, chat] { ASSERT_TRUE(leave_conversation(a.app(), id_to_hex(chat))); };
        break;
      }
      case Erasure::Unlink: {
        test::link_devices(a, "B", b, "A");
        const Id16 leg = test::member_of(a, self_thread_id(a.app()), b)->leg;
        e.erased = {{store::kConversationsPrefix, leg}};
        e.run = [&a, &b] { ASSERT_TRUE(unlink_device(a.app(), b.key_hex())); };
        break;
      }
      case Erasure::PeerLeft: {
        const Id16 chat = test::connect(a, "B", b, "A");
        e.erased = {{store::kConversationsPrefix, chat}};
        e.run = [&a, &b, chat] {
          ASSERT_TRUE(leave_conversation(b.app(), id_to_hex(chat)));
          test::poll_until(a, [&] { return test::member_count(a, chat) == 0; });
        };
        break;
      }
      case Erasure::Kick: {
        const auto [root, leg] = space_with_member(a, b);
        e.erased = {{store::kConversationsPrefix, leg}};
        e.run = [&a, &b, root = root] {
          ASSERT_TRUE(kick_member(a.app(), id_to_hex(root), b.key_hex()));
        };
        break;
      }
      case Erasure::DeleteChannel: {
        const auto [root, leg] = space_with_member(a, b);
        e.erased = {{store::kConversationsPrefix, leg}, {store::kThreadsPrefix, root}};
        e.run = [&a, root = root] { ASSERT_TRUE(delete_channel(a.app(), id_to_hex(root))); };
        break;
      }
    }
    return e;
  }
};

TEST_P(FailedDeletion, IsRetriedByTheNextWrites) {
  Erasing e = erasing(GetParam());
  ASSERT_FALSE(HasFailure());
  Party& victim = *e.victim;
  for (const Stored& record : e.erased) ASSERT_TRUE(in_store(victim, record));

  // Every deletion fails for a while; the operation itself does not.
  auto faults = store::inject_faults(victim->store);
  faults->fail_on(StoreOp::Delete, std::string(store::kConversationsPrefix));
  faults->fail_on(StoreOp::Delete, std::string(store::kThreadsPrefix));
  ASSERT_NO_FATAL_FAILURE(e.run());
  EXPECT_GE(faults->failures(), e.erased.size());
  for (const Stored& record : e.erased) {
    SCOPED_TRACE(std::string(record.prefix));
    EXPECT_TRUE(in_store(victim, record)) << "the failed deletion left it";
    const auto& owed = record.prefix == store::kThreadsPrefix ? victim->threads.undeleted()
                                                              : victim->conversations.undeleted();
    EXPECT_TRUE(owed.contains(record.id));
  }
  // Still failing: a poll tries again, keeps them owed, and is no failure itself.
  ASSERT_TRUE(poll(victim.app()));
  for (const Stored& record : e.erased) EXPECT_TRUE(in_store(victim, record));

  faults->clear();
  ASSERT_TRUE(poll(victim.app()));
  EXPECT_TRUE(victim->threads.undeleted().empty());
  EXPECT_TRUE(victim->conversations.undeleted().empty());
  victim.restart();
  for (const Stored& record : e.erased) {
    SCOPED_TRACE(std::string(record.prefix));
    EXPECT_FALSE(in_store(victim, record));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryErasure, FailedDeletion,
                         ::testing::Values(Erasure::Leave, Erasure::Unlink, Erasure::PeerLeft,
                                           Erasure::Kick, Erasure::DeleteChannel),
                         erasure_name);

}  // namespace
}  // namespace zelk::app
