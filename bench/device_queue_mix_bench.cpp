// Speed of a device queue for 40,000 envelopes that share route, sender, counter, epoch and kind
// and differ only in their bytes, against 40,000 with distinct counters, in the same run and
// through the paths the listener and poll take: half arrive as single pushes, then a reconnect's
// inbox read brings all 40,000 (half of them queued already), poll copies the queue and
// releases every envelope, and a second reconnect reads all 40,000 once more (all released).
// Each iteration times the mixes one after the other; "ratio" is same-counter / distinct and
// should stay near 1 (the duplicate check must not depend on which fields are shared), and so
// should "alike_ratio", for distinct routes and senders that agree in their first 8 bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "transport/device_queue.h"

namespace {

using namespace zelk;
using namespace zelk::transport;

constexpr std::size_t kCount = 40'000;

Key32 device_key() {
  Key32 k;
  k.bytes.fill(7);
  return k;
}

enum class Mix { Distinct, SameCounter, AlikeRoutes };

// The i-th envelope: at counter i, at counter 5 for all of them, or at counter 5 on routes and
// from senders that differ only in their last bytes. The bytes always differ.
Envelope make(std::size_t i, Mix mix) {
  Envelope e;
  e.route.bytes.fill(3);
  e.from.bytes.fill(4);
  if (mix == Mix::AlikeRoutes) {
    e.route.bytes[15] = static_cast<std::uint8_t>(i);
    e.route.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    e.from.bytes[31] = static_cast<std::uint8_t>(i >> 16);
  }
  e.to = device_key();
  e.n = mix == Mix::Distinct ? i : 5;
  e.epoch = 1;
  e.ciphertext.assign(160, 0x5a);  // about a short text message
  for (std::size_t b = 0; b < 8; ++b) e.ciphertext[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return e;
}

// One pass through the real paths; returns the nanoseconds it took.
double one_pass(Mix mix) {
  std::vector<Envelope> inbox;
  inbox.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) inbox.push_back(make(i, mix));
  DeviceMap devices;
  const Key32 me = device_key();
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCount / 2; ++i) deliver_to_device(devices, me, {inbox[i]});
  deliver_to_device(devices, me, inbox);
  std::vector<Envelope> fetched = queued_envelopes(devices, me);
  std::vector<DuplicateKey> finished;
  finished.reserve(fetched.size());
  for (const Envelope& e : fetched) finished.push_back(DuplicateKey::of(e));
  release_envelopes(devices, me, finished);
  deliver_to_device(devices, me, inbox);
  const auto took = std::chrono::steady_clock::now() - started;
  if (fetched.size() != kCount || !queued_envelopes(devices, me).empty()) return -1;
  return std::chrono::duration<double, std::nano>(took).count();
}

void BM_SameCounterAgainstDistinct(benchmark::State& state) {
  double same = 0, distinct = 0, alike = 0;
  for (auto _ : state) {
    const double d = one_pass(Mix::Distinct);
    const double s = one_pass(Mix::SameCounter);
    const double a = one_pass(Mix::AlikeRoutes);
    if (d < 0 || s < 0 || a < 0) {
      state.SkipWithError("the queue lost or kept envelopes");
      return;
    }
    distinct += d;
    same += s;
    alike += a;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["distinct_ms"] = distinct / n / 1e6;
  state.counters["same_ms"] = same / n / 1e6;
  state.counters["ratio"] = same / distinct;
  state.counters["alike_ratio"] = alike / distinct;
}
BENCHMARK(BM_SameCounterAgainstDistinct)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end());
    });

}  // namespace
