// Several threads calling dispatch_command on one installation at once, as several requests of
// the page in flight would: every request gets exactly one answer, and the requests are served
// one at a time (nothing is lost or mixed up in the App, and the thread sanitizer sees no race,
// with the relay client's listener thread and its devices lock in play through poll).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_device.h"

namespace zelk::commands::test {
namespace {

class ConcurrencyTest : public CommandTest {};

TEST_F(ConcurrencyTest, ConcurrentRequestsAreServedOneAtATime) {
  Device& alice = device("alice", "alice");
  Device& bob = device("bob", "bob");
  const std::string dm = connect(alice, "bob", bob, "alice");

  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::atomic<int> answers{0};
  std::atomic<int> handled{0};
  std::mutex seen_mutex;
  std::set<std::string> invite_ids;         // guarded by seen_mutex
  std::set<std::uint64_t> message_numbers;  // guarded by seen_mutex
  std::atomic<int> mixed_profiles{0};

  const auto request = [&](std::string_view name, const std::string& payload) {
    int mine = 0;
    Answer answer{false, ""};
    const bool was_handled = dispatch_command(
        name, payload,
        [&](Answer a) {
          ++mine;
          answer = std::move(a);
        },
        alice.state());
    if (was_handled) handled.fetch_add(1);
    EXPECT_EQ(mine, 1) << name;
    answers.fetch_add(mine);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return Json::parse(answer.text, nullptr, false);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        Json invite = request("create_invite", args({{"label", "friend " + tag}}));
        Json sent = request("send_message", args({{"id", dm}, {"text", "message " + tag}}));
        Json profile = request("set_nickname", args({{"nickname", "alice " + tag}}));
        // The answer is made by the same body that set the name.
        if (profile["nickname"] != "alice " + tag) mixed_profiles.fetch_add(1);
        request(i % 2 == 0 ? "poll" : "list_conversations", "");
        request("get_messages", args({{"id", dm}}));
        std::lock_guard hold(seen_mutex);
        invite_ids.insert(invite["id"].get<std::string>());
        message_numbers.insert(sent["n"].get<std::uint64_t>());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  constexpr int kTotal = kThreads * kRounds;
  EXPECT_EQ(answers.load(), kTotal * 5);
  EXPECT_EQ(handled.load(), kTotal * 5);
  EXPECT_EQ(mixed_profiles.load(), 0);
  EXPECT_EQ(invite_ids.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(alice.ok("list_invites").size(), static_cast<std::size_t>(kTotal));
  // Each message took its own send counter, and the thread holds each once, in order.
  EXPECT_EQ(message_numbers.size(), static_cast<std::size_t>(kTotal));
  std::map<std::string, int> sent_texts;
  std::optional<std::uint64_t> last_n;
  for (const Json& m : alice.ok("get_messages", args({{"id", dm}}))) {
    if (m["direction"] != "out") continue;
    ++sent_texts[m["text"].get<std::string>()];
    if (last_n) {
      EXPECT_GT(m["n"].get<std::uint64_t>(), *last_n);
    }
    last_n = m["n"].get<std::uint64_t>();
  }
  EXPECT_EQ(sent_texts.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [text, count] : sent_texts) EXPECT_EQ(count, 1) << text;
  // And every one of them reached bob.
  poll_until({&bob}, [&] {
    int in = 0;
    for (const Json& m : bob.ok("get_messages", args({{"id", dm}}))) {
      if (m["direction"] == "in" && m["text"].get<std::string>().starts_with("message ")) ++in;
    }
    return in == kTotal;
  });
}

}  // namespace
}  // namespace zelk::commands::test
