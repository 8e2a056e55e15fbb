// A device queue fed envelopes that share route, sender, counter, epoch and kind and differ in
// their bytes, as any holder of the relay token can post them: each distinct one is queued once,
// byte-identical copies are not, releases take out exactly what they name, and what the queue
// remembers of the envelopes that left it stays within its bound, also through the real relay
// and listener.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/relay_server.h"
#include "transport/device_queue.h"
#include "transport/relay_transport.h"
#include "transport_test_util.h"

namespace zelk::transport {
namespace {

using test::eventually;
using test::RelayServer;
using testing::envelope;
using testing::key_of;

// What the queue remembers of envelopes that left it, by default: what one relay inbox holds.
constexpr std::size_t kRemembered = 40'000;

// The envelope named `name`: all of them at counter 7 on one route from one sender, told apart
// by their bytes alone.
Envelope at_one_counter(std::uint32_t name, const Key32& to) {
  Envelope e = envelope(7, to);
  e.ciphertext = {static_cast<std::uint8_t>(name),
                  static_cast<std::uint8_t>(name >> 8),
                  static_cast<std::uint8_t>(name >> 16),
                  0x5a,
                  0x5a,
                  0x5a};
  return e;
}

std::uint32_t name_of(const Envelope& e) {
  return static_cast<std::uint32_t>(e.ciphertext[0]) |
         (static_cast<std::uint32_t>(e.ciphertext[1]) << 8) |
         (static_cast<std::uint32_t>(e.ciphertext[2]) << 16);
}

std::vector<std::uint32_t> names(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

TEST(DeviceQueueMix, SameFieldsDifferentBytes) {
  const Key32 me = key_of(1);
  enum class Do { Read, Push, Release };
  struct Step {
    Do what;
    std::vector<std::uint32_t> envelopes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::uint32_t> kept;
  };
  auto with = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"thousands at one counter are each queued once, in order, through re-reads and pushes",
       {{Do::Read, names(0, 3000)}, {Do::Read, names(0, 3000)}, {Do::Push, names(2000, 3100)}},
       names(0, 3100)},
      {"byte-identical copies in one read and in later pushes are dropped",
       {{Do::Read, {0, 1, 0, 2, 1, 0}}, {Do::Push, {2, 0, 3, 3}}},
       {0, 1, 2, 3}},
      {"a release at the shared counter takes out only the envelope it names",
       {{Do::Read, names(0, 10)}, {Do::Release, {3, 5, 7, 42}}},
       {0, 1, 2, 4, 6, 8, 9}},
      {"released ones are not queued again by a re-read, unreleased ones stay",
       {{Do::Read, names(0, 10)}, {Do::Release, {3, 5, 7}}, {Do::Read, names(0, 12)}},
       {0, 1, 2, 4, 6, 8, 9, 10, 11}},
      {"a second release of the same envelope, or of a copy, takes out nothing more",
       {{Do::Read, {0, 1, 2}}, {Do::Release, {1}}, {Do::Release, {1, 1}}, {Do::Push, {1}}},
       {0, 2}},
      {"what left is remembered for the latest ones only, at one counter",
       {{Do::Read, names(0, 25'000)},
        {Do::Release, names(0, 25'000)},
        {Do::Read, names(25'000, 45'000)},
        {Do::Release, names(25'000, 45'000)},
        {Do::Read, names(0, 45'000)},
        {Do::Read, {45'000}}},
       with(names(0, 5'000), {45'000})},
      {"and with distinct counters alike, through pushes",
       {{Do::Push, names(0, 100)}, {Do::Release, names(0, 100)}, {Do::Read, names(0, 100)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceMap devices;
    for (const Step& step : c.steps) {
      std::vector<Envelope> envelopes;
      for (std::uint32_t n : step.envelopes) envelopes.push_back(at_one_counter(n, me));
      switch (step.what) {
        case Do::Read:
          deliver_to_device(devices, me, envelopes);
          break;
        case Do::Push:
          for (const Envelope& e : envelopes) deliver_to_device(devices, me, {e});
          break;
        case Do::Release: {
          std::vector<DuplicateKey> keys;
          for (const Envelope& e : envelopes) keys.push_back(DuplicateKey::of(e));
          release_envelopes(devices, me, keys);
          break;
        }
      }
      std::lock_guard lock(devices.mutex);
      const DeviceQueue& entry = devices.devices.at(me);
      EXPECT_LE(entry.records.size(), entry.queue.size() + kRemembered);
      EXPECT_LE(entry.seen.size(), entry.records.size());
    }
    std::vector<std::uint32_t> kept;
    for (const Envelope& e : queued_envelopes(devices, me)) kept.push_back(name_of(e));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(devices.devices.at(me).dropped, 0u);
  }
}

// Releases and drops at the bound share one memory of what left, the oldest forgotten first;
// a forgotten envelope that comes back is queued once more.
TEST(DeviceQueueMix, TheOldestThatLeftAreForgottenFirst) {
  EXPECT_EQ(QueueBounds{}.max_remembered, kRemembered);
  const Key32 me = key_of(1);
  DeviceMap devices;
  devices.bounds = {.max_envelopes = 4, .max_bytes = 1u << 20, .max_remembered = 3};
  auto deliver = [&](const std::vector<std::uint32_t>& which) {
    std::vector<Envelope> envelopes;
    for (std::uint32_t n : which) envelopes.push_back(at_one_counter(n, me));
    deliver_to_device(devices, me, envelopes);
  };
  auto kept = [&] {
    std::vector<std::uint32_t> out;
    for (const Envelope& e : queued_envelopes(devices, me)) out.push_back(name_of(e));
    return out;
  };
  deliver({0, 1, 2, 3, 4});  // 0 is dropped at the bound
  const DuplicateKey first = DuplicateKey::of(at_one_counter(1, me));
  const DuplicateKey second = DuplicateKey::of(at_one_counter(2, me));
  release_envelopes(devices, me, std::vector{first, second});
  EXPECT_EQ(kept(), (std::vector<std::uint32_t>{3, 4}));
  {
    std::lock_guard lock(devices.mutex);
    EXPECT_EQ(devices.devices.at(me).records.size(), 5u);  // 3 and 4 queued; 0, 1, 2 left
  }
  const DuplicateKey third = DuplicateKey::of(at_one_counter(3, me));
  release_envelopes(devices, me, std::span(&third, 1));  // 0 is forgotten now
  {
    std::lock_guard lock(devices.mutex);
    EXPECT_EQ(devices.devices.at(me).records.size(), 4u);
  }
  deliver({0, 1, 2, 3});
  EXPECT_EQ(kept(), (std::vector<std::uint32_t>{4, 0}));
}

// Through the relay: a token holder posts hundreds of records at one counter with other bytes,
// and copies of some. The listener queues each distinct one once; after poll released them, the
// inbox re-read of a reconnect brings back only those older than what the queue remembers.
TEST(DeviceQueueMix, ThroughTheRelayAndTheListener) {
  auto server = RelayServer::start({.tls = false});
  auto made = relay_transport_new(server->http_url(), server->token());
  ASSERT_TRUE(made.has_value());
  RelayTransport& t = *made;
  const Key32 me = key_of(60);
  t.set_queue_bounds({.max_remembered = 200});
  ASSERT_TRUE(t.fetch_envelopes(me).has_value());
  constexpr std::uint32_t kPosted = 300;
  for (std::uint32_t n = 0; n < kPosted; ++n) {
    ASSERT_TRUE(t.post_envelope(at_one_counter(n, me)).has_value());
    if (n % 30 == 0) {
      ASSERT_TRUE(t.post_envelope(at_one_counter(n, me)).has_value());  // a copy
    }
  }
  ASSERT_TRUE(eventually([&] { return t.fetch_envelopes(me)->size() >= kPosted; }));
  const std::vector<Envelope> queued = *t.fetch_envelopes(me);
  std::vector<std::uint32_t> kept;
  for (const Envelope& e : queued) kept.push_back(name_of(e));
  EXPECT_EQ(kept, names(0, kPosted));

  std::vector<DuplicateKey> finished;
  for (const Envelope& e : queued) finished.push_back(DuplicateKey::of(e));
  t.release_envelopes(me, finished);
  EXPECT_TRUE(t.fetch_envelopes(me)->empty());
  const std::string path = "/inbox/" + hex_encode_32(me);
  const int reads = server->stats().count("GET", path, 200);
  server->drop_websockets(hex_encode_32(me));
  ASSERT_TRUE(eventually([&] { return server->stats().count("GET", path, 200) > reads; }));
  ASSERT_TRUE(eventually([&] { return t.fetch_envelopes(me)->size() >= kPosted - 200; }));
  kept.clear();
  const std::vector<Envelope> again = *t.fetch_envelopes(me);
  for (const Envelope& e : again) kept.push_back(name_of(e));
  EXPECT_EQ(kept, names(0, kPosted - 200));
}

}  // namespace
}  // namespace zelk::transport
