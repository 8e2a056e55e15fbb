// What is shown and what is ticked across crashes, stalls and failed posts, end to end on a real
// zelk-relay: images of the data folder taken at each store write of a poll that shows and
// acknowledges a message (and during its stalled acknowledgement), a send that times out while
// the relay takes it later, a group send refused at one member and posted again, and the ticks
// of invitation cards and group messages. Waiting is a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/send_message.h"
#include "app/persistence.h"
#include "base/random.h"
#include "store/store_testing.h"
#include "support/app_party.h"
#include "support/relay_server.h"
#include "transport/relay_transport.h"

namespace zelk::app {
namespace {

using test::eventually;
using test::Party;
using test::text_of;
using test::thread_of;

namespace fs = std::filesystem;

// How often `text` shows in the thread.
std::size_t shown(Party& party, const Id16& thread, const std::string& text) {
  const auto& messages = thread_of(party, thread).messages;
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const records::MessageDto& m) { return m.text == text; }));
}

const records::MessageDto* outgoing(Party& party, const Id16& thread, const std::string& text) {
  for (const records::MessageDto& m : thread_of(party, thread).messages) {
    if (m.direction == "out" && m.text == text) return &m;
  }
  return nullptr;
}

bool delivered(Party& party, const Id16& thread, const std::string& text) {
  const records::MessageDto* m = outgoing(party, thread, text);
  return m != nullptr && m->delivered;
}

// Polls until `done` holds, for a few seconds at most; false when it never did.
bool polls_until(Party& party, const std::function<bool()>& done) {
  return eventually(
      [&] {
        auto n = poll(party.app());
        EXPECT_TRUE(n) << text_of(n.error());
        return done();
      },
      std::chrono::seconds(5));
}

#ifndef _WIN32
// The database file and its write-ahead log, copied as a crash at this moment would leave them.
struct Image {
  std::string step;
  fs::path db;
};

void copy_image(const fs::path& db, const fs::path& to) {
  fs::copy_file(db, to, fs::copy_options::overwrite_existing);
  fs::path wal = db;
  wal += "-wal";
  fs::path to_wal = to;
  to_wal += "-wal";
  fs::remove(to_wal);
  if (fs::exists(wal)) fs::copy_file(wal, to_wal);
}

void put_image_back(const fs::path& image, const fs::path& db) {
  copy_image(image, db);
  fs::path image_wal = image;
  image_wal += "-wal";
  if (!fs::exists(image_wal)) {
    fs::path wal = db;
    wal += "-wal";
    fs::remove(wal);
  }
}

// Takes an image at every write, before it commits: what a crash just then leaves behind.
class ImageAtEachWrite final : public store::StoreFaults {
 public:
  ImageAtEachWrite(fs::path db, fs::path dir) : db_(std::move(db)), dir_(std::move(dir)) {}
  std::optional<std::string> fail(store::StoreOp op, std::string_view prefix,
                                  std::string_view) override {
    if (op == store::StoreOp::Get) return std::nullopt;
    take("before a write of " + std::string(prefix));
    return std::nullopt;
  }
  void take(std::string step) {
    const fs::path to = dir_ / ("image-" + std::to_string(images.size()) + ".db");
    copy_image(db_, to);
    images.push_back({std::move(step), to});
    writes += 1;
  }
  std::atomic<int> writes{0};
  std::vector<Image> images;

 private:
  fs::path db_;
  fs::path dir_;
};
#endif

class Delivery : public test::PartiesTest {
 protected:
  // The database file of a party: the only one of that name in the test's folder.
  fs::path db_of(Party& party) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(party.name() + "-") && name.ends_with(".db")) return entry.path();
    }
    ADD_FAILURE() << "no database of " << party.name();
    return {};
  }
#ifndef _WIN32
  // (The Windows build's tests reach a relay that runs outside their system, which they cannot
  // stop and continue.)
  void stall_relay() {
    ASSERT_EQ(::kill(relay_->pid(), SIGSTOP), 0);
  }
  void resume_relay() {
    ASSERT_EQ(::kill(relay_->pid(), SIGCONT), 0);
  }
#endif
};

#ifndef _WIN32
// A crash at any moment of a poll that shows a message and acknowledges it (before each of its
// writes, and while the relay holds the acknowledgement's post) leaves a data folder from which
// the message shows after the restart, exactly once: the message never lies below a stored
// receive counter without being stored itself.
TEST_F(Delivery, EveryCrashImageOfAPollShowsTheMessageOnce) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "keep me"));
  test::wait_queued(bob, 1);

  const fs::path db = db_of(bob);
  auto images = std::make_shared<ImageAtEachWrite>(db, dir_.path());
  store::StoreTesting::set_faults(bob->store, images);
  stall_relay();
  std::thread polling([&] {
    auto n = poll(bob.app());
    EXPECT_TRUE(n) << text_of(n.error());
  });
  // The poll's first relay request is the acknowledgement's post, which the stalled relay holds.
  EXPECT_TRUE(eventually([&] { return images->writes.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const fs::path during = dir_ / "during-post.db";
  copy_image(db, during);
  resume_relay();
  polling.join();
  store::StoreTesting::set_faults(bob->store, nullptr);
  ASSERT_EQ(shown(bob, id, "keep me"), 1u);

  std::vector<Image> all = images->images;
  all.push_back({"while the acknowledgement is posted", during});
  for (const Image& image : all) {
    SCOPED_TRACE(image.step);
    bob.restart_with([&](const fs::path& file) { put_image_back(image.db, file); });
    EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, id, "keep me") >= 1; }));
    EXPECT_EQ(shown(bob, id, "keep me"), 1u);
  }
}

// A send whose post times out while the relay takes it later: the message is in the sender's
// chat (not delivered), the peer shows it once, and the sender's next poll (which posts the
// same frame again) and a later message show nothing twice.
TEST_F(Delivery, ASendThatTimedOutButArrivedShowsOnBothSidesOnce) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  transport::ListenerTiming timing;
  timing.http.deadline = std::chrono::milliseconds(1500);
  auto quick = transport::relay_transport_new(relay_->http_url(), relay_->token(), timing);
  ASSERT_TRUE(quick);
  alice->transport = std::move(*quick);

  stall_relay();
  auto sent = send_message(alice.app(), id_to_hex(id), "late");
  resume_relay();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Transport) << text_of(sent.error());
  ASSERT_EQ(shown(alice, id, "late"), 1u);
  EXPECT_FALSE(delivered(alice, id, "late"));

  EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, id, "late") == 1; }));
  ASSERT_TRUE(poll(alice.app()));
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "after"));
  EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, id, "after") == 1; }));
  EXPECT_EQ(shown(bob, id, "late"), 1u);
  EXPECT_TRUE(polls_until(alice, [&] { return delivered(alice, id, "late"); }));
  alice.restart();
  EXPECT_EQ(shown(alice, id, "late"), 1u);
}

#endif

struct Trio {
  Id16 with_bob;
  Id16 with_carol;
  Id16 group;
};

Trio make_trio(Party& alice, Party& bob, Party& carol) {
  Trio trio;
  trio.with_bob = test::connect(alice, "Bob", bob, "Alice");
  trio.with_carol = test::connect(alice, "Carol", carol, "Alice");
  records::Thread group = new_group_thread(random_id16(), "trio", 3);
  group.members.push_back(thread_of(alice, trio.with_bob).members.at(0));
  group.members.push_back(thread_of(alice, trio.with_carol).members.at(0));
  trio.group = group.id;
  alice->threads.put(group.id, std::move(group));
  EXPECT_TRUE(register_thread(alice.app(), trio.group));
  return trio;
}

// A group send refused at one member's inbox stays in the chat, not delivered; the sender's
// polls post that member's frame again (the same bytes, to that member only) once the inbox
// takes it, and every member shows the message once.
TEST_F(Delivery, AGroupSendRefusedAtOneMemberReachesItLaterAndNoOneTwice) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Trio trio = make_trio(alice, bob, carol);
  relay_->force_status("/inbox/" + carol.key_hex(), 507, 2, "POST");

  auto sent = send_message(alice.app(), id_to_hex(trio.group), "to all");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Transport) << text_of(sent.error());
  ASSERT_EQ(shown(alice, trio.group, "to all"), 1u);
  const int to_bob = test::posts_to(*relay_, bob);
  // The first poll's repost is refused too; a restart in between loses nothing.
  ASSERT_TRUE(poll(alice.app()));
  alice.restart();
  EXPECT_TRUE(polls_until(carol, [&] {
    EXPECT_TRUE(poll(alice.app()));
    return shown(carol, trio.with_carol, "to all") == 1;
  }));
  EXPECT_EQ(test::posts_to(*relay_, bob), to_bob) << "posted again to a member that had it";
  EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, trio.with_bob, "to all") == 1; }));
  EXPECT_TRUE(polls_until(alice, [&] { return delivered(alice, trio.group, "to all"); }));
  for (auto [member, thread] :
       {std::pair{&bob, trio.with_bob}, std::pair{&carol, trio.with_carol}}) {
    ASSERT_TRUE(poll(member->app()));
    EXPECT_EQ(shown(*member, thread, "to all"), 1u) << member->name();
  }
}

// In a group a message is delivered once every member's device acknowledged its own frame.
TEST_F(Delivery, AGroupMessageIsDeliveredOnlyOnceEveryMemberAcknowledged) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Trio trio = make_trio(alice, bob, carol);
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(trio.group), "both of you"));

  EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, trio.with_bob, "both of you") == 1; }));
  EXPECT_TRUE(polls_until(alice, [&] {
    const records::MessageDto* m = outgoing(alice, trio.group, "both of you");
    return m != nullptr && m->frames && m->frames->at(0).acknowledged;
  }));
  EXPECT_FALSE(delivered(alice, trio.group, "both of you"));

  EXPECT_TRUE(
      polls_until(carol, [&] { return shown(carol, trio.with_carol, "both of you") == 1; }));
  EXPECT_TRUE(polls_until(alice, [&] { return delivered(alice, trio.group, "both of you"); }));
}

// An invitation card is ticked when the acknowledgement of its own frame comes back.
TEST_F(Delivery, AnInvitationCardIsDeliveredWhenAcknowledged) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  auto card = send_group_invite(alice.app(), id_to_hex(id), "zelk://group/not-a-real-one", "club");
  ASSERT_TRUE(card) << text_of(card.error());
  EXPECT_FALSE(card->delivered);
  EXPECT_TRUE(polls_until(bob, [&] {
    const auto& messages = thread_of(bob, id).messages;
    return std::any_of(messages.begin(), messages.end(),
                       [](const records::MessageDto& m) { return m.kind == "group_invite"; });
  }));
  EXPECT_TRUE(polls_until(alice, [&] { return delivered(alice, id, "Invited to club"); }));
}

// A thread record as the previous release wrote it (serialize_thread of that code): messages
// without frames.
constexpr std::string_view kThreadBeforeFrames =
    R"({"id":[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17],"name":"Bob","is_group":false,"is_self":false,"max_seats":2,"members":[{"identity":[34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34,34],"nickname":"Bob","leg":[17,17,17,17,17,17,17,17,17,17,17,17,17,17,17,17],"epoch":0,"verified":false}],"messages":[{"n":0,"direction":"out","text":"sent by the previous release","kind":"text","ts":1700000000000,"recvTs":0,"delivered":false},{"n":1700000000500,"direction":"out","text":"Invited to club","kind":"group_invite","ts":1700000000500,"recvTs":0,"delivered":false,"inviteLink":"zelk://group/x"}],"unread":0,"last_preview":"Invited to club","created_at":1699999999000,"relay_host":"","is_space_root":false})";

// A record without frames reads, is written back byte for byte, and its messages are ticked as
// that release ticked them: a text on the first member's leg by an acknowledgement past its
// counter.
TEST_F(Delivery, AThreadRecordOfThePreviousReleaseReadsAndTicksAsBefore) {
  auto old = records::deserialize_thread(kThreadBeforeFrames);
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(records::serialize_thread(*old), kThreadBeforeFrames);

  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  test::edit_thread(alice, id).messages = old->messages;
  ASSERT_TRUE(save_thread(alice.app(), id));
  alice.restart();
  EXPECT_TRUE(alice->waiting_legs.empty());
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "now"));
  EXPECT_TRUE(polls_until(bob, [&] { return shown(bob, id, "now") == 1; }));
  EXPECT_TRUE(polls_until(alice, [&] { return delivered(alice, id, "now"); }));
  EXPECT_TRUE(delivered(alice, id, "sent by the previous release"));
}

// A contact's second device acknowledges only what was sent to it: a message that went to the
// first device alone (before the second one joined), whose acknowledgement was lost, stays
// unticked however often the second device acknowledges.
TEST_F(Delivery, ASecondDevicesAcknowledgementTicksOnlyWhatItReceived) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  test::link_devices(laptop, "Desktop", desktop, "Laptop");
  const Id16 chat = test::connect(bob, "Alice", laptop, "Bob");
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(chat), "to the laptop only"));
  relay_->force_status("/inbox/" + bob.key_hex(), 500, 1, "POST");
  EXPECT_TRUE(polls_until(laptop, [&] { return shown(laptop, chat, "to the laptop only") == 1; }));
  ASSERT_EQ(relay_->stats().count("POST", "/inbox/" + bob.key_hex(), 500), 1);

  test::poll_until(bob, [&] { return !bob->offered.empty(); });
  test::poll_until(laptop, [&] { return !desktop.queued().empty(); });
  test::poll_until(desktop, [&] {
    auto bob_there = test::member_of(desktop, chat, bob);
    return bob_there && desktop->conversations.contains(bob_there->leg);
  });
  test::poll_until(bob, [&] { return test::member_count(bob, chat) == 2; });

  ASSERT_TRUE(send_message(bob.app(), id_to_hex(chat), "to both"));
  EXPECT_TRUE(polls_until(desktop, [&] { return shown(desktop, chat, "to both") == 1; }));
  const std::optional<records::Member> second = test::member_of(bob, chat, desktop);
  ASSERT_TRUE(second);
  EXPECT_TRUE(polls_until(bob, [&] {
    const records::MessageDto* m = outgoing(bob, chat, "to both");
    return m != nullptr && m->frames &&
           std::any_of(m->frames->begin(), m->frames->end(), [&](const records::SentFrame& f) {
             return f.leg == second->leg && f.acknowledged;
           });
  }));
  EXPECT_FALSE(delivered(bob, chat, "to the laptop only"));
  EXPECT_FALSE(delivered(bob, chat, "to both"));
}

}  // namespace
}  // namespace zelk::app
