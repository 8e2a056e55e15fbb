// The bridge's routing and its one command worker. The page handler here stands in for the
// command layer (the real one is driven through the real window in window_test); the main
// loop is a queue that the test thread drains, so replies run on "the main thread" as they do
// in the program.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/window/bridge.h"

namespace zelk::shell {
namespace {

using commands::Answer;
using config::CallOrigin;

// The main loop's queue: tasks posted from any thread, run by the test thread.
class MainLoop {
 public:
  // The push happens under mutex_ and the wake-up after it is released, so a woken thread can take
  // the lock at once. A post made before anyone waits is not lost, because run_until tests the
  // queue itself before it sleeps.
  void post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  // Runs tasks until `done` holds; false when nothing came for 30 s (a broken test).
  bool run_until(const std::function<bool()>& done) {
    // `done` is asked before each task, so the loop stops as soon as it holds and leaves later
    // tasks queued. It runs on the calling thread without mutex_, so it may read what the tasks
    // write there. The 30 s limit starts anew for each task.
    while (!done()) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); }))
          return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with mutex_ released: a task may itself call post() or waiting(), which would
      // deadlock on this non-recursive mutex.
      task();
    }
    return true;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mutex_
};

struct Replies {
  std::vector<std::pair<std::string, Answer>> got;  // the test thread only
  // Builds a reply that appends to `got` under the request's name, so the order in `got` is the
  // order of answering. The thread id is taken here, not when the reply runs, so this must be
  // called on the thread that drains the loop.
  Bridge::Reply to(std::string name) {
    return [this, name = std::move(name), main = std::this_thread::get_id()](Answer a) {
      EXPECT_EQ(std::this_thread::get_id(), main) << "replies run on the main thread";
      got.emplace_back(name, std::move(a));
    };
  }
};

struct BuiltinCall {
  std::string name, args;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The first callback gives the bridge its way to the main loop; the second stands in for the
  // shell's built-in commands. The latter records the call and replies before it returns, so a
  // built-in's answer is in replies_ as soon as ask() is back.
  BridgeTest()
      : bridge_([this](std::move_only_function<void()> t) { loop_.post(std::move(t)); },
                [this](std::string_view name, std::string_view args, Bridge::Reply reply) {
                  builtins_.push_back({std::string(name), std::string(args)});
                  reply({true, "\"builtin\""});
                }) {}

  // Setup (nothing, here) and then the command layer, as the shell does.
  void serve(Bridge::PageHandler handler) {
    bridge_.start([] {});
    bridge_.serve_page_commands(std::move(handler));
  }

  void ask(const std::string& name, std::string args = "{}", CallOrigin origin = CallOrigin::Local,
           std::string_view window = "main") {
    bridge_.request(name, std::move(args), window, origin, replies_.to(name));
  }

  MainLoop loop_;
  std::vector<BuiltinCall> builtins_;
  Replies replies_;
  // Declared last so that it is destroyed first, while the loop, the builtin list and the replies
  // that its callbacks point to still exist.
  Bridge bridge_;
};

TEST_F(BridgeTest, PageCommandsRunOneAtATimeInArrivalOrderOnOneWorkerThread) {
  constexpr int kRequests = 200;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // guarded by seen_mutex
  std::vector<std::thread::id> threads;
  serve([&](std::string_view name, std::string_view args, commands::Responder respond) {
    // fetch_add returns the count before the addition: 0 when no other handler is inside, 1 or
    // more when two overlap.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(name);
      threads.push_back(std::this_thread::get_id());
    }
    EXPECT_EQ(args, "{\"n\":1}");
    // Gives up the processor while the count is still raised, so that a second worker, if there
    // were one, would have a chance to enter and be noticed.
    std::this_thread::yield();
    running.fetch_sub(1);
    respond({true, "\"" + std::string(name) + "\""});
    return true;
  });
  for (int i = 0; i < kRequests; ++i) ask("cmd" + std::to_string(i), "{\"n\":1}");
  // Waiting for the last reply also means that each handler has finished writing to `seen` and
  // `threads`, since it does so before it responds.
  ASSERT_TRUE(loop_.run_until([&] { return replies_.got.size() == kRequests; }));

  EXPECT_FALSE(overlapped);
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    const std::string name = "cmd" + std::to_string(i);
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], name);
    EXPECT_EQ(replies_.got[static_cast<std::size_t>(i)].first, name);
    EXPECT_EQ(replies_.got[static_cast<std::size_t>(i)].second.text, "\"" + name + "\"");
    EXPECT_EQ(threads[static_cast<std::size_t>(i)], threads[0]);
  }
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(BridgeTest, TheMainThreadServesOtherRequestsWhileACommandWaits) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> poll_started;
  serve([&](std::string_view name, std::string_view, commands::Responder respond) {
    if (name == "poll") {
      poll_started.set_value();
      released.wait();  // a relay that does not answer
    }
    respond({true, "0"});
    return true;
  });
  ask("poll");
  ask("get_profile");  // waits behind the poll
  // Without this wait the checks below could run before the worker had taken up the poll, and
  // would then prove nothing about a busy worker.
  poll_started.get_future().wait();

  ask("app:version");  // answered at once, on this thread
  // The loop has not been drained yet, so this one reply can only have come from inside ask().
  ASSERT_EQ(replies_.got.size(), 1u);
  EXPECT_EQ(replies_.got[0].first, "app:version");
  EXPECT_EQ(loop_.waiting(), 0u) << "nothing is answered while the poll waits";

  release.set_value();
  // The third reply counts the version answer above; the two page commands follow it in the order
  // they were asked, at indexes 1 and 2.
  ASSERT_TRUE(loop_.run_until([&] { return replies_.got.size() == 3; }));
  EXPECT_EQ(replies_.got[1].first, "poll");
  EXPECT_EQ(replies_.got[2].first, "get_profile");
}

TEST_F(BridgeTest, BuiltinCommandsRunOnlyWhenTheGrantAdmitsThem) {
  std::atomic<int> page_calls{0};
  serve([&](std::string_view, std::string_view, commands::Responder r) {
    ++page_calls;
    r({true, "null"});
    return true;
  });
  struct Refused {
    std::string_view name;
    CallOrigin origin;
    std::string_view window;
  };
  // Each row fails for one reason: the name is not granted, the origin is remote, the window is
  // not "main", or the name differs from a granted one by case or a trailing space.
  constexpr std::array kRefused{
      Refused{"process:relaunch", CallOrigin::Local, "main"},
      Refused{"process:exit", CallOrigin::Local, "main"},
      Refused{"window:set_title", CallOrigin::Local, "main"},
      Refused{"window:set_size", CallOrigin::Local, "main"},
      Refused{"menu:new", CallOrigin::Local, "main"},
      Refused{"tray:new", CallOrigin::Local, "main"},
      Refused{"app:version", CallOrigin::Remote, "main"},
      Refused{"opener:open_url", CallOrigin::Remote, "main"},
      Refused{"app:version", CallOrigin::Local, "second"},
      Refused{"APP:version", CallOrigin::Local, "main"},
      Refused{"app:version ", CallOrigin::Local, "main"},
  };
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.name);
    // Cleared for each row so that index 0 is this row's refusal, which arrives without running
    // the loop.
    replies_.got.clear();
    ask(std::string(r.name), "{}", r.origin, r.window);
    ASSERT_EQ(replies_.got.size(), 1u);
    EXPECT_FALSE(replies_.got[0].second.ok);
    EXPECT_EQ(replies_.got[0].second.text, "command " + std::string(r.name) + " not allowed");
  }
  EXPECT_TRUE(builtins_.empty());

  constexpr std::array<std::string_view, 14> kGranted{
      "app:version",         "opener:open_url",       "updater:check",
      "updater:download",    "updater:install",       "updater:download_and_install",
      "window:title",        "window:inner_size",     "window:outer_size",
      "window:is_maximized", "window:is_focused",     "window:scale_factor",
      "window:theme",        "window:toggle_maximize"};
  for (std::string_view name : kGranted) {
    SCOPED_TRACE(name);
    ask(std::string(name), R"({"url":"https://example.com/"})");
  }
  // builtins_ was empty after the refusals, so its entries line up one to one with kGranted, and
  // the arguments must come through unchanged.
  ASSERT_EQ(builtins_.size(), kGranted.size());
  for (std::size_t i = 0; i < kGranted.size(); ++i) {
    EXPECT_EQ(builtins_[i].name, kGranted[i]);
    EXPECT_EQ(builtins_[i].args, R"({"url":"https://example.com/"})");
  }
  EXPECT_EQ(page_calls.load(), 0) << "built-in commands never reach the command layer";
}

TEST_F(BridgeTest, NamesTheCommandLayerDoesNotKnowAreNotFound) {
  serve([](std::string_view name, std::string_view, commands::Responder r) {
    // Returning false without calling the responder tells the bridge that the name is unknown, and
    // the bridge then writes the "not found" answer itself. Names are matched by case, so
    // "Get_Profile" is unknown too.
    if (name != "get_profile") return false;
    r({true, "{}"});
    return true;
  });
  ask("no_such_command");
  ask("get_profile");
  ask("Get_Profile");
  ASSERT_TRUE(loop_.run_until([&] { return replies_.got.size() == 3; }));
  EXPECT_EQ(replies_.got[0].second.text, "command no_such_command not found");
  EXPECT_FALSE(replies_.got[0].second.ok);
  EXPECT_TRUE(replies_.got[1].second.ok);
  EXPECT_EQ(replies_.got[2].second.text, "command Get_Profile not found");
}

TEST_F(BridgeTest, SetupRunsFirstOnTheWorkerAndRequestsMadeMeanwhileWaitForIt) {
  std::promise<void> release;
  std::thread::id setup_thread;
  bool setup_done = false;  // the test thread only
  bridge_.start([&, released = release.get_future().share()] {
    setup_thread = std::this_thread::get_id();
    released.wait();  // a long setup: loading a big store
    // Posted rather than set here, so the flag stays on the test thread. The queue's mutex also
    // orders the write to setup_thread before the test thread's later read of it.
    loop_.post([&] { setup_done = true; });
  });
  ask("first");
  ask("app:version");  // the shell's own commands need no setup
  ask("second");
  // The two page commands are held back while setup blocks, so the built-in asked between them is
  // the only one answered.
  ASSERT_EQ(replies_.got.size(), 1u);
  EXPECT_EQ(replies_.got[0].first, "app:version");

  release.set_value();
  ASSERT_TRUE(loop_.run_until([&] { return setup_done; }));
  EXPECT_EQ(replies_.got.size(), 1u) << "no page command runs before the command layer is there";
  std::vector<std::pair<std::string, std::thread::id>> seen;  // the worker, read after replies
  // Supplying the handler lets the two held requests go, in the order they were asked.
  bridge_.serve_page_commands([&](std::string_view name, std::string_view, commands::Responder r) {
    seen.emplace_back(name, std::this_thread::get_id());
    r({true, "null"});
    return true;
  });
  ASSERT_TRUE(loop_.run_until([&] { return replies_.got.size() == 3; }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "first");
  EXPECT_EQ(seen[1].first, "second");
  EXPECT_EQ(seen[0].second, setup_thread) << "setup and the commands share the one worker";
  EXPECT_NE(setup_thread, std::this_thread::get_id());
}

TEST(CommandWorker, StoppingLetsTheRunningJobFinishAndDropsTheWaitingOnes) {
  std::promise<void> release, started;
  std::atomic<int> ran{0};
  // Works as a counter of living jobs: each waiting job holds a copy, so the use count is 1 for
  // the test plus 1 for each such job.
  auto dropped = std::make_shared<int>(0);  // alive while a job that holds it is
  CommandWorker worker;
  worker.post([&, released = release.get_future().share()] {
    started.set_value();
    released.wait();
    ++ran;
  });
  for (int i = 0; i < 2; ++i) worker.post([&, hold = dropped] { ++ran; });
  // The first job must be running before stop() is called; if it were still queued it would count
  // as a waiting job and be dropped.
  started.get_future().wait();
  // The test's own pointer and the two queued copies make 3.
  EXPECT_EQ(dropped.use_count(), 3);
  // Returns although the running job is still blocked on `release`, so stopping does not wait for
  // it; the count falls to 1 before that job can end.
  worker.stop();
  EXPECT_EQ(dropped.use_count(), 1) << "the waiting jobs are destroyed unrun";
  worker.post([&] { ++ran; });  // too late: dropped
  release.set_value();
  // `ran` is read after this call, by which time the released job has counted itself. The total is
  // 1: neither the two dropped jobs nor the late one ran.
  worker.shut_down();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(BridgeTest, AfterShutDownNothingRuns) {
  std::atomic<int> calls{0};
  serve([&](std::string_view, std::string_view, commands::Responder r) {
    ++calls;
    r({true, "null"});
    return true;
  });
  ask("before");
  // Shows first that the bridge does answer, so that the silence after shut_down() means
  // something.
  ASSERT_TRUE(loop_.run_until([&] { return replies_.got.size() == 1; }));
  bridge_.shut_down();
  ask("after");
  EXPECT_EQ(calls.load(), 1);
  // The loop is not drained here, so an answer to "after" would show up either as a waiting task
  // or as a second reply.
  EXPECT_EQ(loop_.waiting(), 0u);
  EXPECT_EQ(replies_.got.size(), 1u);
}

}  // namespace
}  // namespace zelk::shell
