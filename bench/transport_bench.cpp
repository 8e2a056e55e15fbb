// Speed of the relay client: delivering into a device queue and copying it out with 1,000 and
// 40,000 envelopes queued (40,000 is the queue's bound, where each new envelope makes it drop
// one), and post round trips per second to a local relay over plain HTTP and TLS. The
// duplicate check is a hash look-up and a drop at the bound moves nothing, so a delivery
// should cost the same at any queue size; the "vs_scan" counter is how many times slower the
// obvious alternative, a scan of the queue, is on the same queue in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "support/relay_server.h"
#include "transport/device_queue.h"
#include "transport/relay_transport.h"

namespace {

using namespace zelk;
using namespace zelk::transport;

Key32 device_key() {
  Key32 k;
  k.bytes.fill(7);
  return k;
}

Envelope make(std::uint64_t n) {
  Envelope e;
  e.route.bytes.fill(3);
  e.from.bytes.fill(4);
  e.to = device_key();
  e.n = n;
  e.epoch = 1;
  e.ciphertext.assign(160, static_cast<std::uint8_t>(n));  // about a short text message
  return e;
}

void fill(DeviceMap& devices, std::size_t count) {
  std::vector<Envelope> batch;
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) batch.push_back(make(i));
  deliver_to_device(devices, device_key(), std::move(batch));
}

// One new envelope per iteration into a queue that already holds range(0). With range(0) above
// zero that is also the queue's bound, so every delivery makes it drop its oldest and the
// queue stays at that size; with zero the queue grows from empty to the default bound.
void BM_DeliverNew(benchmark::State& state) {
  DeviceMap devices;
  if (state.range(0) > 0) devices.bounds.max_envelopes = static_cast<std::size_t>(state.range(0));
  fill(devices, static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 1ull << 40;
  for (auto _ : state) {
    std::vector<Envelope> one;
    one.push_back(make(n++));
    deliver_to_device(devices, device_key(), std::move(one));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverNew)->Arg(0)->Arg(1000)->Arg(40000);

// The common case of an inbox re-read: an envelope that is already queued.
void BM_DeliverDuplicate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  DeviceMap devices;
  const auto size = static_cast<std::size_t>(state.range(0));
  fill(devices, size);
  std::uint64_t i = 0;
  const auto started = Clock::now();
  for (auto _ : state) {
    std::vector<Envelope> one;
    one.push_back(make(i++ % size));
    deliver_to_device(devices, device_key(), std::move(one));
  }
  const double ours = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                      static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());

  // The same look-ups as a scan of the same queue's keys, a bounded number of times.
  std::vector<DuplicateKey> queue;
  for (const Envelope& e : queued_envelopes(devices, device_key()))
    queue.push_back(DuplicateKey::of(e));
  const int rounds = size > 10000 ? 50 : 5000;
  const auto scan_started = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    const DuplicateKey key = DuplicateKey::of(make(size - 1 - static_cast<std::size_t>(r) % size));
    const bool dup =
        std::any_of(queue.begin(), queue.end(), [&](const DuplicateKey& q) { return q == key; });
    benchmark::DoNotOptimize(dup);
  }
  const double scan =
      std::chrono::duration<double, std::nano>(Clock::now() - scan_started).count() / rounds;
  state.counters["vs_scan"] = scan / ours;
}
BENCHMARK(BM_DeliverDuplicate)->Arg(1000)->Arg(40000);

// What every poll does: copy the whole queue out.
void BM_FetchEnvelopes(benchmark::State& state) {
  DeviceMap devices;
  fill(devices, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto copy = queued_envelopes(devices, device_key());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchEnvelopes)->Arg(1000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// Post round trips to a local relay: range(0) is 1 for TLS.
void BM_PostRoundTrip(benchmark::State& state) {
  static std::unique_ptr<test::RelayServer> server = test::RelayServer::start();
  const bool tls = state.range(0) == 1;
  auto transport =
      relay_transport_new(tls ? server->https_url() : server->http_url(), server->token());
  if (!transport) {
    state.SkipWithError("no transport");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    Envelope e = make(n++);
    e.to.bytes[0] = static_cast<std::uint8_t>(n % 251);  // spread over inboxes, each stays bounded
    if (!transport->post_envelope(e)) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
