// Send to shown: one text from send_message on one App until the peer's poll shows it, through
// a local relay (zelk-relay on loopback) over TLS, as the program reaches its relay, and over
// plain HTTP. The receiver polls in a loop, as its timer would, only without the wait; the
// message reaches it through the relay's push over its WebSocket. Between trips the sender
// takes up the acknowledgement, and both sides rest a moment, as two people typing would:
// back-to-back trips would keep every connection's acknowledgements flowing and hide the
// stalls that a quiet connection shows.
//
// The tail is what this measures: the counters give the median, the 99th percentile and the
// largest trip in milliseconds, over a fixed number of trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/send_message.h"
#include "app/persistence.h"
#include "store/store.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

#include "bench_installation.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

constexpr int kTrips = 300;
constexpr auto kRest = std::chrono::milliseconds(30);

using bench::Installation;
using bench::need;

struct Pair {
  test::TempDir dir;
  std::optional<Installation> sender, receiver;
  std::string thread;

  Pair(const std::string& url, const std::string& token) {
    sender.emplace(dir, "sender", url, token);
    receiver.emplace(dir, "receiver", url, token);
    const Id16 id = bench::connect(*sender, *receiver);
    thread = id_to_hex(id);
  }
};

test::RelayServer& relay() {
  static std::unique_ptr<test::RelayServer> server = test::RelayServer::start();
  return *server;
}

double percentile(std::vector<double> sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// range(0): 1 for TLS, 0 for plain HTTP.
void BM_SendToShown(benchmark::State& state) {
  test::RelayServer& server = relay();
  const bool tls = state.range(0) == 1;
  Pair pair(tls ? server.https_url() : server.http_url(), server.token());
  std::vector<double> trips;
  trips.reserve(kTrips);
  for (auto _ : state) {
    const auto start = Clock::now();
    need(app::send_message(**pair.sender, pair.thread, "ping").has_value(), "send");
    std::uint64_t shown = 0;
    while (shown == 0) {
      auto n = app::poll(**pair.receiver);
      need(n.has_value(), "poll");
      shown = *n;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    trips.push_back(ms);
    state.SetIterationTime(ms / 1e3);
    std::this_thread::sleep_for(kRest);
    need(app::poll(**pair.sender).has_value(), "sender poll");
    std::this_thread::sleep_for(kRest);
  }
  std::sort(trips.begin(), trips.end());
  state.counters["p50_ms"] = percentile(trips, 0.50);
  state.counters["p99_ms"] = percentile(trips, 0.99);
  state.counters["max_ms"] = trips.back();
}
BENCHMARK(BM_SendToShown)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(kTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
