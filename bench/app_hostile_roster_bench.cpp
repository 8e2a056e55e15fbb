// The work one hostile body makes, over a local relay (zelk-relay on loopback, plain HTTP).
//
// BM_HostileRoster: a member of a group of four seats sends a roster of 2,000 strangers whose
// keys are larger than the receiver's (so the receiver would make every introduction itself),
// paired in the same loop with a roster naming one stranger, sent in another such group. One
// iteration is one of each: the time from its arrival until the receiver's poll has handled it.
// The counters give both times per roster and their ratio: a roster acts on at most the seats
// its thread has left, so the ratio must stay near 1 (it grows with the roster's 177 KB, not
// with 2,000 uploads, invites and tickets).
//
// BM_HostileAnnouncement: the same for a contact's device announcement of 500 devices against
// one of a single device, in a one-to-one chat.
//
// BM_HostileOffers: a group member sends 300 mesh offers naming the same other member, each
// with a new link, against 300 texts from the same contact in a one-to-one chat, paired in
// the same loop. One iteration is one batch of each: the time from the whole batch's arrival
// until the receiver's polls have handled it. An introduction is passed on once and a poll's
// requests are bounded per sender, so the ratio must stay near 1.
//
// Every iteration names new keys, so that nothing is skipped as offered before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "base/hash.h"
#include "store/store.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

#include "bench_installation.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;
using app::MemberEntry;
using app::MessageBody;

constexpr int kRosterEntries = 2000;
constexpr int kDevices = 500;

using bench::connect;
using bench::Installation;
using bench::need;

// A key larger than almost any other: 30 bytes 0xff, then the number.
Key32 large_key(std::uint32_t n) {
  Key32 key;
  key.bytes.fill(0xff);
  key.bytes[28] = static_cast<std::uint8_t>(n >> 24);
  key.bytes[29] = static_cast<std::uint8_t>(n >> 16);
  key.bytes[30] = static_cast<std::uint8_t>(n >> 8);
  key.bytes[31] = static_cast<std::uint8_t>(n);
  return key;
}

struct World {
  std::unique_ptr<test::RelayServer> relay;
  test::TempDir dir;
  std::optional<Installation> sender, receiver;
  Id16 big_group, small_group, chat_a, chat_b;
  std::uint32_t next_key = 0;

  World() {
    test::RelayOptions options;
    options.tls = false;
    relay = test::RelayServer::start(options);
    sender.emplace(dir, "sender", *relay);
    receiver.emplace(dir, "receiver", *relay);
    // Four chats the receiver takes for groups of four seats (two of them) and one-to-one
    // chats (the other two): the rosters' and announcements' threads.
    for (Id16* id : {&big_group, &small_group, &chat_a, &chat_b}) *id = connect(*receiver, *sender);
    for (const Id16& id : {big_group, small_group}) {
      records::Thread& thread = test::edit_thread(**receiver, id);
      thread.is_group = true;
      thread.max_seats = 4;
      need(app::save_thread(**receiver, id).has_value(), "save");
    }
    sender->settle();
    receiver->settle();
  }

  MessageBody roster(int entries) {
    MessageBody::Roster body;
    for (int i = 0; i < entries; ++i) {
      body.members.push_back({large_key(next_key++), "Stranger"});
    }
    return MessageBody{std::move(body)};
  }
  MessageBody announcement(int devices) {
    MessageBody::DeviceAnnounce body;
    for (int i = 0; i < devices; ++i) body.devices.push_back(large_key(next_key++));
    return MessageBody{std::move(body)};
  }

  // Seconds from the body's arrival in the receiver's relay client until its polls have handled
  // it.
  double handle(const Id16& leg, const MessageBody& body) {
    need(app::send_to_conversation(**sender, leg, body).has_value(), "send");
    need(test::eventually(
             [&] {
               auto queue = (*receiver)->transport.fetch_envelopes((*receiver)->own_identity());
               return queue && !queue->empty();
             },
             std::chrono::minutes(1)),
         "arrival");
    const auto start = Clock::now();
    receiver->settle();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

World& world() {
  static World w;
  return w;
}

constexpr int kBatch = 300;

// A group of the receiver's with the offering member and the member it names (the smaller key
// offers), and a one-to-one chat with the offering member for the texts.
struct OfferWorld {
  std::unique_ptr<test::RelayServer> relay;
  test::TempDir dir;
  std::optional<Installation> a, b, receiver;
  Installation* offering = nullptr;
  Installation* named = nullptr;
  Id16 group, chat;

  OfferWorld() {
    test::RelayOptions options;
    options.tls = false;
    relay = test::RelayServer::start(options);
    a.emplace(dir, "a", *relay);
    b.emplace(dir, "b", *relay);
    receiver.emplace(dir, "receiver", *relay);
    const bool a_smaller = (*a)->own_identity() < (*b)->own_identity();
    offering = a_smaller ? &*a : &*b;
    named = a_smaller ? &*b : &*a;
    group = connect(*receiver, *offering);
    chat = connect(*receiver, *offering);
    const Id16 named_leg = connect(*receiver, *named);
    records::Thread& thread = test::edit_thread(**receiver, group);
    thread.is_group = true;
    thread.max_seats = 4;
    thread.members.push_back(
        records::Member{(*named)->own_identity(), "Named", named_leg, 0, false});
    need(app::save_thread(**receiver, group).has_value(), "save");
    offering->settle();
    receiver->settle();
  }

  // Seconds from the arrival of all `count` bodies until the receiver's polls have handled them.
  double handle(const Id16& leg, const std::function<MessageBody(int)>& body, int count) {
    for (int i = 0; i < count; ++i) {
      need(app::send_to_conversation(**offering, leg, body(i)).has_value(), "send");
    }
    need(test::eventually(
             [&] {
               auto queue = (*receiver)->transport.fetch_envelopes((*receiver)->own_identity());
               return queue && queue->size() >= static_cast<std::size_t>(count);
             },
             std::chrono::minutes(1)),
         "arrival");
    const auto start = Clock::now();
    receiver->settle();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_HostileOffers(benchmark::State& state) {
  static OfferWorld w;
  const Key32 named = (*w.named)->own_identity();
  double offers = 0;
  double texts = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    offers += w.handle(
        w.group,
        [&](int i) {
          return MessageBody{MessageBody::MeshOffer{
              named, "zelk://invite/" + std::to_string(round) + "." + std::to_string(i)}};
        },
        kBatch);
    texts += w.handle(
        w.chat,
        [&](int i) {
          return MessageBody{
              MessageBody::Text{"text " + std::to_string(round) + "." + std::to_string(i)}};
        },
        kBatch);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["offers_s"] = offers / n;
  state.counters["texts_s"] = texts / n;
  state.counters["ratio"] = texts > 0 ? offers / texts : 0;
}
BENCHMARK(BM_HostileOffers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void paired(benchmark::State& state, const Id16& big_leg, const Id16& small_leg, bool roster,
            int big_count) {
  World& w = world();
  double big = 0;
  double small = 0;
  for (auto _ : state) {
    big += w.handle(big_leg, roster ? w.roster(big_count) : w.announcement(big_count));
    small += w.handle(small_leg, roster ? w.roster(1) : w.announcement(1));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["big_s"] = big / n;
  state.counters["one_s"] = small / n;
  state.counters["ratio"] = small > 0 ? big / small : 0;
}

void BM_HostileRoster(benchmark::State& state) {
  World& w = world();
  paired(state, w.big_group, w.small_group, true, kRosterEntries);
}
BENCHMARK(BM_HostileRoster)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HostileAnnouncement(benchmark::State& state) {
  World& w = world();
  paired(state, w.chat_a, w.chat_b, false, kDevices);
}
BENCHMARK(BM_HostileAnnouncement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
