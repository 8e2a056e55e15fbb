// Cold start of the desktop program against a bare web view, in the same loop: from the
// process's start to the first frame that shows the page, in a real window under Xvfb.
//
// Ours: zelkora-testbed (the program with its test build's control channel) on a store of 50
// one-to-one threads of 1,000 messages each, so setup loads all of them before the page is
// served. Its first render is the first frame in which the page's root element has content;
// the peer's, zelk-bare-window's (a GTK window of the same size whose WebKitGTK view loads an
// empty page from a custom scheme), the first frame of its page. Both are seen the same way:
// two animation frames after the content is there. Iteration time is ours; the counters give
// both times in milliseconds and their ratio, which must stay below 1.5.
//
// With the real page, `listed_ms` and `listed_ratio` add the first frame that shows the
// sidebar's conversation rows (the profile and the list read through the bridge, and the open
// conversation's messages the page asks for in the same breath).
//
// Needs scripts/with-test-env (an X server and a Secret Service). The store is made once.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/persistence.h"
#include "base/random.h"
#include "records/thread.h"
#include "store/db_key.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "testbed_process.h"
#include "transport/relay_transport.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kThreads = 50;
constexpr int kMessagesPerThread = 1000;
// No relay answers here: setup makes no request, and nothing of the first frame needs one.
constexpr const char* kRelayUrl = "http://127.0.0.1:9";
constexpr const char* kToken = "62656e63682d746f6b656e2d62656e63682d746f6b656e2d62656e63682d2121";

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "window_start_bench setup: %s\n", what);
    std::abort();
  }
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

records::Thread thread_with_history(int index) {
  records::Thread t;
  t.id = random_id16();
  t.name = "Peer " + std::to_string(index);
  records::Member peer;
  peer.identity.bytes = random_bytes32();
  peer.nickname = t.name;
  peer.leg = random_id16();  // names no conversation: the load passes it over
  t.members.push_back(peer);
  for (int m = 0; m < kMessagesPerThread; ++m) {
    records::MessageDto msg;
    msg.n = static_cast<std::uint64_t>(m + 1);
    msg.direction = m % 2 == 0 ? "in" : "out";
    msg.text = "message " + std::to_string(m) + " of a long conversation, with some words in it";
    msg.ts = 1'700'000'000'000u + static_cast<std::uint64_t>(m) * 60'000u;
    msg.recv_ts = msg.direction == "in" ? msg.ts + 500 : 0;
    msg.delivered = true;
    t.messages.push_back(std::move(msg));
  }
  t.last_preview = t.messages.back().text;
  t.created_at = 1'700'000'000'000u;
  return t;
}

struct World {
  test::TempDir root;
  std::vector<std::string> env;       // both programs'
  std::vector<std::string> ours_env;  // and, with the real page, what shows the list

  World() {
    const fs::path data = root / "data" / "com.zelkora.app";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    write_file(data / "relay.json",
               std::string(R"({"url": ")") + kRelayUrl + R"(", "tokenFile": "relay-token"})",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_file(data / "relay-token", kToken, fs::perms::owner_read | fs::perms::owner_write);

    // The store, through the core's own code and the Secret Service the program will ask.
    auto key = store::load_or_create_db_key();
    need(key.has_value(), "database key");
    auto opened = store::store_open(data / "zelk.db", std::move(*key));
    need(opened.has_value(), "store");
    auto transport = transport::relay_transport_new(kRelayUrl, kToken);
    need(transport.has_value(), "relay client");
    auto app = app::load_app_state(std::move(*opened), std::move(*transport), "bench");
    need(app.has_value(), "load");
    app->meta.ready = true;
    for (int i = 0; i < kThreads; ++i) {
      records::Thread t = thread_with_history(i);
      const Id16 id = t.id;
      app->threads.put(id, std::move(t));
      need(app::register_thread(*app, id).has_value(), "thread");
    }
    need(app::save_account(*app).has_value(), "account");

    for (const char* dir : {"config", "cache"}) fs::create_directories(root / dir);
    env = {"XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_CACHE_HOME=" + (root / "cache").string(),
           // Both without the accessibility bus, which would only add the same to each.
           "NO_AT_BRIDGE=1"};
    ours_env = env;
#ifndef ZELK_STAND_IN_PAGE
    ours_env.push_back("ZELK_TESTBED_SHOWN=.convo-list .convo");
#endif
  }
};

World& world() {
  static World w;
  return w;
}

struct Start {
  double rendered = 0;  // seconds from the process's start
  double listed = 0;    // 0 when not asked for
};

// From the start of the process to its first frame of the page (and of the list, when the
// environment asks for it); then the window is closed.
Start start_to_first_frame(const fs::path& program, const std::vector<std::string>& env,
                           const fs::path& stderr_file) {
  const auto started = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  test::Testbed process({.program = program, .env = env, .unset = {}, .stderr_file = stderr_file});
  Start out;
  const bool rendered = process.wait_event("rendered", std::chrono::seconds(120)).has_value();
  out.rendered = since();
  const bool listed = std::ranges::any_of(
      env, [](const std::string& e) { return e.starts_with("ZELK_TESTBED_SHOWN="); });
  if (rendered && listed) {
    need(process.wait_event("shown", std::chrono::seconds(120)).has_value(), "list shown");
    out.listed = since();
  }
  if (!rendered) {
    std::fprintf(stderr, "%s did not render:\n%s\n", program.c_str(),
                 process.stderr_text().c_str());
    std::abort();
  }
  process.call("close");
  need(process.wait_exit(std::chrono::seconds(60)) == 0, "exit after close");
  return out;
}

void BM_ColdStart(benchmark::State& state) {
  World& w = world();
  double ours = 0, listed = 0, bare = 0;
  int n = 0;
  for (auto _ : state) {
    // Alternating which goes first, so neither always finds the caches warmer.
    Start a, b;
    if (n % 2 == 0) {
      a = start_to_first_frame(ZELK_TESTBED, w.ours_env, w.root / "ours.err");
      b = start_to_first_frame(ZELK_BARE_WINDOW, w.env, w.root / "bare.err");
    } else {
      b = start_to_first_frame(ZELK_BARE_WINDOW, w.env, w.root / "bare.err");
      a = start_to_first_frame(ZELK_TESTBED, w.ours_env, w.root / "ours.err");
    }
    state.SetIterationTime(a.rendered);
    ours += a.rendered;
    listed += a.listed;
    bare += b.rendered;
    ++n;
  }
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["bare_ms"] = 1000 * bare / n;
  state.counters["ratio"] = ours / bare;
  if (listed > 0) {
    state.counters["listed_ms"] = 1000 * listed / n;
    state.counters["listed_ratio"] = listed / bare;
  }
}
BENCHMARK(BM_ColdStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
