// Cold start of the desktop program against a bare web view, in the same loop: from the
// process's start to the first frame that shows the page, in a real window under Xvfb.
//
// Ours: zelkora-testbed (the program with its test build's control channel) on a store of 50
// one-to-one threads of 1,000 messages each, so setup loads all of them before the page is
// served. Its first render is the first frame in which the page's root element has content;
// the peer's, zelk-bare-window's (a GTK window of the same size whose WebKitGTK view loads an
// empty page from a custom scheme), the first frame of its page. Both are seen the same way:
// two animation frames after the content is there. Iteration time is ours; the counters give
// the medians of both times in milliseconds and of the ratio of each run to its pair, which
// must stay below 1.3.
//
// With the real page, `listed_ms` and `listed_ratio` add the first frame that shows the
// sidebar's conversation rows (the profile and the list read through the bridge, and the open
// conversation's messages the page asks for in the same breath); that ratio must stay below
// 1.5. After the runs it prints min / median / max of every figure, and of each phase of our
// start as the test build traces it (setup's steps, the page's files, its first commands), so
// that where the time goes stays in the output.
//
// A second peer, zelk-page-window, is the bare window showing the program's own page from the
// same asset table, with a bridge that answers nothing, so that the page shows its first view
// (onboarding) and stays there. It splits our time in two: what the page itself costs the
// engine (its script, styles, font lookups and painting) against the empty page, and what the
// program adds to that (its larger process, setup, the bridge, the commands and the views the
// answers bring).
//
// Needs scripts/with-test-env (an X server and a Secret Service). The store is made once.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// One start: each phase's time in milliseconds from the process's start, by name; a phase the
// run did not reach is absent. The program's test build traces its start (shell_observer.h):
// main entered, window made, setup's steps on the worker, the page's files and its first
// commands, the load, the first frame and the list; the bare window has fewer.
using Phases = std::map<std::string, double>;

struct Start {
  double rendered = 0;  // seconds from the process's start
  double listed = 0;    // 0 when not asked for
  Phases phases;
};

// What the trace's events say, as milliseconds since `started`.
Phases phases_of(const std::deque<nlohmann::json>& events, Clock::time_point started) {
  const double origin_us = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count());
  const auto ms = [&](const nlohmann::json& us) { return (us.get<double>() - origin_us) / 1000; };
  Phases out;
  const auto first = [&](const std::string& name, double at) { out.try_emplace(name, at); };
  for (const nlohmann::json& e : events) {
    if (!e.is_object() || !e.contains("event") || !e.contains("us")) continue;
    const std::string name = e["event"];
    if (name == "started" || name == "window" || name == "rendered" || name == "shown") {
      first(name, ms(e["us"]));
    } else if (name == "load") {
      first("load " + e.value("stage", std::string()), ms(e["us"]));
    } else if (name == "setup") {
      first("setup started", ms(e["started_us"]));
      for (const auto& [step, at] : e["steps"].items()) first("setup " + step, ms(at));
      first("setup ended", ms(e["ended_us"]));
      first("setup on main", ms(e["us"]));
    } else if (name == "file") {
      std::string path = e.value("path", std::string());
      // "/assets/index-SBNak-VU.js" -> "index.js": the build's tag changes with every build.
      if (const auto dash = path.find('-'), dot = path.rfind('.');
          dash != std::string::npos && dot != std::string::npos && dash < dot)
        path = path.substr(path.rfind('/') + 1, dash - path.rfind('/') - 1) + path.substr(dot);
      first("file " + path + " asked", ms(e["requested_us"]));
      first("file " + path + " served", ms(e["us"]));
    } else if (name == "command") {
      const std::string command = e.value("name", std::string());
      first("command " + command + " asked", ms(e["requested_us"]));
      first("command " + command + " answered", ms(e["us"]));
    }
  }
  return out;
}

// From the start of the process to its first frame of the page (and of the list, when the
// environment asks for it); then the window is closed.
Start start_to_first_frame(const fs::path& program, const std::vector<std::string>& env,
                           const fs::path& stderr_file) {
  const auto started = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  test::Testbed process({.program = program, .env = env, .unset = {}, .stderr_file = stderr_file});
  Start out;
  const auto rendered = process.wait_event("rendered", std::chrono::seconds(120));
  out.rendered = since();
  const bool listed = std::ranges::any_of(
      env, [](const std::string& e) { return e.starts_with("ZELK_TESTBED_SHOWN="); });
  std::optional<nlohmann::json> shown;
  if (rendered && listed) {
    shown = process.wait_event("shown", std::chrono::seconds(120));
    need(shown.has_value(), "list shown");
    out.listed = since();
  }
  if (!rendered) {
    std::fprintf(stderr, "%s did not render:\n%s\n", program.c_str(),
                 process.stderr_text().c_str());
    std::abort();
  }
  process.call("close");
  std::deque<nlohmann::json> events = process.events();
  events.push_back(*rendered);
  if (shown) events.push_back(*shown);
  need(process.wait_exit(std::chrono::seconds(60)) == 0, "exit after close");
  out.phases = phases_of(events, started);
  return out;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// Each phase's min/median/max over the runs, in the order of its median.
void print_phases(const char* title, const std::vector<Phases>& runs) {
  std::map<std::string, std::vector<double>> by_phase;
  for (const Phases& run : runs)
    for (const auto& [name, at] : run) by_phase[name].push_back(at);
  std::vector<std::pair<std::string, Spread>> rows;
  for (auto& [name, values] : by_phase) rows.emplace_back(name, spread_of(values));
  std::ranges::sort(rows, {}, [](const auto& row) { return row.second.median; });
  std::printf("%s: ms from the process's start, min / median / max over %zu runs\n", title,
              runs.size());
  for (const auto& [name, s] : rows)
    std::printf("  %-38s %8.1f %8.1f %8.1f\n", name.c_str(), s.min, s.median, s.max);
}

// Durations between two phases of one run, as min/median/max over the runs.
void print_spans(const std::vector<Phases>& runs) {
  struct Span {
    const char* name;
    const char* from;
    const char* to;
  };
  static constexpr Span kSpans[] = {
      {"process start to main", "", "started"},
      {"main to window made", "started", "window"},
      {"setup: folder and relay settings", "setup started", "setup settings"},
      {"setup: credential store read", "setup settings", "setup key"},
      {"setup: store open", "setup key", "setup store"},
      {"setup: relay client", "setup store", "setup relay"},
      {"setup: load_app_state", "setup relay", "setup loaded"},
      {"setup: whole step", "setup started", "setup ended"},
      {"setup's end to the main loop", "setup ended", "setup on main"},
      {"index.html asked to served", "file /index.html asked", "file /index.html served"},
      {"index.html served to load finished", "file /index.html served", "load finished"},
      {"load finished to rendered", "load finished", "rendered"},
      {"get_profile asked to answered", "command get_profile asked",
       "command get_profile answered"},
      {"list_conversations asked to answered", "command list_conversations asked",
       "command list_conversations answered"},
      {"rendered to shown", "rendered", "shown"},
  };
  std::printf("spans: ms, min / median / max\n");
  for (const Span& span : kSpans) {
    std::vector<double> values;
    for (const Phases& run : runs) {
      const auto to = run.find(span.to);
      if (to == run.end()) continue;
      if (*span.from == '\0') {
        values.push_back(to->second);
        continue;
      }
      if (const auto from = run.find(span.from); from != run.end())
        values.push_back(to->second - from->second);
    }
    if (values.empty()) continue;
    const Spread s = spread_of(values);
    std::printf("  %-38s %8.1f %8.1f %8.1f\n", span.name, s.min, s.median, s.max);
  }
}

void BM_ColdStart(benchmark::State& state) {
  World& w = world();
  std::vector<double> ours, listed, bare, ratio, listed_ratio, page, page_ratio, ours_page_ratio;
  std::vector<Phases> ours_phases, bare_phases, page_phases;
  int n = 0;
  for (auto _ : state) {
    // Taking turns at going first, so that none always finds the caches warmer.
    Start a, b, c;
    const auto ours_start = [&] {
      a = start_to_first_frame(ZELK_TESTBED, w.ours_env, w.root / "ours.err");
    };
    const auto bare_start = [&] {
      b = start_to_first_frame(ZELK_BARE_WINDOW, w.env, w.root / "bare.err");
    };
    const auto page_start = [&] {
      c = start_to_first_frame(ZELK_PAGE_WINDOW, w.env, w.root / "page.err");
    };
    const std::function<void()> order[3] = {ours_start, bare_start, page_start};
    for (int k = 0; k < 3; ++k) order[(n + k) % 3]();
    state.SetIterationTime(a.rendered);
    ours.push_back(1000 * a.rendered);
    bare.push_back(1000 * b.rendered);
    page.push_back(1000 * c.rendered);
    ratio.push_back(a.rendered / b.rendered);
    page_ratio.push_back(c.rendered / b.rendered);
    ours_page_ratio.push_back(a.rendered / c.rendered);
    if (a.listed > 0) {
      listed.push_back(1000 * a.listed);
      listed_ratio.push_back(a.listed / b.rendered);
    }
    ours_phases.push_back(std::move(a.phases));
    bare_phases.push_back(std::move(b.phases));
    page_phases.push_back(std::move(c.phases));
    ++n;
  }
  // Medians: one slow start (a busy machine) moves a mean, not them.
  state.counters["ours_ms"] = spread_of(ours).median;
  state.counters["bare_ms"] = spread_of(bare).median;
  state.counters["ratio"] = spread_of(ratio).median;
  state.counters["page_ms"] = spread_of(page).median;
  if (!listed.empty()) {
    state.counters["listed_ms"] = spread_of(listed).median;
    state.counters["listed_ratio"] = spread_of(listed_ratio).median;
  }
  std::printf("\n");
  const auto row = [](const char* name, const std::vector<double>& values) {
    if (values.empty()) return;
    const Spread s = spread_of(values);
    std::printf("  %-38s %8.2f %8.2f %8.2f\n", name, s.min, s.median, s.max);
  };
  std::printf("first frame and list: min / median / max over %d paired runs\n", n);
  row("ours to the first frame, ms", ours);
  row("bare window to its first frame, ms", bare);
  row("ratio (each run against its pair)", ratio);
  row("ours to the list shown, ms", listed);
  row("list shown against the bare frame", listed_ratio);
  row("bare window with the page, ms", page);
  row("  the page against the bare window", page_ratio);
  row("  ours against the page's window", ours_page_ratio);
  print_phases("ours", ours_phases);
  print_spans(ours_phases);
  print_phases("bare window", bare_phases);
  print_phases("bare window with the page", page_phases);
  std::printf("\n");
}
BENCHMARK(BM_ColdStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
