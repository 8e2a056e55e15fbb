// The relay client against servers that misbehave: redirects that would change the method,
// leave TLS or reach another host (the real relay's test faults), a server that never answers
// the upgrade, one that drips its answer, one that never answers a ping (HostileServer), and
// a flood that would otherwise grow a device queue without limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/hostile_server.h"
#include "support/relay_server.h"
#include "transport/device_queue.h"
#include "transport/relay_transport.h"
#include "transport/ws_client.h"
#include "transport_test_util.h"

namespace zelk::transport {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::HostileServer;
using test::RelayServer;
using testing::envelope;
using testing::id_of;
using testing::key_of;

struct Waits {
  std::mutex mutex;
  std::vector<unsigned> seen;  // guarded by mutex

  std::vector<unsigned> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

ListenerTiming short_timing(const std::shared_ptr<Waits>& waits) {
  ListenerTiming t;
  t.unit = 1ms;
  t.on_wait = [waits](unsigned d) {
    std::lock_guard lock(waits->mutex);
    waits->seen.push_back(d);
  };
  t.ws = {.connect = 300ms, .idle = 400ms};
  t.http = {.deadline = 500ms};
  return t;
}

RelayTransport make_client(const std::string& base, const std::string& token,
                           ListenerTiming timing = {}) {
  auto t = relay_transport_new(base, token, std::move(timing));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// A redirect that would turn the post into another method stores nothing, so the post must
// fail; one that keeps the method is followed.
TEST(HostileRelay, RedirectedPostsSucceedOnlyWhenTheyPosted) {
  auto server = RelayServer::start({.tls = false});
  RelayTransport t = make_client(server->http_url(), server->token());
  struct Case {
    int status;
    bool posted;
  };
  constexpr Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  std::uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Key32 to = key_of(seed++);
    const std::string path = "/inbox/" + hex_encode_32(to);
    const std::string landing = "/inbox/" + hex_encode_32(key_of(seed++));
    server->force_status(path, c.status, 1, "POST", landing);
    auto posted = t.post_envelope(envelope(1, to));
    EXPECT_EQ(posted.has_value(), c.posted);
    if (!c.posted) {
      EXPECT_NE(posted.error().text.find("it would change the method"), std::string::npos)
          << posted.error().text;
    }
    EXPECT_EQ(server->stats().count("POST", landing), c.posted ? 1 : 0);
    EXPECT_EQ(server->stats().count("GET", landing), 0);
  }
}

TEST(HostileRelay, NoRedirectFromHttpsToHttp) {
  auto server = RelayServer::start();
  RelayTransport t = make_client(server->https_url(), server->token());
  const Id16 id = id_of(4);
  const std::string path = "/bootstrap/" + hex_encode_16(id);
  const std::string landing = "/bootstrap/" + hex_encode_16(id_of(5));
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    server->force_status(path, 307, 1, method, server->http_url() + landing);
    const bool ok = std::string_view(method) == "GET" ? t.fetch_bootstrap(id).has_value()
                                                      : t.put_bootstrap(id, Bytes{3}).has_value();
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(server->stats().count("GET", landing), 0);
  EXPECT_EQ(server->stats().count("PUT", landing), 0);
}

// On another host the redirect is followed without the token, which the relay then refuses.
TEST(HostileRelay, ARedirectToAnotherHostCarriesNoToken) {
  auto server = RelayServer::start({.tls = false});
  RelayTransport t = make_client(server->http_url(), server->token());
  const std::string path = "/bootstrap/" + hex_encode_16(id_of(6));
  const std::string landing = "/bootstrap/" + hex_encode_16(id_of(7));
  ASSERT_TRUE(t.put_bootstrap(id_of(7), Bytes{1}).has_value());
  server->force_status(path, 307, 1, "GET",
                       "http://localhost:" + std::to_string(server->http_port()) + landing);
  auto r = t.fetch_bootstrap(id_of(6));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(server->stats().count("GET", landing, 401), 1);
  EXPECT_EQ(server->stats().count("GET", landing, 200), 0);
}

// A server that sends one byte at a time never trips the stall time-out; the request's overall
// deadline ends it.
TEST(HostileRelay, ADrippingAnswerEndsAtTheDeadline) {
  HostileServer drip(HostileServer::Behaviour::Drip, 200ms);
  ListenerTiming timing;
  timing.http = {.deadline = 1500ms};
  RelayTransport t = make_client(drip.http_url(), "t", timing);
  const auto start = std::chrono::steady_clock::now();
  auto r = t.fetch_bootstrap(id_of(1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::Backend);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  // Well before the 10 s stall time-out could have fired.
  EXPECT_LT(took, 8s);
}

TEST(HostileRelay, AnUpgradeThatNeverComesFailsTheConnect) {
  HostileServer silent(HostileServer::Behaviour::Silent);
  auto tls = ws_tls_new();
  ASSERT_TRUE(tls.has_value());
  auto ws = WsConnection::connect(silent.ws_url() + "/inbox/x", "Bearer t", **tls,
                                  {.connect = 300ms, .idle = 400ms});
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(silent.connections(), 1);
}

// The listener gives up on a server that never upgrades, and keeps trying with the back-off.
TEST(HostileRelay, TheListenerBacksOffFromAServerThatNeverUpgrades) {
  HostileServer silent(HostileServer::Behaviour::Silent);
  auto waits = std::make_shared<Waits>();
  RelayTransport t = make_client(silent.http_url(), "t", short_timing(waits));
  EXPECT_TRUE(t.fetch_envelopes(key_of(1))->empty());
  ASSERT_TRUE(eventually([&] { return waits->get().size() >= 3; }));
  auto seen = waits->get();
  seen.resize(3);
  EXPECT_EQ(seen, (std::vector<unsigned>{1, 2, 4}));
}

// Without a pong the connection is given up and a new one made.
TEST(HostileRelay, AMissingPongEndsTheConnectionAndTheListenerReconnects) {
  HostileServer deaf(HostileServer::Behaviour::UpgradeThenDeaf);
  auto waits = std::make_shared<Waits>();
  RelayTransport t = make_client(deaf.http_url(), "t", short_timing(waits));
  EXPECT_TRUE(t.fetch_envelopes(key_of(1))->empty());
  ASSERT_TRUE(eventually([&] { return deaf.upgrades() >= 3; }));
}

TEST(HostileRelay, NoWebSocketRedirectFromWssToWs) {
  auto server = RelayServer::start();
  const Key32 me = key_of(30), other = key_of(31);
  const std::string path = "/inbox/" + hex_encode_32(me);
  server->force_status(path, 307, -1, "GET", server->http_url() + "/inbox/" + hex_encode_32(other));
  auto waits = std::make_shared<Waits>();
  RelayTransport t = make_client(server->https_url(), server->token(), short_timing(waits));
  EXPECT_TRUE(t.fetch_envelopes(me)->empty());
  ASSERT_TRUE(eventually([&] { return waits->get().size() >= 3; }));
  EXPECT_EQ(server->open_websockets(hex_encode_32(other)), 0);
  EXPECT_EQ(server->stats().count("GET", "/inbox/" + hex_encode_32(other)), 0);
}

// A flood on routes nobody here holds, posted by another holder of the token, is bounded and
// dropped before the envelopes the engine can handle.
TEST(HostileRelay, AFloodOnUnusedRoutesIsDroppedFirst) {
  auto server = RelayServer::start({.tls = false});
  RelayTransport t = make_client(server->http_url(), server->token());
  t.set_queue_bounds({.max_envelopes = 8, .max_bytes = 1u << 20});
  const Key32 me = key_of(40);
  const Id16 used = id_of(41);
  Envelope wanted = envelope(1, me);
  wanted.route = used;
  ASSERT_TRUE(t.post_envelope(wanted).has_value());
  ASSERT_TRUE(t.fetch_envelopes(me).has_value());
  t.set_routes_in_use(me, {used});
  for (std::uint64_t n = 100; n < 140; ++n) {
    Envelope junk = envelope(n, me, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(t.post_envelope(junk).has_value());
  }
  ASSERT_TRUE(eventually([&] { return t.dropped_envelopes(me) == 33; }));
  auto queued = *t.fetch_envelopes(me);
  ASSERT_EQ(queued.size(), 8u);
  EXPECT_EQ(queued[0], wanted);
  EXPECT_EQ(queued.back().n, 139u);
}

TEST(DeviceQueueBounds, WhatIsDroppedFirst) {
  const Key32 me = key_of(1), someone_else = key_of(2);
  const Id16 used = id_of(3);
  auto on = [&](std::uint64_t n, const Id16& route, const Key32& to) {
    Envelope e = envelope(n, to);
    e.route = route;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<Envelope> arrivals;
    std::vector<std::uint64_t> kept;
  };
  const Case cases[] = {
      {"addressed elsewhere goes first",
       {on(1, used, me), on(2, used, someone_else), on(3, id_of(9), me), on(4, used, me)},
       {1, 3, 4}},
      {"then an unused route",
       {on(1, id_of(9), me), on(2, used, me), on(3, used, me), on(4, used, me)},
       {2, 3, 4}},
      {"then the oldest",
       {on(1, used, me), on(2, used, me), on(3, used, me), on(4, used, me)},
       {2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceMap devices;
    devices.bounds = {.max_envelopes = 3, .max_bytes = 1u << 20};
    deliver_to_device(devices, me, {});
    set_routes_in_use(devices, me, {used});
    deliver_to_device(devices, me, c.arrivals);
    std::vector<std::uint64_t> kept;
    for (const Envelope& e : queued_envelopes(devices, me)) kept.push_back(e.n);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(devices.devices[me].dropped, 1u);
  }
  // The byte bound holds as well, and released envelopes give their bytes back.
  DeviceMap devices;
  devices.bounds = {.max_envelopes = 100, .max_bytes = 12};
  deliver_to_device(devices, me, {envelope(1, me), envelope(2, me), envelope(3, me)});
  EXPECT_EQ(queued_envelopes(devices, me).size(), 2u);  // five bytes each
  const DuplicateKey second = DuplicateKey::of(envelope(2, me));
  release_envelopes(devices, me, std::span(&second, 1));
  deliver_to_device(devices, me, {envelope(4, me)});
  EXPECT_EQ(queued_envelopes(devices, me).size(), 2u);
  EXPECT_EQ(devices.devices[me].bytes, 10u);
}

// Another holder of the token reads a real record from the inbox and posts a copy with the
// counter raised by one and other bytes of the same length, before the real next message is
// posted. Both real messages and the forgery reach the engine, in the order they came; the
// forgery is for the engine to refuse, and nothing real is lost to it.
TEST(HostileRelay, AForgedSuccessorHidesNoRealMessage) {
  auto server = RelayServer::start({.tls = false});
  RelayTransport t = make_client(server->http_url(), server->token());
  const Key32 me = key_of(50);
  const Envelope first = envelope(7, me);
  ASSERT_TRUE(t.post_envelope(first).has_value());
  ASSERT_TRUE(t.fetch_envelopes(me).has_value());
  auto read = t.http().fetch_inbox(me);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  Envelope forged = read->front();
  ++forged.n;
  for (std::uint8_t& b : forged.ciphertext) b = static_cast<std::uint8_t>(b ^ 0xa5);
  ASSERT_TRUE(t.post_envelope(forged).has_value());
  Envelope second = envelope(8, me);
  second.ciphertext.assign(first.ciphertext.size(), 0x42);
  ASSERT_TRUE(t.post_envelope(second).has_value());
  ASSERT_TRUE(eventually([&] { return t.fetch_envelopes(me)->size() >= 3; }));
  EXPECT_EQ(*t.fetch_envelopes(me), (std::vector<Envelope>{first, forged, second}));
  // The inbox re-read after a reconnect brings the three again and adds nothing.
  const std::string path = "/inbox/" + hex_encode_32(me);
  const long upgrades = server->stats().ws_upgrades;
  const int reads = server->stats().count("GET", path, 200);
  server->drop_websockets(hex_encode_32(me));
  ASSERT_TRUE(eventually([&] {
    const auto stats = server->stats();
    return stats.ws_upgrades > upgrades && stats.count("GET", path, 200) > reads;
  }));
  EXPECT_EQ(t.fetch_envelopes(me)->size(), 3u);
}

// A queue at its bound, flooded one envelope at a time: what it drops follows the preference
// (addressed elsewhere, then on a route not in use, then the oldest) and what it keeps stays in
// arrival order, through releases and a change of the routes in use. Envelopes that share
// their counter and differ in their bytes are distinct envelopes here.
TEST(DeviceQueueBounds, DropOrderAndKeptOrderAtTheBound) {
  const Key32 me = key_of(1), someone_else = key_of(2);
  const Id16 used = id_of(3), unused = id_of(9);
  // n names the envelope; the counter is n / 10, so that ten envelopes share each counter.
  auto on = [&](std::uint64_t n, const Id16& route, const Key32& to) {
    Envelope e = envelope(n / 10, to);
    e.route = route;
    e.ciphertext = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 7, 7};
    return e;
  };
  auto name = [](const Envelope& e) {
    return static_cast<std::uint64_t>(e.ciphertext[0]) |
           (static_cast<std::uint64_t>(e.ciphertext[1]) << 8);
  };
  DeviceMap devices;
  devices.bounds = {.max_envelopes = 6, .max_bytes = 1u << 20};
  deliver_to_device(devices, me, {});
  set_routes_in_use(devices, me, {used});
  auto kept = [&] {
    std::vector<std::uint64_t> out;
    for (const Envelope& e : queued_envelopes(devices, me)) out.push_back(name(e));
    return out;
  };
  struct Step {
    const char* what;
    std::vector<Envelope> arrivals;
    std::vector<std::uint64_t> kept;
    std::uint64_t dropped;  // in all, so far
  };
  const Step steps[] = {
      {"up to the bound nothing goes",
       {on(10, used, me), on(11, unused, me), on(12, used, someone_else), on(13, used, me),
        on(14, unused, me), on(15, used, someone_else)},
       {10, 11, 12, 13, 14, 15},
       0},
      {"the two addressed elsewhere go first, oldest first",
       {on(16, used, me), on(17, used, me)},
       {10, 11, 13, 14, 16, 17},
       2},
      {"then those on the unused route",
       {on(18, used, me), on(19, used, me)},
       {10, 13, 16, 17, 18, 19},
       4},
      {"one addressed elsewhere goes itself",
       {on(20, used, someone_else)},
       {10, 13, 16, 17, 18, 19},
       5},
      {"then the oldest of all",
       {on(21, used, me), on(22, used, me), on(23, used, me)},
       {17, 18, 19, 21, 22, 23},
       8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const Envelope& e : step.arrivals) deliver_to_device(devices, me, {e});
    EXPECT_EQ(kept(), step.kept);
    EXPECT_EQ(devices.devices[me].dropped, step.dropped);
  }
  // A release in the middle makes room; the order holds around the gap.
  const DuplicateKey done = DuplicateKey::of(on(19, used, me));
  release_envelopes(devices, me, std::span(&done, 1));
  deliver_to_device(devices, me, {on(24, unused, me)});
  EXPECT_EQ(kept(), (std::vector<std::uint64_t>{17, 18, 21, 22, 23, 24}));
  // Once the engine takes the other route up, the first one is what it no longer handles.
  set_routes_in_use(devices, me, {unused});
  deliver_to_device(devices, me, {on(25, unused, me), on(26, unused, me)});
  EXPECT_EQ(kept(), (std::vector<std::uint64_t>{21, 22, 23, 24, 25, 26}));
  EXPECT_EQ(devices.devices[me].dropped, 10u);
  // Many times the bound through the same queue: it keeps the newest, in order.
  for (std::uint64_t n = 100; n < 5000; ++n) deliver_to_device(devices, me, {on(n, used, me)});
  EXPECT_EQ(kept(), (std::vector<std::uint64_t>{24, 25, 26, 4997, 4998, 4999}));
}

// An envelope that the engine cannot handle yet stays at the front while thousands after it
// come and are released: the queue keeps it and its order, holds no more than it must, and
// neither a re-read of the released ones nor of the kept one adds anything.
TEST(DeviceQueueBounds, ReleasesBehindAKeptEnvelopeLeaveNothingBehind) {
  const Key32 me = key_of(1);
  DeviceMap devices;
  const Envelope kept = envelope(1, me, 9);
  deliver_to_device(devices, me, {kept});
  std::vector<Envelope> released;
  for (std::uint64_t n = 0; n < 3000; ++n) {
    Envelope e = envelope(n, me);
    e.ciphertext.push_back(static_cast<std::uint8_t>(n >> 8));
    deliver_to_device(devices, me, {e});
    if (n % 100 == 99) continue;  // every hundredth stays too
    const DuplicateKey done = DuplicateKey::of(e);
    release_envelopes(devices, me, std::span(&done, 1));
    released.push_back(e);
  }
  std::vector<std::uint64_t> queued;
  for (const Envelope& e : queued_envelopes(devices, me)) queued.push_back(e.n);
  std::vector<std::uint64_t> expected = {1};
  for (std::uint64_t n = 99; n < 3000; n += 100) expected.push_back(n);
  EXPECT_EQ(queued, expected);
  EXPECT_LT(devices.devices[me].queue.slots.size(), 200u);
  deliver_to_device(devices, me, released);
  deliver_to_device(devices, me, {kept});
  EXPECT_EQ(queued_envelopes(devices, me).size(), expected.size());
  EXPECT_EQ(devices.devices[me].dropped, 0u);
}

}  // namespace
}  // namespace zelk::transport
