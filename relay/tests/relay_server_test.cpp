// The relay process on loopback: every bound refuses with a status the client reports, the
// token is checked on the head before any body is read, connections are capped, slow readers
// are bounded, the database file is private and held by one relay, the token file must be
// private, the health check needs no token, and the log has times and levels and none of the
// secrets. Real zelk-relay processes, real sockets, real SQLite files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "raw_client.h"
#include "relay_store.h"
#include "support/child_process.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/envelope.h"
#include "transport/relay_transport.h"

namespace zelk::relay {
namespace {

using test::RelayServer;
using testing::bearer;
using testing::RawSocket;
using testing::request;

Key32 key_of(std::uint8_t seed) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

transport::Envelope envelope(std::uint64_t n, const Key32& to, std::size_t size = 5) {
  transport::Envelope e;
  e.route.bytes.fill(7);
  e.from = key_of(200);
  e.to = to;
  e.n = n;
  e.ciphertext.assign(size, static_cast<std::uint8_t>(n));
  return e;
}

std::string inbox(const Key32& k) {
  return "/inbox/" + hex_encode_32(k);
}

std::string blob_path(std::uint8_t seed) {
  Id16 id;
  id.bytes.fill(seed);
  return "/bootstrap/" + hex_encode_16(id);
}

std::unique_ptr<RelayServer> plain_relay(std::vector<std::string> args = {},
                                         std::filesystem::path db = {}) {
  return RelayServer::start({.tls = false, .db = std::move(db), .extra_args = std::move(args)});
}

TEST(RelayBounds, EachBoundRefusesWith507AndDropsNothing) {
  // A stored record as the relay keeps it, with its receive time of 13 digits.
  const std::size_t record =
      transport::write_relay_frame(envelope(0, key_of(1)), 1'700'000'000'000).size();
  const std::size_t held = record + 1 + kEntryOverhead;  // what one record counts in --max-bytes
  const struct {
    const char* what;
    std::vector<std::string> args;
    int accepted;                // posts to the first inbox that get in, out of five
    std::string_view refusal;    // the answer to the next one
    bool second_inbox_accepted;  // a post to another inbox afterwards
  } cases[] = {
      {"inbox count", {"--inbox-max-count", "3"}, 3, "inbox full", true},
      {"inbox bytes",
       {"--inbox-max-bytes", std::to_string(2 * (record + 1) + 5), "--envelope-max-bytes",
        std::to_string(record)},
       2,
       "inbox full",
       true},
      {"number of inboxes", {"--max-inboxes", "1"}, 5, "", false},
      {"bytes held",
       {"--max-bytes", std::to_string(kInboxOverhead + 2 * held + held / 2)},
       2,
       "relay full",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = plain_relay(c.args);
    auto client = transport::relay_transport_new(relay->http_url(), relay->token());
    ASSERT_TRUE(client.has_value());
    for (int n = 0; n < 5; ++n) {
      auto posted = client->post_envelope(envelope(static_cast<std::uint64_t>(n), key_of(1)));
      EXPECT_EQ(posted.has_value(), n < c.accepted) << n;
      if (!posted) {
        // The client's text says which bound refused, in the relay's own words.
        EXPECT_EQ(posted.error().text, relay->http_url() + inbox(key_of(1)) +
                                           ": status code 507 (" + std::string(c.refusal) + ")");
      }
    }
    if (!c.refusal.empty()) {
      auto [status, body] =
          request(relay->http_port(), "POST", inbox(key_of(1)), bearer(relay->token()),
                  transport::write_relay_frame(envelope(9, key_of(1))));
      EXPECT_EQ(status, 507);
      EXPECT_EQ(body, c.refusal);
    }
    auto second = client->post_envelope(envelope(0, key_of(2)));
    EXPECT_EQ(second.has_value(), c.second_inbox_accepted);
    if (!second) {
      EXPECT_TRUE(second.error().text.ends_with(")")) << second.error().text;
    }
    auto kept = client->http().fetch_inbox(key_of(1));
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), static_cast<std::size_t>(c.accepted));
    for (std::size_t i = 0; i < kept->size(); ++i) EXPECT_EQ((*kept)[i].n, i);
  }
}

TEST(RelayBounds, TooManyInboxesAndAFullBootstrapAreaAreSaidSo) {
  auto relay = plain_relay({"--max-inboxes", "1", "--bootstrap-max-count", "2"});
  const auto port = relay->http_port();
  const std::string token = bearer(relay->token());
  const std::string frame = transport::write_relay_frame(envelope(1, key_of(1)));
  EXPECT_EQ(request(port, "POST", inbox(key_of(1)), token, frame).first, 204);
  EXPECT_EQ(request(port, "POST", inbox(key_of(2)), token, frame),
            std::make_pair(507, std::string("too many inboxes")));
  EXPECT_EQ(request(port, "POST", inbox(key_of(1)), token, frame).first, 204);

  EXPECT_EQ(request(port, "PUT", blob_path(1), token, "a").first, 204);
  EXPECT_EQ(request(port, "PUT", blob_path(2), token, "b").first, 204);
  EXPECT_EQ(request(port, "PUT", blob_path(3), token, "c"),
            std::make_pair(507, std::string("bootstrap area full")));
  EXPECT_EQ(request(port, "PUT", blob_path(1), token, "a2").first, 204);  // replacing is fine
  EXPECT_EQ(request(port, "GET", blob_path(1), token), std::make_pair(200, std::string("a2")));
  EXPECT_EQ(request(port, "GET", blob_path(2), token), std::make_pair(200, std::string("b")));
  EXPECT_EQ(request(port, "DELETE", blob_path(2), token).first, 204);
  EXPECT_EQ(request(port, "PUT", blob_path(3), token, "c").first, 204);
}

// One sender that makes blobs as fast as it can is refused once it holds its share of their
// number, while another sender still makes invites; replacing its own blobs and deleting one
// work as before. The flood comes from a second loopback address.
TEST(RelayBounds, OneSenderCannotFillTheBootstrapArea) {
  auto relay = plain_relay({"--bootstrap-max-count", "12", "--sender-max-blobs", "3"});
  const auto port = relay->http_port();
  const std::string token = bearer(relay->token());
  constexpr const char* kFlooder = "127.0.0.2";
  ASSERT_EQ(request(port, "GET", "/health", "", {}, kFlooder).first, 200)
      << "no second loopback address";
  for (std::uint8_t id = 1; id <= 3; ++id)
    EXPECT_EQ(request(port, "PUT", blob_path(id), token, "f", kFlooder).first, 204) << int{id};
  for (std::uint8_t id = 4; id <= 12; ++id) {
    SCOPED_TRACE(int{id});
    EXPECT_EQ(request(port, "PUT", blob_path(id), token, "f", kFlooder),
              std::make_pair(507, std::string("sender quota full")));
  }
  EXPECT_EQ(request(port, "PUT", blob_path(2), token, "f2", kFlooder).first, 204);
  EXPECT_EQ(request(port, "GET", blob_path(4), token).first, 404);
  // Everybody else: up to a share of their own.
  for (std::uint8_t id = 20; id < 23; ++id)
    EXPECT_EQ(request(port, "PUT", blob_path(id), token, "b").first, 204) << int{id};
  EXPECT_EQ(request(port, "GET", blob_path(20), token), std::make_pair(200, std::string("b")));
  // Taking over another sender's blob counts as a blob of one's own.
  EXPECT_EQ(request(port, "PUT", blob_path(3), token, "b"),
            std::make_pair(507, std::string("sender quota full")));
  EXPECT_EQ(request(port, "DELETE", blob_path(1), token, {}, kFlooder).first, 204);
  EXPECT_EQ(request(port, "PUT", blob_path(4), token, "f", kFlooder).first, 204);
}

// One token holder that posts as fast as it can, to as many inboxes as it likes, is refused
// once it holds its share of the relay; everybody else goes on posting, to the inboxes it
// flooded as well. The flood comes from a second loopback address. The relay is an eighth of
// its default size, its share for one sender the default quarter of that.
TEST(RelayBounds, AFloodFromOneAddressLeavesEveryOtherSenderWriting) {
  auto relay = plain_relay({"--max-bytes", "33554432", "--sender-max-bytes", "8388608"});
  const auto port = relay->http_port();
  const std::string token = bearer(relay->token());
  constexpr const char* kFlooder = "127.0.0.2";
  ASSERT_EQ(request(port, "GET", "/health", "", {}, kFlooder).first, 200)
      << "no second loopback address";
  // Near the largest envelope the relay takes, spread so that no inbox fills up.
  constexpr int kInboxes = 16;
  int posted = 0;
  std::pair<int, std::string> refused;
  for (int n = 0; n < 4000; ++n) {
    const Key32 to = key_of(static_cast<std::uint8_t>(n % kInboxes));
    const std::string frame =
        transport::write_relay_frame(envelope(static_cast<std::uint64_t>(n), to, 190 * 1024));
    auto answer = request(port, "POST", inbox(to), token, frame, kFlooder);
    if (answer.first != 204) {
      refused = answer;
      break;
    }
    ++posted;
  }
  EXPECT_EQ(refused, std::make_pair(507, std::string("sender quota full")));
  // 8 MiB in records of about 254 KiB.
  EXPECT_EQ(posted, 32);

  auto client = transport::relay_transport_new(relay->http_url(), relay->token());
  ASSERT_TRUE(client.has_value());
  for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{kInboxes - 1}, std::uint8_t{200}}) {
    SCOPED_TRACE(k);
    for (std::uint64_t n = 0; n < 5; ++n) {
      auto ok = client->post_envelope(envelope(100000 + n, key_of(k), 190 * 1024));
      ASSERT_TRUE(ok.has_value()) << ok.error().text;
    }
  }
  // The flooder's records stay where they were; nothing was dropped to make room.
  auto flooded = client->http().fetch_inbox(key_of(0));
  ASSERT_TRUE(flooded.has_value());
  EXPECT_EQ(flooded->size(), static_cast<std::size_t>((posted + kInboxes - 1) / kInboxes + 5));
}

// A week of a busy chat between two users with three devices each, at the relay's own
// bounds, kept whole with nothing expiring: no post is refused and every inbox reads back.
// Each user writes 200 texts a day from one device. A text goes to the three devices of the
// peer and, as a copy, to the writer's two others; every device acknowledges what it shows
// (at worst one acknowledgement per message) and copies each received text to its own two
// other devices, which acknowledge the copies too. The ciphertexts are those of the engine's
// Olm messages: about 210 bytes for a text of a hundred characters, 510 for the copy with
// its thread and member list, 65 for an acknowledgement. The writing devices' inboxes get
// the most, 2,000 records a day each; they are posted to the relay, and the other four
// inboxes, which get fewer records of no more bytes, are held to the same bounds by
// reckoning. All of it comes from one loopback address and must fit one sender's share.
TEST(RelayBounds, AWeekOfABusyChatIsHeldWithoutARefusal) {
  auto relay = plain_relay();
  const Limits limits;
  constexpr std::size_t kText = 210, kCopy = 510, kAck = 65;
  constexpr int kDays = 7, kTextsPerDay = 200, kDevices = 3;
  struct Post {
    Key32 to;
    std::size_t size;
  };
  struct Inbox {
    std::size_t records = 0;
    std::size_t bytes = 0;  // as the relay counts them: each record and a separator
  };
  auto device = [](int user, int d) { return key_of(static_cast<std::uint8_t>(40 * user + d)); };
  std::vector<Post> posts;
  std::map<std::string, Inbox> inboxes;
  std::size_t held = 0;  // what the relay charges their sender for all of it
  auto post = [&](const Key32& to, std::size_t size) {
    const std::size_t record =
        transport::write_relay_frame(envelope(posts.size(), to, size), 1'700'000'000'000).size();
    Inbox& inbox = inboxes[hex_encode_32(to)];
    ++inbox.records;
    inbox.bytes += record + 1;
    held += record + 1 + kEntryOverhead;
    posts.push_back({to, size});
  };
  for (int day = 0; day < kDays; ++day) {
    for (int t = 0; t < kTextsPerDay; ++t) {
      for (int writer = 0; writer < 2; ++writer) {
        const int reader = 1 - writer;
        for (int d = 1; d < kDevices; ++d) {
          post(device(writer, d), kCopy);  // the copy of the sent text
          post(device(writer, 0), kAck);   // and its acknowledgement
        }
        for (int d = 0; d < kDevices; ++d) {
          post(device(reader, d), kText);
          post(device(writer, 0), kAck);
          for (int other = 0; other < kDevices; ++other) {
            if (other == d) continue;
            post(device(reader, other), kCopy);  // the reader's copy of what it received
            post(device(reader, d), kAck);       // acknowledged by the other device
          }
        }
      }
    }
  }
  const std::set<std::string> posted = {hex_encode_32(device(0, 0)), hex_encode_32(device(1, 0))};
  EXPECT_EQ(inboxes[hex_encode_32(device(0, 0))].records,
            static_cast<std::size_t>(kDays * kTextsPerDay * 10));
  Inbox most;
  for (const std::string& key : posted) {
    most.records = std::max(most.records, inboxes[key].records);
    most.bytes = std::max(most.bytes, inboxes[key].bytes);
  }
  EXPECT_LE(most.records, limits.inbox_max_count);
  EXPECT_LE(most.bytes, limits.inbox_max_bytes);
  for (const auto& [key, inbox] : inboxes) {
    SCOPED_TRACE(key);
    EXPECT_LE(inbox.records, most.records);
    EXPECT_LE(inbox.bytes, most.bytes);
  }
  EXPECT_LE(held + inboxes.size() * kInboxOverhead, limits.sender_max_bytes);

  constexpr std::size_t kPosters = 8;
  std::atomic<int> refused{0};
  std::mutex first_mutex;
  std::string first_refusal;
  std::vector<std::thread> posters;
  for (std::size_t p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      auto client = transport::relay_transport_new(relay->http_url(), relay->token());
      for (std::size_t i = p; i < posts.size(); i += kPosters) {
        if (!posted.contains(hex_encode_32(posts[i].to))) continue;
        auto ok = client->post_envelope(envelope(i, posts[i].to, posts[i].size));
        if (ok) continue;
        ++refused;
        std::lock_guard lock(first_mutex);
        if (first_refusal.empty()) first_refusal = ok.error().text;
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(refused.load(), 0) << first_refusal;
  auto reader = transport::relay_transport_new(relay->http_url(), relay->token());
  for (const std::string& key : posted) {
    SCOPED_TRACE(key);
    const auto k = hex_decode_32(key);
    ASSERT_TRUE(k.has_value());
    auto got = reader->http().fetch_inbox(*k);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->size(), inboxes[key].records);
  }
}

TEST(RelayAccess, TheTokenIsCheckedOnTheHeadBeforeAnyBodyIsRead) {
  auto relay = plain_relay();
  const struct {
    const char* what;
    std::string authorization;
    std::string content_length;
    int status;
  } cases[] = {
      {"no token", "", "200000", 401},
      {"wrong token", bearer(std::string(64, '0')), "200000", 401},
      {"the token, a body too large", bearer(relay->token()), "300000", 413},
      {"no token, a body too large", "", "300000", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket s(relay->http_port());
    // Only the head is sent: a relay that waited for the body would answer nothing.
    ASSERT_TRUE(s.send("POST " + inbox(key_of(1)) + " HTTP/1.1\r\nHost: x\r\n" + c.authorization +
                       "Content-Length: " + c.content_length + "\r\n\r\n"));
    const std::string head = s.read_until("\r\n\r\n");
    EXPECT_EQ(RawSocket::status_of(head), c.status) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  // A client that does send its body after the head still reads the refusal.
  auto client = transport::relay_transport_new(relay->http_url(), std::string(64, '0'));
  auto posted = client->post_envelope(envelope(1, key_of(1), 100000));
  ASSERT_FALSE(posted.has_value());
  EXPECT_TRUE(posted.error().text.ends_with(": status code 401")) << posted.error().text;
}

// A blob larger than the bootstrap area takes is refused on its declared length, as an
// envelope is, while the bodies each area does take are read as before.
TEST(RelayAccess, AnOversizedBlobIsRefusedOnItsHead) {
  auto relay = plain_relay();
  const std::string token = bearer(relay->token());
  const struct {
    const char* what;
    std::string content_length;
  } heads[] = {
      {"one byte over a blob", "4097"},
      {"an envelope's size", "200000"},
  };
  for (const auto& c : heads) {
    SCOPED_TRACE(c.what);
    RawSocket s(relay->http_port());
    // Only the head is sent: a relay that waited for the body would answer nothing.
    ASSERT_TRUE(s.send("PUT " + blob_path(1) + " HTTP/1.1\r\nHost: x\r\n" + token +
                       "Content-Type: application/octet-stream\r\nContent-Length: " +
                       c.content_length + "\r\n\r\n"));
    const std::string head = s.read_until("\r\n\r\n");
    EXPECT_EQ(RawSocket::status_of(head), 413) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  const auto port = relay->http_port();
  EXPECT_EQ(request(port, "PUT", blob_path(2), token, std::string(4096, 'b')).first, 204);
  EXPECT_EQ(request(port, "PUT", blob_path(3), token, std::string(4097, 'b')),
            std::make_pair(413, std::string("body too large")));
  EXPECT_EQ(request(port, "GET", blob_path(3), token).first, 404);
  // An envelope larger than a blob is still read and stored.
  const std::string frame = transport::write_relay_frame(envelope(1, key_of(1), 6000));
  ASSERT_GT(frame.size(), 4097u);
  EXPECT_EQ(request(port, "POST", inbox(key_of(1)), token, frame).first, 204);
}

TEST(RelayAccess, TheBearerSchemeIsReadInAnyCase) {
  auto relay = plain_relay();
  const std::string& token = relay->token();
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Bearer " + token + "\r\n", 200},
      {"Authorization: bearer " + token + "\r\n", 200},
      {"Authorization: BEARER " + token + "\r\n", 200},
      {"Authorization: Bearer  " + token + "\r\n", 200},
      {"authorization: Bearer " + token + "\r\n", 200},
      {"Authorization: Basic " + token + "\r\n", 401},
      {"Authorization: Bearer" + token + "\r\n", 401},
      {"Authorization: Bearer " + token.substr(1) + "\r\n", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(request(relay->http_port(), "GET", inbox(key_of(1)), c.header).first, c.status);
  }
}

TEST(RelayAccess, TheHealthCheckNeedsNoTokenAndTellsNothing) {
  auto relay = plain_relay();
  const struct {
    const char* what;
    std::string method, headers;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "GET", "", 200, "ok"},
      {"wrong token", "GET", bearer("nope"), 200, "ok"},
      {"the token", "GET", bearer(relay->token()), 200, "ok"},
      {"another method", "POST", "", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(relay->http_port(), c.method, "/health", c.headers),
              std::make_pair(c.status, c.body));
  }
  // Several checks on one kept-alive connection.
  RawSocket s(relay->http_port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(RawSocket::status_of(s.read_until("\r\n\r\nok")), 200);
  }
}

TEST(RelayConnections, ConnectionsAreCappedInTotalAndPerAddress) {
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"in total", {"--max-connections", "3"}},
      {"per address", {"--max-connections-per-address", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = plain_relay(c.args);
    const auto port = relay->http_port();
    const std::string token = bearer(relay->token());
    std::vector<RawSocket> idle;
    for (int i = 0; i < 3; ++i) {
      idle.emplace_back(port);
      ASSERT_TRUE(idle.back().connected());
    }
    // The idle ones are admitted one by one; once all three are, a fourth gets nothing.
    ASSERT_TRUE(test::eventually([&] { return request(port, "GET", "/health", "").first == 0; }));
    idle.pop_back();
    ASSERT_TRUE(test::eventually([&] { return request(port, "GET", "/health", "").first == 200; }));
    // The place is given back once the relay has seen the close.
    EXPECT_TRUE(test::eventually(
        [&] { return request(port, "GET", inbox(key_of(1)), token).first == 200; }));
  }
}

TEST(RelayOutgoing, AWebSocketThatDoesNotReadIsDroppedAndLosesNothing) {
  auto relay = plain_relay({"--push-queue-max-bytes", "65536", "--inbox-max-bytes", "10485758"});
  const Key32 me = key_of(3);
  const std::string key = hex_encode_32(me);
  // A small receive window keeps the kernel from taking the pushes off the relay's hands.
  RawSocket ws = testing::open_websocket(relay->http_port(), key, relay->token(), 4096);
  ASSERT_TRUE(ws.connected());
  ASSERT_TRUE(test::eventually([&] { return relay->open_websockets(key) == 1; }));
  auto client = transport::relay_transport_new(relay->http_url(), relay->token());
  int posted = 0;
  for (; posted < 150 && relay->open_websockets(key) == 1; ++posted)
    ASSERT_TRUE(client->post_envelope(envelope(static_cast<std::uint64_t>(posted), me, 20000)));
  EXPECT_TRUE(test::eventually([&] { return relay->open_websockets(key) == 0; }));
  EXPECT_LT(posted, 150);
  auto all = client->http().fetch_inbox(me);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(posted));
}

TEST(RelayOutgoing, ResponsesHeldBySlowReadersAreBounded) {
  // An inbox of about 9 MB: far more than the kernel's socket buffers take off the relay.
  auto relay = plain_relay({"--outgoing-max-bytes", "12000000", "--inbox-max-bytes", "10485758"});
  const auto port = relay->http_port();
  const std::string token = bearer(relay->token());
  auto client = transport::relay_transport_new(relay->http_url(), relay->token());
  for (std::uint64_t n = 0; n < 38; ++n)
    ASSERT_TRUE(client->post_envelope(envelope(n, key_of(4), 180000)));
  const std::string get = "GET " + inbox(key_of(4)) + " HTTP/1.1\r\nHost: x\r\n" + token + "\r\n";
  RawSocket slow(port, 4096);
  ASSERT_TRUE(slow.send(get));
  ASSERT_EQ(RawSocket::status_of(slow.read_until("\r\n\r\n")), 200);
  // While the slow reader holds its answer, another one that large does not fit.
  EXPECT_EQ(request(port, "GET", inbox(key_of(4)), token),
            std::make_pair(503, std::string("busy")));
  EXPECT_EQ(request(port, "GET", inbox(key_of(5)), token).first, 200);  // small answers still go
  slow.close();
  EXPECT_TRUE(
      test::eventually([&] { return request(port, "GET", inbox(key_of(4)), token).first == 200; }));
}

TEST(RelayDatabase, TheFileIsPrivateAndHeldByOneRelay) {
  test::TempDir dir;
  const auto db = dir / "relay.db";
  auto relay = plain_relay({}, db);
  auto client = transport::relay_transport_new(relay->http_url(), relay->token());
  ASSERT_TRUE(client->post_envelope(envelope(1, key_of(1))));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    SCOPED_TRACE(entry.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++files;
  }
  EXPECT_GE(files, 2u);  // the database and its write-ahead log
  // A second relay on the same file stops before it listens; the first goes on unharmed.
  EXPECT_THROW(plain_relay({}, db), std::runtime_error);
  ASSERT_TRUE(client->post_envelope(envelope(2, key_of(1))));
  EXPECT_EQ(client->http().fetch_inbox(key_of(1))->size(), 2u);
  ASSERT_EQ(relay->stop(), 0);
  auto next = plain_relay({}, db);
  auto again = transport::relay_transport_new(next->http_url(), next->token());
  EXPECT_EQ(again->http().fetch_inbox(key_of(1))->size(), 2u);
}

TEST(RelayStartup, ATokenFileOpenToOthersIsRefused) {
  test::TempDir dir;
  const auto file = dir / "token";
  std::ofstream(file) << "abc";
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    fs::perms perms;
  } cases[] = {
      {"readable by all", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read},
      {"readable by the group", fs::perms::owner_read | fs::perms::group_read},
      {"writable by others", fs::perms::owner_read | fs::perms::others_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(file, c.perms);
    auto r = test::run_process(
        {"/bin/sh", "-c",
         RelayServer::binary().string() + " --port 0 --token-file " + file.string() + " 2>&1"});
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_NE(r.out.find("make it private (chmod 600)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
  // A private file starts a relay (the test helper makes its token files so).
  auto relay = plain_relay();
  EXPECT_EQ(request(relay->http_port(), "GET", inbox(key_of(1)), bearer(relay->token())).first,
            200);
}

TEST(RelayLog, LinesHaveTimesAndLevelsAndNeverTheTokenOrAFrame) {
  test::TempDir dir;
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto token_file = dir / "token";
  std::ofstream(token_file) << token;
  std::filesystem::permissions(token_file, std::filesystem::perms::owner_read);
  const auto log_file = dir / "relay.log";
  auto child = test::ChildProcess::spawn({"/bin/sh", "-c",
                                          "exec " + RelayServer::binary().string() +
                                              " --port 0 --verbose --token-file " +
                                              token_file.string() + " 2>" + log_file.string()});
  const auto banner = child.read_line();
  ASSERT_TRUE(banner.has_value());
  const auto port = static_cast<std::uint16_t>(std::stoi(banner->substr(banner->rfind(':') + 1)));

  const Key32 me = key_of(9);
  transport::Envelope e = envelope(1, me);
  e.ciphertext = {'s', 'e', 'c', 'r', 'e', 't', '!', '!', '!'};
  const std::string frame = transport::write_relay_frame(e);
  const std::string ciphertext = "c2VjcmV0ISEh";  // base64 of the bytes above
  ASSERT_NE(frame.find(ciphertext), std::string::npos);
  const std::string wrong = std::string(64, 'f');
  EXPECT_EQ(request(port, "POST", inbox(me) + "?msg=1", bearer(token), frame).first, 204);
  EXPECT_EQ(request(port, "POST", inbox(me), bearer(token), "{\"" + ciphertext + "\":1}").first,
            400);
  EXPECT_EQ(request(port, "GET", inbox(me), bearer(wrong)).first, 401);
  EXPECT_EQ(request(port, "PUT", blob_path(5), bearer(token), ciphertext).first, 204);
  EXPECT_EQ(request(port, "GET", blob_path(5), bearer(token)).first, 200);
  child.kill(SIGTERM);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(log_file);
  // "2025-01-02T03:04:05.678Z LEVEL text": digits where the pattern has 9, the rest as given.
  const auto well_formed = [](const std::string& l) {
    constexpr std::string_view kTime = "9999-99-99T99:99:99.999Z ";
    if (l.size() <= kTime.size()) return false;
    for (std::size_t i = 0; i < kTime.size(); ++i)
      if (kTime[i] == '9' ? (l[i] < '0' || l[i] > '9') : l[i] != kTime[i]) return false;
    const std::string_view rest = std::string_view(l).substr(kTime.size());
    for (std::string_view level : {"ERROR ", "WARN ", "INFO "})
      if (rest.starts_with(level) && rest.size() > level.size()) return true;
    return false;
  };
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const std::string secrets[] = {token,      wrong,  hex_encode_32(me), blob_path(5).substr(11),
                                 ciphertext, "msg=1"};
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(well_formed(l));
    for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << s;
  }
  const auto has = [&](std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("INFO POST /inbox/" + hex_encode_32(me).substr(0, 8) + "... 204"));
  EXPECT_TRUE(has("INFO GET /inbox/" + hex_encode_32(me).substr(0, 8) + "... 401"));
  EXPECT_TRUE(has("INFO stopped"));
}

TEST(RelayThreads, ManyClientsAtOnceLoseNothing) {
  auto relay = plain_relay({"--threads", "4"});
  constexpr int kClients = 8, kPosts = 40, kInboxes = 4;
  // Every inbox has a push listener of the real client open meanwhile.
  auto listener = transport::relay_transport_new(relay->http_url(), relay->token());
  for (int i = 0; i < kInboxes; ++i)
    (void)listener->fetch_envelopes(key_of(static_cast<std::uint8_t>(100 + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = transport::relay_transport_new(relay->http_url(), relay->token());
      for (int n = 0; n < kPosts; ++n) {
        const Key32 to = key_of(static_cast<std::uint8_t>(100 + (c + n) % kInboxes));
        if (!client->post_envelope(envelope(static_cast<std::uint64_t>(c * 1000 + n), to)))
          ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t total = 0;
  for (int i = 0; i < kInboxes; ++i) {
    const Key32 k = key_of(static_cast<std::uint8_t>(100 + i));
    auto got = listener->http().fetch_inbox(k);
    ASSERT_TRUE(got.has_value());
    total += got->size();
    // Every post was pushed as well: the listener's queue ends up with all of them.
    EXPECT_TRUE(
        test::eventually([&] { return listener->fetch_envelopes(k)->size() == got->size(); }));
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kClients * kPosts));
}

}  // namespace
}  // namespace zelk::relay
