// poll over a local relay (zelk-relay on loopback, plain HTTP), in two benchmarks:
//
// BM_IdlePoll: a poll that finds nothing new, on an App with 50 one-to-one threads of 1,000
// messages each that has handled 100,000 envelopes (acknowledgements its peer sent over the
// relay) in this run, against its twin: an App with the same threads and messages that has
// handled none, polled in turn with it in the same loop. One iteration is 200 polls of each;
// the counters give both times per poll, their ratio, which must stay below 2 (an idle poll
// must cost what is new, not what is old), and the cost of one thread in the poll.
//
// 100,000 envelopes are months of the busiest inbox, and the relay keeps a week of records
// (what a client reads back at once bounds an inbox): the setup's relay has every bound as it
// ships but keeps records for kRetentionSeconds only, so that they pass through one inbox in
// batches that the history's poll takes up as they come.
//
// BM_MessageTrip: one message from send_message on one App until the peer's poll shows it,
// the push over the relay's WebSocket included (the receiver polls in a loop, as its timer
// would, only without the wait).
//
// The setup (50 first contacts, 100,000 posts) takes a while and is made once per process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "base/hash.h"
#include "session/conversation.h"
#include "store/store.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/frame_envelope.h"
#include "transport/relay_http.h"
#include "transport/relay_transport.h"

#include "bench_installation.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 50;
constexpr int kMessagesPerThread = 1000;
constexpr int kHandledEnvelopes = 100'000;
// Envelopes posted before the receiver polls; well below what the relay keeps per inbox and
// what it queues per push socket, so none is lost on the way.
constexpr int kBatch = 400;
constexpr int kPosters = 8;
// Longer than a batch takes to reach the history's relay client over the push socket.
constexpr const char* kRetentionSeconds = "2";

using bench::connect;
using bench::Installation;
using bench::need;

// Posts the envelopes from kPosters threads, each with its own HTTP client.
void post_all(const std::vector<transport::Envelope>& envelopes,
              std::vector<transport::RelayHttp>& clients) {
  std::vector<std::thread> posters;
  for (std::size_t p = 0; p < clients.size(); ++p) {
    posters.emplace_back([&, p] {
      for (std::size_t i = p; i < envelopes.size(); i += clients.size()) {
        need(clients[p].post_envelope(envelopes[i]).has_value(), "post");
      }
    });
  }
  for (auto& t : posters) t.join();
}

// 50 threads of 1,000 messages with `peer`, as a long-used installation has them.
std::vector<Id16> long_threads(Installation& app, Installation& peer) {
  std::vector<Id16> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(connect(app, peer));
  for (const Id16& id : ids) {
    records::Thread& thread = test::edit_thread(*app, id);
    for (int m = 0; m < kMessagesPerThread; ++m) {
      records::MessageDto message;
      message.n = static_cast<std::uint64_t>(m);
      message.direction = m % 2 == 0 ? "in" : "out";
      message.text = "message number " + std::to_string(m) + " of a long conversation";
      message.ts = 1'700'000'000'000u + static_cast<std::uint64_t>(m);
      message.delivered = true;
      thread.messages.push_back(std::move(message));
    }
    need(app::save_thread(*app, id).has_value(), "save thread");
  }
  return ids;
}

struct World {
  std::unique_ptr<test::RelayServer> relay;
  test::TempDir dir;
  std::optional<Installation> history, twin, peer, sender, receiver;
  Id16 trip;

  World() {
    test::RelayOptions options;
    options.tls = false;
    options.extra_args = {"--inbox-max-age", kRetentionSeconds};
    relay = test::RelayServer::start(options);
    history.emplace(dir, "history", *relay);
    twin.emplace(dir, "twin", *relay);
    peer.emplace(dir, "peer", *relay);
    sender.emplace(dir, "sender", *relay);
    receiver.emplace(dir, "receiver", *relay);
    trip = connect(*sender, *receiver);

    const std::vector<Id16> ids = long_threads(*history, *peer);
    (void)long_threads(*twin, *peer);
    twin->settle([] { return true; });

    std::vector<transport::RelayHttp> clients;
    for (int p = 0; p < kPosters; ++p) {
      auto client = transport::RelayHttp::create(relay->http_url(), SecretText(relay->token()));
      need(client.has_value(), "poster");
      clients.push_back(std::move(*client));
    }
    // Acknowledgements from the peer: each is decrypted and handled by the history's poll.
    for (int b = 0; b < kHandledEnvelopes / kBatch; ++b) {
      const Id16& id = ids[static_cast<std::size_t>(b % kThreads)];
      session::Conversation& conversation = test::edit_conversation(**peer, id);
      std::vector<transport::Envelope> batch;
      for (int i = 0; i < kBatch; ++i) {
        auto frame = session::send_ack_frame(conversation);
        need(frame.has_value(), "ack frame");
        batch.push_back(transport::envelope_for_frame(channel_id(id), (*peer)->own_identity(),
                                                      (*history)->own_identity(), 0, *frame));
      }
      post_all(batch, clients);
      const std::uint64_t sent = conversation.n_send;
      need(test::eventually(
               [&] {
                 auto queue = (*history)->transport.fetch_envelopes((*history)->own_identity());
                 return queue && queue->size() >= static_cast<std::size_t>(kBatch);
               },
               std::chrono::minutes(1)),
           "delivery");
      history->settle([&] { return test::conversation_of(**history, id).n_recv == sent; });
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_IdlePoll(benchmark::State& state) {
  World& w = world();
  constexpr int kPolls = 200;
  double history_ns = 0;
  double twin_ns = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // In turn, so that whatever else the machine does meanwhile weighs on both alike.
    double ours = 0;
    for (int i = 0; i < kPolls; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(app::poll(**w.history));
      const auto middle = Clock::now();
      benchmark::DoNotOptimize(app::poll(**w.twin));
      const auto end = Clock::now();
      ours += std::chrono::duration<double, std::nano>(middle - start).count();
      twin_ns += std::chrono::duration<double, std::nano>(end - middle).count();
    }
    history_ns += ours;
    state.SetIterationTime(ours / 1e9);
    ++rounds;
  }
  // Per poll; the iteration itself is kPolls polls of the App with the history.
  const double polls = static_cast<double>(rounds) * kPolls;
  const double threads = static_cast<double>((*w.history)->threads.size());
  state.counters["history_ns"] = history_ns / polls;
  state.counters["twin_ns"] = twin_ns / polls;
  state.counters["ratio"] = history_ns / twin_ns;
  state.counters["threads"] = threads;
  state.counters["ns_per_thread"] = history_ns / polls / threads;
  double received = 0;  // every frame taken up, the first contacts' included
  for (const auto& [id, conversation] : (*w.history)->conversations) {
    received += static_cast<double>(conversation.n_recv);
  }
  state.counters["received_frames"] = received;
}
BENCHMARK(BM_IdlePoll)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_MessageTrip(benchmark::State& state) {
  World& w = world();
  const std::string id = id_to_hex(w.trip);
  for (auto _ : state) {
    need(app::send_message(**w.sender, id, "ping").has_value(), "send");
    std::uint64_t shown = 0;
    while (shown == 0) {
      auto n = app::poll(**w.receiver);
      need(n.has_value(), "poll");
      shown = *n;
    }
    state.PauseTiming();
    // The sender takes up the acknowledgement, as its own timer would.
    need(app::poll(**w.sender).has_value(), "sender poll");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MessageTrip)->Unit(benchmark::kMillisecond);

}  // namespace
