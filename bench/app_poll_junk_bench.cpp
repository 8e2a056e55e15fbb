// A poll over a local relay (zelk-relay on loopback, plain HTTP) that finds Olm-shaped junk:
//
// BM_JunkPoll: 300 records posted by a holder of the relay token at the next counter of one
// conversation, each a well-formed Olm message on a random ratchet key with a random MAC (what
// only a try can refuse), paired in the same loop with 300 real texts from the peer on another
// conversation. One iteration is one of each: the time from the last record's arrival in the
// receiver's relay client until its polls have taken everything up. The counters give both
// times and their ratio: a junk record costs one Diffie-Hellman step and a refusal, a text a
// decryption, a shown message and its share of the writes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/send_message.h"
#include "base/hash.h"
#include "base/random.h"
#include "olm/message.h"
#include "session/olm_wire.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/envelope.h"

#include "bench_installation.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
using bench::connect;
using bench::Installation;
using bench::need;

constexpr std::size_t kRecords = 300;

Bytes olm_shaped_junk() {
  Key32 ratchet_key;
  ratchet_key.bytes = random_bytes32();
  const auto block = random_bytes32();
  Bytes body = olm::encode_normal_message_body(ratchet_key, 0, block);
  const auto mac = random_bytes32();
  body.insert(body.end(), mac.begin(), mac.begin() + olm::kMacLength);
  return session::olm_message_bytes({olm::MessageType::Normal, std::move(body)});
}

struct World {
  std::unique_ptr<test::RelayServer> relay;
  test::TempDir dir;
  std::optional<Installation> sender, receiver;
  Id16 junk_chat, text_chat;
  int round = 0;

  World() {
    test::RelayOptions options;
    options.tls = false;
    relay = test::RelayServer::start(options);
    sender.emplace(dir, "sender", *relay);
    receiver.emplace(dir, "receiver", *relay);
    for (Id16* id : {&junk_chat, &text_chat}) *id = connect(*receiver, *sender);
    sender->settle();
    receiver->settle();
  }

  void wait_queued(std::size_t count) {
    need(test::eventually(
             [&] {
               auto queue = (*receiver)->transport.fetch_envelopes((*receiver)->own_identity());
               return queue && queue->size() >= count;
             },
             std::chrono::minutes(1)),
         "arrival");
  }
  double settle_timed() {
    const auto start = Clock::now();
    receiver->settle();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double junk() {
    const auto member = test::member_of(**receiver, junk_chat, (*sender)->own_identity());
    need(member.has_value(), "member");
    transport::Envelope e;
    e.route = channel_id(member->leg);
    e.from = (*sender)->own_identity();
    e.to = (*receiver)->own_identity();
    e.epoch = member->epoch;
    e.n = test::conversation_of(**sender, member->leg).n_send;
    const std::string target = "/inbox/" + hex_encode_32((*receiver)->own_identity());
    for (std::size_t i = 0; i < kRecords; ++i) {
      e.ciphertext = olm_shaped_junk();
      need(relay->raw_request("POST", target, transport::write_relay_frame(e)).first < 300, "post");
    }
    wait_queued(kRecords);
    return settle_timed();
  }

  double texts() {
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::string text = "text " + std::to_string(round) + "/" + std::to_string(i);
      need(app::send_message(**sender, id_to_hex(text_chat), text).has_value(), "send");
    }
    ++round;
    wait_queued(kRecords);
    return settle_timed();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_JunkPoll(benchmark::State& state) {
  World& w = world();
  double junk = 0;
  double texts = 0;
  for (auto _ : state) {
    junk += w.junk();
    texts += w.texts();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["junk_s"] = junk / n;
  state.counters["texts_s"] = texts / n;
  state.counters["ratio"] = texts > 0 ? junk / texts : 0;
}
BENCHMARK(BM_JunkPoll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
