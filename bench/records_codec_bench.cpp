// The strict record codec against nlohmann-json's own DOM parse and dump of the same text, in
// the same run: reading and writing a thread of 1,000, 10,000 and 50,000 messages and 8
// members, as the store does at every start and on every poll that brings a message (a thread
// is one sealed record). The counters give both times and ours over nlohmann's (at or below 1
// means at least as fast), so the codec must stay linear as a thread grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "records/thread.h"

namespace {

using zelk::records::Thread;

Thread big_thread(int messages) {
  Thread t;
  t.id.bytes.fill(0x5a);
  t.name = "Lesegruppe Ωmega";
  t.is_group = true;
  t.max_seats = 9;
  for (int i = 0; i < 8; ++i) {
    zelk::records::Member m;
    m.identity.bytes.fill(static_cast<std::uint8_t>(200 + i));
    m.nickname = "member " + std::to_string(i);
    m.leg.bytes.fill(static_cast<std::uint8_t>(i));
    t.members.push_back(m);
  }
  for (int i = 0; i < messages; ++i) {
    zelk::records::MessageDto msg;
    msg.n = static_cast<std::uint64_t>(i);
    msg.direction = i % 2 == 0 ? "in" : "out";
    msg.text =
        "message number " + std::to_string(i) + " with a little text, ünïcödé and a \"quote\"";
    msg.ts = 1700000000000u + static_cast<std::uint64_t>(i);
    msg.recv_ts = msg.ts + 5;
    msg.delivered = true;
    if (i % 2 == 0) msg.sender = "member 3";
    t.messages.push_back(msg);
  }
  return t;
}

struct Sample {
  Thread thread;
  std::string text;
  nlohmann::json dom;
};

const Sample& sample(int messages) {
  static std::map<int, Sample> samples;
  auto it = samples.find(messages);
  if (it == samples.end()) {
    Sample s;
    s.thread = big_thread(messages);
    s.text = zelk::records::serialize_thread(s.thread);
    s.dom = nlohmann::json::parse(s.text);
    it = samples.emplace(messages, std::move(s)).first;
  }
  return it->second;
}

using Clock = std::chrono::steady_clock;

// Runs ours and the peer alternately in every iteration, so both see the same machine load;
// the iteration's time is ours.
template <class Ours, class Peer>
void compare(benchmark::State& state, const Sample& s, Ours ours, Peer peer) {
  double ours_s = 0;
  double peer_s = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    ours();
    const auto b = Clock::now();
    peer();
    const auto c = Clock::now();
    const double o = std::chrono::duration<double>(b - a).count();
    ours_s += o;
    peer_s += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["nlohmann_ms"] = peer_s / n * 1e3;
  state.counters["ratio"] = ours_s / peer_s;
  state.counters["MB"] = static_cast<double>(s.text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}

void BM_ReadThread(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  compare(
      state, s,
      [&] {
        auto t = zelk::records::deserialize_thread(s.text);
        if (!t || t->messages.size() != s.thread.messages.size()) state.SkipWithError("read");
        benchmark::DoNotOptimize(t);
      },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(s.text)); });
}
BENCHMARK(BM_ReadThread)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WriteThread(benchmark::State& state) {
  const Sample& s = sample(static_cast<int>(state.range(0)));
  compare(
      state, s, [&] { benchmark::DoNotOptimize(zelk::records::serialize_thread(s.thread)); },
      [&] { benchmark::DoNotOptimize(s.dom.dump()); });
}
BENCHMARK(BM_WriteThread)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
