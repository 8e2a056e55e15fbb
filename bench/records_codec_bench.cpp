// The strict record codec against nlohmann-json's own DOM parse and dump of the same text:
// reading and writing a thread of 2,000 messages and 8 members, as the store does at load and
// on every poll. The ratio counters are ours over nlohmann's (below 1 means faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "records/thread.h"

namespace {

using zelk::records::Thread;

Thread big_thread() {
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
  for (int i = 0; i < 2000; ++i) {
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

const Thread& thread() {
  static const Thread t = big_thread();
  return t;
}
const std::string& text() {
  static const std::string s = zelk::records::serialize_thread(thread());
  return s;
}

template <class F>
double seconds_per_call(F f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
}

void BM_ReadThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelk::records::deserialize_thread(text()));
  const double ours =
      seconds_per_call([] { benchmark::DoNotOptimize(zelk::records::deserialize_thread(text())); });
  const double peer =
      seconds_per_call([] { benchmark::DoNotOptimize(nlohmann::json::parse(text())); });
  state.counters["ratio_vs_nlohmann_parse"] = ours / peer;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadThread)->Unit(benchmark::kMicrosecond);

void BM_WriteThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelk::records::serialize_thread(thread()));
  static const nlohmann::json dom = nlohmann::json::parse(text());
  const double ours =
      seconds_per_call([] { benchmark::DoNotOptimize(zelk::records::serialize_thread(thread())); });
  const double peer = seconds_per_call([] { benchmark::DoNotOptimize(dom.dump()); });
  state.counters["ratio_vs_nlohmann_dump"] = ours / peer;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_WriteThread)->Unit(benchmark::kMicrosecond);

}  // namespace
