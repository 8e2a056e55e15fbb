// The push listeners and device queues against a real relay process: push delivery over ws://
// and wss://, duplicates, reconnects with the inbox re-read, the back-off schedule (in a
// shortened unit of time), the token check, redirects, and the stop flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/openssl_exit_testing.h"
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
using Where = RelayServer::Where;

// The waits and reads a listener announced, shared with the listener thread (which may
// outlive a test).
struct Waits {
  std::mutex mutex;
  std::vector<unsigned> seen;  // guarded by mutex
  int reads = 0;               // guarded by mutex

  std::vector<unsigned> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::size_t size() { return get().size(); }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
};

ListenerTiming fast_timing(const std::shared_ptr<Waits>& waits) {
  ListenerTiming t;
  t.unit = std::chrono::milliseconds(1);
  t.on_wait = [waits](unsigned d) {
    std::lock_guard lock(waits->mutex);
    waits->seen.push_back(d);
  };
  t.on_read = [waits] {
    std::lock_guard lock(waits->mutex);
    ++waits->reads;
  };
  return t;
}

bool holds(const std::vector<Envelope>& queue, std::uint64_t n) {
  return std::any_of(queue.begin(), queue.end(), [n](const Envelope& e) { return e.n == n; });
}

std::size_t count_of(const std::vector<Envelope>& queue, std::uint64_t n) {
  return static_cast<std::size_t>(
      std::count_if(queue.begin(), queue.end(), [n](const Envelope& e) { return e.n == n; }));
}

enum class Scheme { Plain, Tls };

class ListenerTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    server_ = RelayServer::start();
    waits_ = std::make_shared<Waits>();
    auto t =
        relay_transport_new(GetParam() == Scheme::Tls ? server_->https_url() : server_->http_url(),
                            server_->token(), fast_timing(waits_));
    ASSERT_TRUE(t.has_value());
    transport_ = std::make_unique<RelayTransport>(std::move(*t));
  }
  void TearDown() override { transport_.reset(); }

  std::vector<Envelope> fetch(const Key32& k) { return *transport_->fetch_envelopes(k); }
  int inbox_reads(const Key32& k) {
    return server_->stats().count("GET", "/inbox/" + hex_encode_32(k), 200);
  }
  // Connected, and the inbox re-read that follows the connect has been answered.
  void wait_connected(const Key32& k, int reads) {
    ASSERT_TRUE(eventually([&] {
      return server_->open_websockets(hex_encode_32(k)) == 1 && inbox_reads(k) >= reads;
    }));
  }

  std::unique_ptr<RelayServer> server_;
  std::shared_ptr<Waits> waits_;
  std::unique_ptr<RelayTransport> transport_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, ListenerTest, ::testing::Values(Scheme::Plain, Scheme::Tls),
                         [](const auto& p) { return p.param == Scheme::Tls ? "Tls" : "Plain"; });

TEST_P(ListenerTest, FirstCallReadsTheInboxThenPushesArrive) {
  const Key32 me = key_of(1);
  ASSERT_TRUE(transport_->post_envelope(envelope(1, me)).has_value());
  auto first = fetch(me);
  ASSERT_EQ(first.size(), 1u);  // from the first HTTP read, in the caller's thread
  wait_connected(me, 2);

  // Pushed only: it can reach the queue through the WebSocket alone.
  server_->inject(hex_encode_32(me), write_relay_frame(envelope(2, me)), Where::Push);
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 2); }));
  // Posted: stored and pushed, so it comes by push and again by any later inbox read.
  ASSERT_TRUE(transport_->post_envelope(envelope(3, me)).has_value());
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 3); }));

  auto queue = fetch(me);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].n, 1u);
  EXPECT_EQ(queue[1].n, 2u);
  EXPECT_EQ(queue[2].n, 3u);
  for (const auto& e : queue) EXPECT_FALSE(e.msg);
  // Later calls only copy: no further inbox read came from them.
  EXPECT_EQ(inbox_reads(me), 2);
  EXPECT_EQ(server_->stats().ws_upgrades, 1);
}

TEST_P(ListenerTest, ReconnectAfterADroppedSocketRereadsTheInbox) {
  const Key32 me = key_of(2);
  const std::string hex = hex_encode_32(me);
  fetch(me);
  wait_connected(me, 2);
  ASSERT_TRUE(transport_->post_envelope(envelope(1, me)).has_value());  // pushed and stored
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 1); }));
  // Stored only: nothing but a re-read of the inbox can bring it.
  server_->inject(hex, write_relay_frame(envelope(2, me)), Where::Inbox);
  EXPECT_FALSE(holds(fetch(me), 2));

  server_->drop_websockets(hex);
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 2); }));
  wait_connected(me, 3);
  auto queue = fetch(me);
  EXPECT_EQ(count_of(queue, 1), 1u);  // by push and by two inbox reads, queued once
  EXPECT_EQ(count_of(queue, 2), 1u);
  EXPECT_EQ(server_->stats().ws_upgrades, 2);
  EXPECT_EQ(waits_->get(), std::vector<unsigned>{1});  // a connection that held: 1 unit
}

TEST_P(ListenerTest, UnreadablePushesAreIgnoredWithoutEndingTheConnection) {
  const Key32 me = key_of(3);
  const std::string hex = hex_encode_32(me);
  fetch(me);
  wait_connected(me, 2);
  std::string bad_base64 = write_relay_frame(envelope(10, me));
  bad_base64.replace(bad_base64.find("\"ciphertext\":\"") + 14, 4, "AB==");
  server_->inject(hex, "not json", Where::Push);
  server_->inject(hex, bad_base64, Where::Push);
  server_->inject(hex, write_relay_frame(envelope(11, me)) + "\xff", Where::Push, /*binary=*/true);
  server_->inject(hex, write_relay_frame(envelope(12, me)), Where::Push, /*binary=*/true);
  server_->inject(hex, write_relay_frame(envelope(13, me)), Where::Push);
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 13); }));
  auto queue = fetch(me);
  EXPECT_FALSE(holds(queue, 10));
  EXPECT_FALSE(holds(queue, 11));  // binary, not UTF-8
  EXPECT_TRUE(holds(queue, 12));   // binary, UTF-8: read like text
  EXPECT_EQ(server_->stats().ws_upgrades, 1);
}

TEST_P(ListenerTest, OnlyByteIdenticalEnvelopesAreDuplicates) {
  const Key32 me = key_of(4);
  const std::string hex = hex_encode_32(me);
  fetch(me);
  wait_connected(me, 2);
  const Envelope base = envelope(20, me);
  struct Case {
    const char* what;
    void (*change)(Envelope&);
    bool duplicate;
  };
  const Case cases[] = {
      {"same", [](Envelope&) {}, true},
      {"other ciphertext",
       [](Envelope& e) {
         e.ciphertext = {9, 9};
       },
       false},
      // Same length, one bit apart: what a forger copying a real record would send.
      {"one bit of the ciphertext", [](Envelope& e) { e.ciphertext.back() ^= 1; }, false},
      {"other recipient", [](Envelope& e) { e.to = key_of(99); }, false},
      {"other counter", [](Envelope& e) { e.n = 21; }, false},
      {"other epoch", [](Envelope& e) { e.epoch = 4; }, false},
      {"other kind", [](Envelope& e) { e.kind = EnvelopeKind::Rekey; }, false},
      {"other route", [](Envelope& e) { e.route = testing::id_of(77); }, false},
      {"other sender", [](Envelope& e) { e.from = key_of(77); }, false},
  };
  server_->inject(hex, write_relay_frame(base), Where::Push);
  std::size_t distinct = 1;
  for (const auto& c : cases) {
    Envelope e = base;
    c.change(e);
    server_->inject(hex, write_relay_frame(e), Where::Push);
    if (!c.duplicate) ++distinct;
  }
  server_->inject(hex, write_relay_frame(envelope(999, me)), Where::Push);  // marks the end
  ASSERT_TRUE(eventually([&] { return holds(fetch(me), 999); }));
  auto queue = fetch(me);
  EXPECT_EQ(queue.size(), distinct + 1);
  EXPECT_EQ(queue[0].ciphertext, base.ciphertext);  // the first one stays
}

TEST_P(ListenerTest, OneListenerPerKey) {
  const Key32 a = key_of(5), b = key_of(6);
  fetch(a);
  fetch(a);
  wait_connected(a, 2);
  fetch(b);
  wait_connected(b, 2);
  fetch(a);
  ASSERT_TRUE(transport_->post_envelope(envelope(1, a)).has_value());
  ASSERT_TRUE(eventually([&] { return holds(fetch(a), 1); }));
  EXPECT_TRUE(fetch(b).empty());
  const auto stats = server_->stats();
  EXPECT_EQ(stats.ws_upgrades, 2);
  EXPECT_EQ(stats.ws_open.at(hex_encode_32(a)), 1);
  EXPECT_EQ(stats.ws_open.at(hex_encode_32(b)), 1);
}

TEST_P(ListenerTest, StopTakesEffectAfterTheNextMessageWithACloseFrame) {
  const Key32 me = key_of(7);
  const std::string hex = hex_encode_32(me);
  fetch(me);
  wait_connected(me, 2);
  // Past its last look at the stop flag: the connection's re-read of the inbox is answered
  // before the listener reaches its first read.
  ASSERT_TRUE(eventually([&] { return waits_->read_count() >= 1; }));
  transport_.reset();  // sets the stop flag; the listener is blocked in a read
  EXPECT_EQ(server_->open_websockets(hex), 1);
  server_->inject(hex, write_relay_frame(envelope(1, me)), Where::Push);
  ASSERT_TRUE(eventually([&] { return server_->open_websockets(hex) == 0; }));
  EXPECT_EQ(server_->stats().ws_upgrades, 1);  // no reconnect after the stop
}

TEST_P(ListenerTest, AServerShutdownEndsTheConnectionAndTheListenerBacksOff) {
  const Key32 me = key_of(8);
  fetch(me);
  wait_connected(me, 2);
  ASSERT_EQ(server_->stop(), 0);  // clean, with a push socket open
  ASSERT_TRUE(eventually([&] { return waits_->size() >= 3; }));
  auto waits = waits_->get();
  waits.resize(3);
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4}));  // 1 after a connection that held
}

// Back-off cases, over plain HTTP only: the schedule does not depend on TLS.
class BackoffTest : public ::testing::Test {
 protected:
  std::unique_ptr<RelayTransport> client(const std::string& base, const std::string& token) {
    waits_ = std::make_shared<Waits>();
    auto t = relay_transport_new(base, token, fast_timing(waits_));
    EXPECT_TRUE(t.has_value());
    return std::make_unique<RelayTransport>(std::move(*t));
  }
  std::shared_ptr<Waits> waits_;
};

const std::vector<unsigned> kFailureSchedule = {1, 2, 4, 8, 16, 30, 30, 30};

TEST_F(BackoffTest, RefusedConnectionsWaitLonger) {
  RelayServer::ca_file();
  auto server = RelayServer::start({.tls = false});
  const std::string base = server->http_url();
  ASSERT_EQ(server->stop(), 0);
  auto t = client(base, "t");
  EXPECT_TRUE(t->fetch_envelopes(key_of(1))->empty());  // the first read fails, the listener starts
  ASSERT_TRUE(eventually([&] { return waits_->size() >= kFailureSchedule.size(); }));
  auto waits = waits_->get();
  waits.resize(kFailureSchedule.size());
  EXPECT_EQ(waits, kFailureSchedule);
  EXPECT_TRUE(t->fetch_envelopes(key_of(1))->empty());
}

TEST_F(BackoffTest, RefusedUpgradesWaitLonger) {
  auto server = RelayServer::start({.tls = false});
  const Key32 me = key_of(2);
  server->force_status("/inbox/" + hex_encode_32(me), 503, -1, "GET");
  auto t = client(server->http_url(), server->token());
  ASSERT_TRUE(t->fetch_envelopes(me).has_value());
  ASSERT_TRUE(eventually([&] { return waits_->size() >= kFailureSchedule.size(); }));
  auto waits = waits_->get();
  waits.resize(kFailureSchedule.size());
  EXPECT_EQ(waits, kFailureSchedule);
}

TEST_F(BackoffTest, ConnectionsClosedAtOnceRetryEveryUnitAndRereadTheInbox) {
  auto server = RelayServer::start({.tls = false});
  const Key32 me = key_of(3);
  const std::string hex = hex_encode_32(me);
  server->close_websockets_on_accept(hex, 4);
  auto t = client(server->http_url(), server->token());
  ASSERT_TRUE(t->fetch_envelopes(me).has_value());
  // After four connections closed at once, the fifth stays open.
  ASSERT_TRUE(eventually([&] { return server->open_websockets(hex) == 1; }));
  EXPECT_EQ(waits_->get(), (std::vector<unsigned>{1, 1, 1, 1}));
  ASSERT_TRUE(eventually([&] { return server->stats().count("GET", "/inbox/" + hex, 200) == 6; }));
  EXPECT_EQ(server->stats().ws_upgrades, 5);
}

TEST_F(BackoffTest, ATokenWithALineFeedNeverReachesTheNetwork) {
  auto server = RelayServer::start({.tls = false});
  auto t = client(server->http_url(), "abc\ndef");
  EXPECT_TRUE(t->fetch_envelopes(key_of(4))->empty());
  ASSERT_TRUE(eventually([&] { return waits_->size() >= 6; }));
  auto waits = waits_->get();
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 30}));
  EXPECT_EQ(server->stats().client_connections, 0);
}

TEST_F(BackoffTest, AtMostThreeRedirects) {
  auto server = RelayServer::start({.tls = false});
  const Key32 me = key_of(5);
  auto path = [](std::uint8_t seed) { return "/inbox/" + hex_encode_32(key_of(seed)); };
  // me -> 60 -> 61 -> 62 is three redirects; 62 is where the listener ends up.
  server->force_status(path(5), 307, -1, "GET", path(60));
  server->force_status(path(60), 302, -1, "GET", server->http_url() + path(61));
  server->force_status(path(61), 301, -1, "GET",
                       "ws://127.0.0.1:" + std::to_string(server->http_port()) + path(62));
  auto t = client(server->http_url(), server->token());
  ASSERT_TRUE(t->fetch_envelopes(me).has_value());
  const std::string landed = hex_encode_32(key_of(62));
  ASSERT_TRUE(eventually([&] { return server->open_websockets(landed) == 1; }));
  server->inject(landed, write_relay_frame(envelope(1, key_of(62))), Where::Push);
  ASSERT_TRUE(eventually([&] { return holds(*t->fetch_envelopes(me), 1); }));

  // One more hop is one too many.
  const Key32 other = key_of(8);
  server->force_status(path(8), 307, -1, "GET", path(5));
  auto t2 = client(server->http_url(), server->token());
  ASSERT_TRUE(t2->fetch_envelopes(other).has_value());
  ASSERT_TRUE(eventually([&] { return waits_->size() >= 3; }));
  auto waits = waits_->get();
  waits.resize(3);
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4}));
}

TEST(DeviceQueue, DeliveryCreatesAStartedEntryAndKeepsOrder) {
  DeviceMap devices;
  const Key32 k = key_of(1);
  std::vector<Envelope> batch;
  for (std::uint64_t n : {5, 3, 5, 4, 3}) batch.push_back(envelope(n, k));
  deliver_to_device(devices, k, batch);
  deliver_to_device(devices, k, {envelope(4, k), envelope(6, k)});
  std::lock_guard lock(devices.mutex);
  const DeviceQueue& q = devices.devices.at(k);
  EXPECT_TRUE(q.started);
  std::vector<std::uint64_t> ns;
  for (const auto& e : q.queue) ns.push_back(e.n);
  EXPECT_EQ(ns, (std::vector<std::uint64_t>{5, 3, 4, 6}));
}

TEST(DeviceQueue, ReleasedEnvelopesLeaveTheQueueAndStayOut) {
  DeviceMap devices;
  const Key32 k = key_of(1);
  deliver_to_device(devices, k, {envelope(1, k), envelope(2, k), envelope(3, k)});
  const std::vector<DuplicateKey> finished = {DuplicateKey::of(envelope(1, k)),
                                              DuplicateKey::of(envelope(3, k)),
                                              DuplicateKey::of(envelope(9, k))};  // never queued
  release_envelopes(devices, k, finished);
  release_envelopes(devices, key_of(2), finished);  // unknown device: nothing happens
  auto ns = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : queued_envelopes(devices, k)) out.push_back(e.n);
    return out;
  };
  EXPECT_EQ(ns(), (std::vector<std::uint64_t>{2}));
  // An inbox re-read brings them again: they are not queued a second time.
  deliver_to_device(devices, k, {envelope(1, k), envelope(3, k), envelope(4, k)});
  EXPECT_EQ(ns(), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_TRUE(queued_envelopes(devices, key_of(2)).empty());
}

TEST(DeviceQueue, ConcurrentDeliveriesAndCopies) {
  // Run under the thread sanitizer too: deliveries from several threads while another copies.
  DeviceMap devices;
  const Key32 k = key_of(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&devices, k, t] {
      for (std::uint64_t i = 0; i < 200; ++i)
        deliver_to_device(devices, k, {envelope(i * 4 + static_cast<std::uint64_t>(t) % 2, k)});
    });
  }
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(devices.mutex);
    auto it = devices.devices.find(k);
    if (it != devices.devices.end()) {
      EXPECT_GE(it->second.queue.size(), last);  // never shortened
      last = it->second.queue.size();
    }
  }
  for (auto& th : threads) th.join();
  std::lock_guard lock(devices.mutex);
  EXPECT_EQ(devices.devices.at(k).queue.size(), 400u);
}

// A client whose listener holds a TLS connection when the program exits: OpenSSL's clean-up at
// exit would free what that thread is using, so it must be off before the client sets OpenSSL
// up, and stay off.
TEST(ListenerDeathTest, AConnectedListenerKeepsOpenSslAtExit) {
  test::expect_no_openssl_cleanup_at_exit([] {
    auto server = RelayServer::start();
    auto t = relay_transport_new(server->https_url(), server->token());
    ASSERT_TRUE(t.has_value());
    const Key32 k = key_of(1);
    ASSERT_TRUE(t->fetch_envelopes(k).has_value());
    ASSERT_TRUE(eventually([&] { return server->open_websockets(hex_encode_32(k)) == 1; }));
  });
}

}  // namespace
}  // namespace zelk::transport
