// The App lock: an engine failure becomes its text under the lock; a body that fails
// abnormally (here: an allocation failure thrown from inside a store write, through the store's
// fault seam) answers its request with an error, leaves the lock abandoned, and the next
// command that takes the lock stops the program. Bodies never overlap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "command_device.h"
#include "store/store_faults.h"
#include "store/store_testing.h"

namespace zelk::commands::test {
namespace {

// Nothing listens here: these tests make no relay request.
constexpr std::string_view kNoRelay = "http://127.0.0.1:9";
constexpr std::string_view kToken = zelk::test::kRelayTestToken;

// Throws std::bad_alloc from the first store write once armed, in the middle of its
// transaction, as a real allocation failure there would.
class ThrowingFaults final : public store::StoreFaults {
 public:
  std::optional<std::string> fail(store::StoreOp op, std::string_view, std::string_view) override {
    if (armed && op == store::StoreOp::Put) throw std::bad_alloc();
    return std::nullopt;
  }
  bool armed = false;
};

struct AbandonedSetup {
  std::shared_ptr<ThrowingFaults> faults = std::make_shared<ThrowingFaults>();
  DeviceSetup setup() {
    DeviceSetup s;
    s.prepare = [faults = faults](app::App& app) {
      store::StoreTesting::set_faults(app.store, faults);
    };
    return s;
  }
};

TEST(AppLock, EngineFailuresAnswerTheirText) {
  TempDir dir;
  auto plan = std::make_shared<store::FaultPlan>();
  DeviceSetup setup;
  setup.prepare = [&](app::App& app) { store::StoreTesting::set_faults(app.store, plan); };
  Device alice(dir, "alice", std::string(kNoRelay), kToken, std::nullopt, setup);

  plan->fail_on(store::StoreOp::Put, "account").times(1).text("disk is full");
  EXPECT_EQ(alice.fail("create_identity", args({{"nickname", "alice"}})),
            "store backend error: disk is full");
  // The change stays in memory, and the lock is not abandoned by an ordinary failure.
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"alice"})");
  // A relay that cannot be reached fails the command with the transport's text.
  EXPECT_TRUE(alice.fail("create_invite", args({{"label", "bob"}}))
                  .starts_with("transport backend error: "));
  EXPECT_EQ(alice.ok_text("list_invites"), "[]");

  // Wiping reports records it could not remove instead of claiming success, and keeps the
  // profile they hold; asked again, it wipes.
  plan->fail_on(store::StoreOp::Clear, "").times(1).text("disk I/O error");
  EXPECT_EQ(alice.fail("wipe_everything"), "store backend error: disk I/O error");
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"alice"})");
  EXPECT_EQ(alice.ok_text("wipe_everything"), "null");
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":false,"nickname":""})");
}

TEST(AppLock, AbnormalFailureAnswersAndAbandons) {
  TempDir dir;
  AbandonedSetup abandon;
  Device alice(dir, "alice", std::string(kNoRelay), kToken, std::nullopt, abandon.setup());
  abandon.faults->armed = true;
  EXPECT_EQ(alice.fail("create_identity", args({{"nickname", "alice"}})),
            "command create_identity: failed abnormally; the application must be restarted");
  // Argument errors are answered before the lock is taken, so they still are.
  EXPECT_EQ(alice.fail("get_messages", "{}"), "command get_messages: missing argument `id`");
  // Names that are not commands touch nothing.
  EXPECT_FALSE(dispatch_command(
      "Poll", "", [](Answer) {}, alice.state()));
}

TEST(AppLockDeathTest, NextCommandStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  AbandonedSetup abandon;
  Device alice(dir, "alice", std::string(kNoRelay), kToken, std::nullopt, abandon.setup());
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":false,"nickname":""})");
  abandon.faults->armed = true;
  // The answer, then the fatal notice, on lines of their own: a pattern's "." does not cross a
  // line break in GoogleTest's own expressions (those it uses on Windows).
  const auto answered_then_stopped = testing::Truly([](const std::string& out) {
    const std::size_t answered = out.find("answered: command set_nickname: failed abnormally");
    return answered != std::string::npos &&
           out.find("fatal: a command failed abnormally while it held the App lock", answered) !=
               std::string::npos;
  });
  EXPECT_DEATH(
      {
        Answer failed = alice.call("set_nickname", args({{"nickname", "x"}}));
        std::fprintf(stderr, "answered: %s\n", failed.text.c_str());
        (void)alice.call("get_profile");
      },
      answered_then_stopped);
  // Without the abandoned body, the same App carries on.
  abandon.faults->armed = false;
  EXPECT_EQ(alice.ok_text("set_nickname", args({{"nickname", "x"}})),
            R"({"ready":false,"nickname":"x"})");
}

TEST(AppLock, BodiesNeverOverlap) {
  TempDir dir;
  Device alice(dir, "alice", std::string(kNoRelay), kToken, "alice");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long plain_counter = 0;  // touched only inside bodies: the sanitizer sees any overlap
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto done = alice.state().app_lock().with_app([&](app::App&) {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++plain_counter;
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
        EXPECT_TRUE(done);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(plain_counter, 6 * 200);
}

}  // namespace
}  // namespace zelk::commands::test
