/*
 * Checks the app's basic record handling, partly on plain member lists and thread records and
 * partly on an App loaded from a real store file. The App tests mostly put threads straight into
 * app.threads, call one function, and then read its result and the App's state in memory. The
 * identity test instead closes the App and loads it again, to see what reached the store. Faults
 * injected into the store show what a failed write returns and what stays in memory after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/members.h"
#include "app/persistence.h"
#include "app/views.h"
#include "base/name_folding.h"
#include "base/random.h"
#include "store/store_testing.h"
#include "support/app_records.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

// A fresh App on a real store file; the relay client points at a port nothing listens on and
// is never asked anything here.
struct Fixture {
  // Declared before app because members are destroyed in reverse order: the App goes first, and
  // with it the store it was given, and only then the directory holding the store's file.
  test::TempDir dir;
  std::optional<App> app;
  Fixture() {
    auto store = store::store_open(dir / "zelk.db", store::DbKey::random());
    EXPECT_TRUE(store);
    auto relay = transport::relay_transport_new("http://127.0.0.1:9", std::string(64, 'a'));
    EXPECT_TRUE(relay);
    auto loaded = load_app_state(std::move(*store), std::move(*relay), "");
    EXPECT_TRUE(loaded);
    app.emplace(std::move(*loaded));
  }
};

// Fills the whole identity with one byte, so two calls with the same key give the same identity.
// The leg is random on each call, which makes a second member(1, ...) look like a known person who
// arrives on a new leg.
records::Member member(std::uint8_t key, std::string name) {
  records::Member m;
  m.identity.bytes.fill(key);
  m.nickname = std::move(name);
  m.leg = random_id16();
  return m;
}

TEST(RosterUpsert, Cases) {
  auto a = member(1, "a");
  auto b = member(2, "b");
  {
    SCOPED_TRACE("known identity in a full list takes the new leg and epoch, keeps the rest");
    std::vector<records::Member> list{a, b};
    records::Member again = member(1, "renamed");
    again.epoch = 7;
    again.verified = true;
    // The last argument is the limit on the list's size. Two entries already reach it, yet the
    // update goes through, since replacing an entry adds none. Of the incoming record only leg and
    // epoch 7 are taken: the name stays "a" and verified stays false.
    roster_upsert(list, again, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].leg, again.leg);
    EXPECT_EQ(list[0].epoch, 7u);
    EXPECT_EQ(list[0].nickname, "a");
    EXPECT_FALSE(list[0].verified);
  }
  {
    SCOPED_TRACE("the same leg keeps the stored epoch");
    std::vector<records::Member> list{a};
    list[0].epoch = 3;
    records::Member same = a;
    // An epoch of 0 on an unchanged leg must not set the stored 3 back.
    same.epoch = 0;
    roster_upsert(list, same, 1);
    EXPECT_EQ(list[0].epoch, 3u);
  }
  {
    SCOPED_TRACE("limits");
    std::vector<records::Member> list;
    // With limit 0 nothing is added. With limit 1 the first member goes in and the second is
    // dropped silently, leaving the list as it was.
    roster_upsert(list, a, 0);
    EXPECT_TRUE(list.empty());
    roster_upsert(list, a, 1);
    roster_upsert(list, b, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identity, a.identity);
  }
  // One seat is kept back from the total, so 64 seats leave 63. Zero seats give 0 instead of
  // wrapping round to a huge unsigned number.
  EXPECT_EQ(seat_limit(0), 0u);
  EXPECT_EQ(seat_limit(1), 0u);
  EXPECT_EQ(seat_limit(64), 63u);
  std::vector<records::Member> list{a, b};
  EXPECT_EQ(member_by_identity(list, b.identity), b);
  Key32 other;
  other.bytes.fill(9);
  EXPECT_FALSE(member_by_identity(list, other));
  EXPECT_FALSE(find_member(list, other));
  EXPECT_TRUE(find_member(list, a.identity));
}

TEST(DistinctNickname, APeersNameThatLooksTakenIsNumbered) {
  // Carol and a member the user named "Dave (2)" are in the thread; the newcomer is key 9.
  const std::vector<records::Member> list{member(1, "Carol"), member(2, "Dave (2)")};
  Key32 newcomer;
  newcomer.bytes.fill(9);
  struct Case {
    const char* why;
    std::string wanted;
    std::string shown;
    bool needs_confusables;
  };
  // Names are compared in a folded form, but the shown name keeps its own letters after cleaning:
  // the Cyrillic Es stays and only " (2)" is added. "Dave" is free because the list holds "Dave
  // (2)", not "Dave". A wanted name that already ends in a number gets another one behind it,
  // "Dave (2) (2)", and is not counted up to "Dave (3)".
  const Case cases[] = {
      {"a free name", "Erin", "Erin", false},
      {"a free name, cleaned", "  Erin\u200b ", "Erin", false},
      {"the same name", "Carol", "Carol (2)", false},
      {"a trailing space", "Carol ", "Carol (2)", false},
      {"a no-break space", "Carol\u00a0", "Carol (2)", false},
      {"a zero-width space", "Car\u200bol", "Carol (2)", false},
      {"a right-to-left override", "\u202eCarol", "Carol (2)", false},
      {"a Cyrillic Es", "\u0421arol", "\u0421arol (2)", true},
      {"a capital I", "CaroI", "CaroI (2)", true},
      {"a name whose numbered form is taken", "Dave", "Dave", false},
      {"a numbered name that looks taken", "Dave\u00a0(2)", "Dave (2) (2)", false},
  };
  // Lookalike letters are only caught when the folding in use is Confusables, so those two rows
  // are skipped otherwise. The remaining rows must hold with either folding.
  const bool confusables = name_folding() == NameFolding::Confusables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.needs_confusables && !confusables) continue;
    EXPECT_EQ(distinct_nickname(list, c.wanted, newcomer), c.shown);
  }
  // A member keeps its own name: it is compared with the others only.
  EXPECT_EQ(distinct_nickname(list, "Carol ", list[0].identity), "Carol");
}

TEST(ThreadConstructors, Fields) {
  Id16 id = random_id16(), space = random_id16();
  auto direct = new_direct_thread(id, "d");
  EXPECT_FALSE(direct.is_group);
  EXPECT_EQ(direct.max_seats, 2u);
  EXPECT_GT(direct.created_at, 0u);
  auto group = new_group_thread(id, "g", 8);
  EXPECT_TRUE(group.is_group);
  EXPECT_EQ(group.max_seats, 8u);
  EXPECT_FALSE(group.space_id);
  auto channel = new_channel_thread(id, "c", 16, space, "S");
  EXPECT_TRUE(channel.is_group);
  EXPECT_EQ(channel.space_id, space);
  EXPECT_EQ(channel.space_name, "S");
  EXPECT_FALSE(channel.is_self || channel.is_space_root);
}

TEST(Identity, CreateAndRenameSurviveARestart) {
  test::TempDir dir;
  // The key is fixed because both calls open the same file; a random key, as in Fixture, would
  // differ the second time and not fit what the first call wrote.
  auto open = [&] {
    auto store = store::store_open(dir / "zelk.db", store::DbKey(std::array<std::uint8_t, 32>{}));
    auto relay = transport::relay_transport_new("http://127.0.0.1:9", std::string(64, 'a'));
    return load_app_state(std::move(*store), std::move(*relay), "");
  };
  {
    // This App ends with the block, before open() runs again, so the values checked after it can
    // only have come from the store.
    auto app = open();
    ASSERT_TRUE(app);
    // A nickname may be set before there is an identity; the profile then still reports false in
    // its first field, and create_identity turns it to true.
    auto renamed = set_nickname(*app, "early");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, (ProfileDto{false, "early"}));
    auto created = create_identity(*app, "");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, (ProfileDto{true, ""}));
    ASSERT_TRUE(set_nickname(*app, "alice"));
  }
  auto app = open();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->meta.ready);
  EXPECT_EQ(app->meta.nickname, "alice");
}

TEST(Identity, FailedSaveKeepsTheChangeInMemory) {
  Fixture f;
  auto plan = store::inject_faults(f.app->store);
  // Only the write of "account" is made to fail. create_identity changes app.meta and does not
  // roll it back on the error, so a caller must not read a Store error as "nothing happened".
  plan->fail_on(store::StoreOp::Put, "account");
  auto created = create_identity(*f.app, "bob");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), CoreErrorKind::Store);
  EXPECT_TRUE(f.app->meta.ready);
  EXPECT_EQ(f.app->meta.nickname, "bob");
}

TEST(Views, ListingHidesAndOrders) {
  Fixture f;
  App& app = *f.app;
  // The id is copied out first, because t is moved into the map and should not be read afterwards.
  auto add = [&](records::Thread t) {
    Id16 id = t.id;
    app.threads.put(id, std::move(t));
    return id;
  };
  auto message = [](std::uint64_t ts, std::uint64_t recv) {
    records::MessageDto m;
    m.ts = ts;
    m.recv_ts = recv;
    return m;
  };
  auto empty_group = new_group_thread(random_id16(), "empty group", 4);
  // Overwrites the time set by the constructor with a known one. A thread without messages sorts
  // by its creation, so 500 puts this group ahead of the two threads at 250.
  empty_group.created_at = 500;
  Id16 group_id = add(empty_group);
  auto invite_thread = new_direct_thread(random_id16(), "waiting for first contact");
  // Has neither members nor messages and is left out of the list, while the equally empty group
  // above is listed.
  add(invite_thread);
  auto self = new_group_thread(random_id16(), "My devices", 64);
  self.is_self = true;
  // At 9000 this thread, like the space root below, would head the list if it were shown, so
  // hiding has to come from its flag and not from its age.
  self.messages.push_back(message(9000, 9000));
  add(self);
  auto root = new_group_thread(random_id16(), "root", 64);
  root.is_space_root = true;
  root.messages.push_back(message(9000, 9000));
  add(root);
  auto direct = new_direct_thread(random_id16(), "bob");
  direct.members.push_back(member(3, "bob"));
  direct.messages.push_back(message(100, 250));
  Id16 direct_id = add(direct);
  auto channel = new_channel_thread(random_id16(), "general", 8, random_id16(), "S");
  channel.created_at = 250;
  Id16 channel_id = add(channel);

  auto list = list_conversations(app);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, id_to_hex(group_id));
  EXPECT_EQ(list[0].trust, "degraded");
  EXPECT_FALSE(list[0].space_id);
  // Equal lastTs (250): the direct thread's last message (ts 100, recvTs 250) and the channel's
  // creation keep their relative map order.
  std::vector<std::string> rest{list[1].id, list[2].id};
  // The ids are random, so which of the two comes first in the map is not known beforehand and has
  // to be read from the map itself.
  std::vector<std::string> in_map_order;
  for (const auto& [id, t] : app.threads)
    if (id == direct_id || id == channel_id) in_map_order.push_back(id_to_hex(id));
  EXPECT_EQ(rest, in_map_order);
  EXPECT_EQ(list[1].last_ts, 250u);
  EXPECT_EQ(list[2].last_ts, 250u);
  auto channel_dto = thread_summary(app, test::thread_of(app, channel_id));
  EXPECT_EQ(channel_dto.space_name, "S");
  EXPECT_EQ(channel_dto.space_id, id_to_hex(*test::thread_of(app, channel_id).space_id));
  auto direct_dto = thread_summary(app, test::thread_of(app, direct_id));
  EXPECT_EQ(direct_dto.members, std::vector<std::string>{"bob"});
  EXPECT_EQ(direct_dto.trust, "degraded");  // the member has no conversation
}

TEST(Views, MessagesAndMarkRead) {
  Fixture f;
  App& app = *f.app;
  auto t = new_direct_thread(random_id16(), "bob");
  t.unread = 0;
  records::MessageDto m;
  m.text = "hi";
  t.messages.push_back(m);
  Id16 id = t.id;
  app.threads.put(id, t);
  EXPECT_EQ(get_messages(app, id_to_hex(id)).size(), 1u);
  // Text that is no id and a well-formed id without a thread both give an empty list, not an
  // error.
  EXPECT_TRUE(get_messages(app, "zz").empty());
  EXPECT_TRUE(get_messages(app, id_to_hex(random_id16())).empty());

  auto plan = store::inject_faults(app.store);
  plan->fail_on(store::StoreOp::Put, "threads");
  // unread already 0: the record is still written, so the injected failure shows.
  EXPECT_FALSE(mark_read(app, id_to_hex(id)));
  // A malformed or unknown id writes nothing and succeeds.
  EXPECT_TRUE(mark_read(app, "not hex"));
  EXPECT_TRUE(mark_read(app, id_to_hex(random_id16())));
}

// Three threads share one leg; which of them owns it follows the account's thread list, then the
// ids of the threads not listed, never the order of the hash map.
TEST(LegOwner, TheThreadListedFirstWins) {
  Fixture f;
  App& app = *f.app;
  const records::Member shared = member(4, "shared");
  Id16 ids[3];
  for (Id16& id : ids) {
    id = random_id16();
    records::Thread t = new_group_thread(id, "t", 4);
    // The shared member stands second, behind one with a fresh random leg, so the owner's member
    // has to be found by leg and not by position.
    t.members = {member(5, "other"), shared};
    app.threads.put(id, std::move(t));
  }
  std::vector<Id16> by_id(std::begin(ids), std::end(ids));
  std::sort(by_id.begin(), by_id.end(),
            [](const Id16& a, const Id16& b) { return a.bytes < b.bytes; });

  struct Case {
    const char* name;
    std::vector<int> listed;  // indexes into ids, in list order
    Id16 owner;
  };
  // Each row names the expected owner. With {2, 0, 1} listed it is ids[2]; with only {0} listed it
  // is ids[0], even when one of the unlisted ids is smaller.
  const Case cases[] = {
      {"nothing listed: the smallest id", {}, by_id[0]},
      {"the first listed", {2, 0, 1}, ids[2]},
      {"another order", {1, 2}, ids[1]},
      {"a listed thread before unlisted ones", {0}, ids[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one App, so the list is emptied each time; the threads themselves stay as
    // they are.
    app.meta.threads.clear();
    for (int i : c.listed) app.meta.threads.push_back(id_to_hex(ids[i]));
    const std::optional<LegOwner> owner = leg_owner(app, shared.leg);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->thread_id, c.owner);
    EXPECT_EQ(owner->member, shared);
    // All three threads appear even when the list names one or none. Each of them holds the shared
    // leg, so the front of this order must be the thread that leg_owner picked.
    const std::vector<Id16> order = thread_order(app);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.front(), c.owner);
  }
  EXPECT_FALSE(leg_owner(app, random_id16()));
}

TEST(AppendMessage, SetsPreviewUnreadAndTheMark) {
  Fixture f;
  App& app = *f.app;
  const Id16 id = random_id16();
  app.threads.adopt_stored(id, new_direct_thread(id, "bob"));
  records::MessageDto m;
  m.text = "first";
  EXPECT_TRUE(append_message(app, id, m, Unread::Counted));
  EXPECT_TRUE(app.threads.unsaved().contains(id));
  // Unread::Unchanged still adds the message and replaces the preview, but leaves the count alone,
  // so two messages end with unread at 1.
  m.text = "second";
  EXPECT_TRUE(append_message(app, id, m, Unread::Unchanged));
  const records::Thread& t = test::thread_of(app, id);
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.messages.back().text, "second");
  EXPECT_EQ(t.last_preview, "second");
  EXPECT_EQ(t.unread, 1u);
  // Appending to an id that has no thread reports false.
  EXPECT_FALSE(append_message(app, random_id16(), m, Unread::Counted));
}

}  // namespace
}  // namespace zelk::app
