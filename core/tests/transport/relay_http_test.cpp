// The HTTP half of the relay client against a real relay process over loopback, plain and
// TLS (a test CA trusted through SSL_CERT_FILE): every operation, every error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_http.h"
#include "transport/relay_transport.h"
#include "transport_test_util.h"

namespace zelk::transport {
namespace {

using test::RelayServer;
using testing::envelope;
using testing::id_of;
using testing::key_of;

// Runs the relay client's HTTP operations against a real relay process and compares the results,
// the exact error texts and the request log that the server keeps. The parameterised tests run
// once over http and once over https, while the plain ones start a relay without TLS, since what
// they check does not depend on it. Where a test needs a fault, it plants it in the server first,
// then makes the client call, and often makes another call to see the normal state again. Inboxes
// are read with http().fetch_inbox, a plain HTTP read, and not with fetch_envelopes, which would
// also start a push listener and add its own requests to the log.
enum class Scheme { Plain, Tls };

// Each test gets its own relay, so the request log, the counters and the inboxes start empty and
// can be compared with absolute values.
class RelayHttpTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override { server_ = RelayServer::start(); }

  // Builds both the client's address and the expected error texts, so one expectation serves both
  // schemes.
  std::string base() const {
    return GetParam() == Scheme::Tls ? server_->https_url() : server_->http_url();
  }

  // The suffix goes straight after the base URL, which lets a test hand over an address with extra
  // slashes. EXPECT is used because ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  RelayTransport client(const std::string& token, const std::string& suffix = "") {
    auto t = relay_transport_new(base() + suffix, token);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  RelayTransport client() { return client(server_->token()); }

  std::unique_ptr<RelayServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Schemes, RelayHttpTest, ::testing::Values(Scheme::Plain, Scheme::Tls),
                         [](const auto& p) { return p.param == Scheme::Tls ? "Tls" : "Plain"; });

TEST_P(RelayHttpTest, PostedEnvelopesComeBackFromTheInboxInOrder) {
  RelayTransport t = client();
  const Key32 me = key_of(1);
  // An inbox nobody has posted to reads as an empty list, not as an error.
  EXPECT_TRUE(t.http().fetch_inbox(me)->empty());
  std::vector<Envelope> sent;
  for (std::uint64_t n = 0; n < 3; ++n) {
    // The three envelopes differ where it matters: n=1 is posted with msg set and n=2 with another
    // kind. The comparison at the end thus shows that the kind survives the trip and that msg
    // comes back false.
    Envelope e = envelope(n, me);
    e.msg = n == 1;
    e.kind = n == 2 ? EnvelopeKind::Ctrl : EnvelopeKind::Olm;
    ASSERT_TRUE(t.post_envelope(e).has_value());
    e.msg = false;  // never travels in the frame
    sent.push_back(e);
  }
  auto got = t.http().fetch_inbox(me);
  ASSERT_TRUE(got.has_value()) << display_transport_error(got.error());
  EXPECT_EQ(*got, sent);
  EXPECT_TRUE(t.http().fetch_inbox(key_of(2))->empty());
}

// The msg flag belongs to one envelope, while mark_updated sets a flag on the transport that the
// next post turns into upd=1 and clears. The posts walk through the four combinations of the two,
// then through a post that fails.
TEST_P(RelayHttpTest, QueriesOfTheMessageAndUpdateFlags) {
  RelayTransport t = client();
  const Key32 to = key_of(7);
  const std::string inbox = "/inbox/" + hex_encode_32(to);
  auto post = [&](bool msg) {
    Envelope e = envelope(1, to);
    e.msg = msg;
    return t.post_envelope(e);
  };
  ASSERT_TRUE(post(false));
  ASSERT_TRUE(post(true));
  t.mark_updated();
  t.mark_updated();  // twice still gives one
  ASSERT_TRUE(post(true));
  ASSERT_TRUE(post(false));
  t.mark_updated();
  ASSERT_TRUE(post(false));
  // The flag is used up by a post that fails, too.
  server_->force_status(inbox, 500, 1, "POST");
  t.mark_updated();
  // The forced 500 lasts for one request, so this post takes the upd flag with it and the next one
  // goes out with msg=1 alone.
  auto failed = post(true);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(post(true));

  std::vector<std::string> targets;
  for (const auto& r : server_->stats().requests)
    if (r.method == "POST") targets.push_back(r.target);
  // Seven posts give exactly seven targets, the refused one included, so the client did not repeat
  // the failed post by itself. When both flags are set, msg comes before upd.
  EXPECT_EQ(targets,
            (std::vector<std::string>{inbox, inbox + "?msg=1", inbox + "?msg=1&upd=1", inbox,
                                      inbox + "?upd=1", inbox + "?msg=1&upd=1", inbox + "?msg=1"}));
  EXPECT_EQ(display_transport_error(failed.error()),
            "transport backend error: " + base() + inbox + "?msg=1&upd=1: status code 500");
  const auto stats = server_->stats();
  // Four posts carried msg=1 and three carried upd=1; taking away the one answered with 500 leaves
  // 3 and 2.
  EXPECT_EQ(stats.msg_posts, 3);  // the refused one is not counted
  EXPECT_EQ(stats.upd_posts, 2);
}

// The result of fetch_bootstrap has two layers: the outer one tells whether the request worked,
// the inner one whether a blob exists. A missing blob, an empty blob and a failed request must
// stay three different answers.
TEST_P(RelayHttpTest, BootstrapBlobs) {
  RelayTransport t = client();
  const Id16 id = id_of(5);
  const std::string url = base() + "/bootstrap/" + hex_encode_16(id);
  EXPECT_EQ(*t.fetch_bootstrap(id), std::nullopt);  // 404 is absent, not an error

  Bytes bundle(64);
  // The bytes run from 255 down to 192. None of them is valid UTF-8 in this order, so a body
  // handled as text anywhere on the way would come back changed.
  for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<std::uint8_t>(255 - i);
  ASSERT_TRUE(t.put_bootstrap(id, bundle).has_value());
  EXPECT_EQ(*t.fetch_bootstrap(id), bundle);
  // Nothing was deleted in between, so this put also shows that a second put replaces the blob
  // stored under the same id.
  ASSERT_TRUE(t.put_bootstrap(id, Bytes{}).has_value());
  auto empty = t.fetch_bootstrap(id);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());  // present and empty
  EXPECT_TRUE((*empty)->empty());

  ASSERT_TRUE(t.delete_bootstrap(id).has_value());
  EXPECT_EQ(*t.fetch_bootstrap(id), std::nullopt);
  // Only a fetch turns 404 into an absent value; deleting a blob that is already gone reports the
  // 404 as an error.
  auto again = t.delete_bootstrap(id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(display_transport_error(again.error()),
            "transport backend error: " + url + ": status code 404");

  server_->force_status("/bootstrap/" + hex_encode_16(id), 500, 1, "GET");
  auto refused = t.fetch_bootstrap(id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TransportErrorKind::Backend);
  // The raw text starts with the URL; the "transport backend error: " seen above is put in front
  // by display_transport_error.
  EXPECT_EQ(refused.error().text, url + ": status code 500");
}

TEST_P(RelayHttpTest, EveryOperationWithAWrongTokenShowsTheUrlAndTheStatus) {
  RelayTransport t = client("0000");
  const Key32 me = key_of(3);
  const Id16 id = id_of(3);
  const std::string inbox = base() + "/inbox/" + hex_encode_32(me);
  const std::string blob = base() + "/bootstrap/" + hex_encode_16(id);
  Envelope e = envelope(1, me);
  e.msg = true;
  const Bytes bytes{1, 2};
  // The operations return results with different value types. Keeping only the error gives them
  // one type, so that they fit in a single table.
  auto error = [](const auto& r) -> std::optional<TransportError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The requests are made while this table is being built, one after the other. The post carries
  // msg=1 to show that the query string is part of the URL in the error text.
  const std::pair<std::string, std::optional<TransportError>> cases[] = {
      {inbox, error(t.http().fetch_inbox(me))},      {blob, error(t.fetch_bootstrap(id))},
      {blob, error(t.put_bootstrap(id, bytes))},     {blob, error(t.delete_bootstrap(id))},
      {inbox + "?msg=1", error(t.post_envelope(e))},
  };
  for (const auto& [url, failure] : cases) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(display_transport_error(*failure),
              "transport backend error: " + url + ": status code 401");
  }
}

TEST_P(RelayHttpTest, AnEmptyTokenIsStillSentAsABearerHeader) {
  RelayTransport t = client("");
  auto r = t.fetch_bootstrap(id_of(1));
  ASSERT_FALSE(r.has_value());
  // A 401 is an answer from the relay, so the request did go out. A token with a line feed, by
  // contrast, fails before any connection is made.
  EXPECT_TRUE(r.error().text.ends_with(": status code 401")) << r.error().text;
}

TEST_P(RelayHttpTest, TrailingSlashesOfTheBaseUrlChangeNoRequest) {
  // The base URL ends in two slashes here, and neither may show up in the request targets logged
  // below.
  RelayTransport t = client(server_->token(), "//");
  const Key32 me = key_of(4);
  ASSERT_TRUE(t.post_envelope(envelope(9, me)).has_value());
  ASSERT_EQ(t.http().fetch_inbox(me)->size(), 1u);
  for (const auto& r : server_->stats().requests)
    EXPECT_EQ(r.target, "/inbox/" + hex_encode_32(me));
}

TEST_P(RelayHttpTest, RedirectedErrorNamesBothUrls) {
  RelayTransport t = client();
  const Id16 from = id_of(8), to = id_of(9);
  // The redirect gives only a path, so the client has to complete it with the scheme, host and
  // port of the first URL. Both faults last for one request, and the final error names the URL
  // that failed before the one that was asked for.
  server_->force_status("/bootstrap/" + hex_encode_16(from), 307, 1, "GET",
                        "/bootstrap/" + hex_encode_16(to));
  server_->force_status("/bootstrap/" + hex_encode_16(to), 500, 1, "GET");
  auto r = t.fetch_bootstrap(from);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, base() + "/bootstrap/" + hex_encode_16(to) +
                                ": status code 500 (redirected from " + base() + "/bootstrap/" +
                                hex_encode_16(from) + ")");
}

TEST_P(RelayHttpTest, InboxBodyCap) {
  RelayTransport t = client();
  const Key32 me = key_of(6);
  const std::string hex = hex_encode_32(me);
  // Makes the next reply exactly as long as the cap; one byte more follows below, so the two reads
  // pin the limit from both sides. The padding must not be read as a record, hence the empty list.
  server_->pad_inbox(hex, kInboxBodyCap, 1);
  auto exact = t.http().fetch_inbox(me);
  ASSERT_TRUE(exact.has_value()) << exact.error().text;  // exactly the cap is accepted
  EXPECT_TRUE(exact->empty());
  server_->pad_inbox(hex, kInboxBodyCap + 1, 1);
  auto over = t.http().fetch_inbox(me);
  // A reply over the cap fails as a whole, and no shortened list is handed out.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, TransportErrorKind::Backend);
  // The connection cache is still usable afterwards.
  EXPECT_TRUE(t.http().fetch_inbox(me).has_value());
}

// A relay other than ours may store a record the client cannot read; everything else of the
// inbox must still arrive, in order.
TEST_P(RelayHttpTest, AnUnreadableRecordIsSkippedAndTheRestKept) {
  RelayTransport t = client();
  const std::string good = write_relay_frame(envelope(2, key_of(0)));
  std::string bad_base64 = good;
  // The offset 14 is the length of the searched text, so the first four characters of the value
  // are replaced. In "AB==" the B leaves four spare bits that are not zero, which strict base64
  // decoding refuses.
  bad_base64.replace(bad_base64.find("\"ciphertext\":\"") + 14, 4, "AB==");
  const std::pair<const char*, std::string> cases[] = {
      {"bad base64", bad_base64},
      {"not a record", "{\"route\":1}"},
      {"not an object", "[1,2,[3]]"},
      {"missing n",
       "{\"route\":\"\",\"from\":\"\",\"to\":\"\",\"kind\":\"olm\",\"epoch\":0,\"ciphertext\":"
       "\"\"}"},
  };
  // Each case has an inbox of its own, so records left by an earlier case cannot change the count.
  std::uint8_t seed = 50;
  for (const auto& [what, raw] : cases) {
    SCOPED_TRACE(what);
    const Key32 other = key_of(seed++);
    ASSERT_TRUE(t.post_envelope(envelope(1, other)).has_value());
    // The record is placed in the inbox directly because a normal post of it would be checked by
    // the relay and could be refused. It lies between two good records, so the test notices a
    // reader that stops at the first bad one.
    server_->inject(hex_encode_32(other), raw, test::RelayServer::Where::Inbox);
    ASSERT_TRUE(t.post_envelope(envelope(3, other)).has_value());
    auto r = t.http().fetch_inbox(other);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], envelope(1, other));
    EXPECT_EQ((*r)[1], envelope(3, other));
  }
}

TEST_P(RelayHttpTest, InvalidUtf8InTheInboxIsReplacedNotFatal) {
  RelayTransport t = client();
  const Key32 me = key_of(11);
  std::string raw = write_relay_frame(envelope(5, me));
  // The offset 9 is the length of the searched text, so two hex digits of the route become bytes
  // that are never valid in UTF-8. Over HTTP they are replaced and the record is kept with a zero
  // route, whereas the push listener ignores a binary message that is not UTF-8.
  raw.replace(raw.find("\"route\":\"") + 9, 2, "\xff\xfe");
  server_->inject(hex_encode_32(me), raw, test::RelayServer::Where::Inbox);
  auto r = t.http().fetch_inbox(me);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].route.is_zero());  // the replaced text is no longer 32 hex digits
  EXPECT_EQ((*r)[0].n, 5u);
}

TEST_P(RelayHttpTest, ATokenThatCannotBeAHeaderNeverReachesTheNetwork) {
  RelayTransport t = client("abc\nX-Injected: 1");
  const Key32 me = key_of(12);
  EXPECT_FALSE(t.http().fetch_inbox(me).has_value());
  EXPECT_FALSE(t.post_envelope(envelope(1, me)).has_value());
  EXPECT_FALSE(t.put_bootstrap(id_of(1), Bytes{1}).has_value());
  // Failing results alone could also come from the relay refusing the token; zero connections
  // shows that the client stopped before the network.
  EXPECT_EQ(server_->stats().client_connections, 0);
}

TEST(RelayHttp, UnreachableRelayIsABackendError) {
  RelayServer::ca_file();
  auto server = RelayServer::start({.tls = false});
  // The address is taken while the relay still runs, because its port is needed after the stop.
  // Creating the transport succeeds all the same, and only the first request fails.
  const std::string base = server->http_url();
  ASSERT_EQ(server->stop(), 0);  // a clean shutdown; the port is now closed
  auto t = relay_transport_new(base, "t");
  ASSERT_TRUE(t.has_value());
  auto r = t->fetch_bootstrap(id_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportErrorKind::Backend);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(RelayServerChecks, RefusesWhatAClientCouldNotRead) {
  auto server = RelayServer::start({.tls = false});
  const std::string inbox = "/inbox/" + hex_encode_32(key_of(1));
  std::string good = write_relay_frame(envelope(1, key_of(1)));
  std::string bad = good;
  bad.replace(bad.find("\"ciphertext\":\"") + 14, 4, "AB==");
  // These requests skip the client and show the relay's own checks. The 300 KiB body is only
  // spaces and still gets 413, not the 400 for bad JSON, so its size is judged before its content.
  const struct {
    const char* what;
    std::string method, target, body;
    bool token;
    int status;
  } cases[] = {
      {"good", "POST", inbox, good, true, 204},
      {"no token", "GET", inbox, "", false, 401},
      {"non-canonical base64", "POST", inbox, bad, true, 400},
      {"not json", "POST", inbox, "{", true, 400},
      {"short key", "GET", "/inbox/abcd", "", true, 404},
      {"too large", "POST", inbox, std::string(300 * 1024, ' '), true, 413},
      {"blob too large", "PUT", "/bootstrap/" + hex_encode_16(id_of(1)), std::string(4097, 'x'),
       true, 413},
      {"wrong method", "DELETE", inbox, "", true, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server->raw_request(c.method, c.target, c.body, c.token).first, c.status);
  }
  auto [status, body] = server->raw_request("GET", inbox);
  EXPECT_EQ(status, 200);
  // A stored record is one flat object, so a single brace means that only the "good" post was kept
  // and the refused ones left nothing behind.
  EXPECT_EQ(std::count(body.begin(), body.end(), '{'), 1);
}

TEST(RelayServerChecks, InboxesStayBounded) {
  // The posts below use n from 0 to 4, all one digit long, so every frame has the same size. With
  // a byte limit of 2 * record + 5, two records fit and a third does not.
  const std::size_t record =
      write_relay_frame(envelope(0, key_of(1))).size() + 20;  // with the relay's ts
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::size_t kept;
  } cases[] = {
      {"by count", {"--inbox-max-count", "3"}, 3},
      {"by bytes",
       {"--inbox-max-bytes", std::to_string(2 * record + 5), "--envelope-max-bytes",
        std::to_string(record)},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = RelayServer::start({.tls = false, .extra_args = c.args});
    auto t = relay_transport_new(server->http_url(), server->token());
    const Key32 me = key_of(1);
    for (std::uint64_t n = 0; n < 5; ++n) {
      auto posted = t->post_envelope(envelope(n, me));
      // A full inbox refuses the post, and the client reports it as a failed one.
      ASSERT_EQ(posted.has_value(), n < c.kept);
      if (!posted) {
        EXPECT_TRUE(posted.error().text.ends_with(": status code 507 (inbox full)"))
            << posted.error().text;
        // Carried apart from the text too, for callers that tell whose fault it is.
        EXPECT_EQ(posted.error().status, 507);
        EXPECT_EQ(posted.error().reason, "inbox full");
      }
    }
    auto got = t->http().fetch_inbox(me);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.kept);
    EXPECT_EQ(got->front().n, 0u);  // nothing stored was dropped to make room
    // The stored numbers run from 0 to kept - 1: the oldest envelopes stay and the newest are
    // turned away.
    EXPECT_EQ(got->back().n, c.kept - 1);
  }
  // A limit that would let an inbox outgrow what a client reads is refused at start.
  EXPECT_THROW(RelayServer::start({.tls = false, .extra_args = {"--inbox-max-bytes", "10485760"}}),
               std::runtime_error);
}

// A 507 names the bound that refused in the relay's own words, which are outside input: only
// printable ASCII of them reaches the text, in one line and bounded in length.
TEST(RelayRefusalReason, TheRelaysWordsAreShownTamedAndBounded) {
  const std::string long_reason(200, 'x');
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {"inbox full", "inbox full"},
      {"  relay\r\n\tfull \n", "relay full"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"caf\xc3\xa9 \xe2\x80\xae", "caf?? ???"},
      {std::string("a\0b", 3), "a?b"},
      {"", ""},
      {" \r\n", ""},
      {std::string(64, 'y'), std::string(64, 'y')},
      {long_reason, std::string(64, 'x') + "..."},
      {std::string(63, 'z') + " more", std::string(63, 'z') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(relay_refusal_reason(c.body), c.shown);
  }

  auto server = RelayServer::start({.tls = false});
  auto t = relay_transport_new(server->http_url(), server->token());
  ASSERT_TRUE(t.has_value());
  const Key32 me = key_of(1);
  const std::string path = "/inbox/" + hex_encode_32(me);
  // The same rules seen through a whole post. An empty reason adds nothing to the error text, not
  // even empty brackets.
  const struct {
    int status;
    std::string body;  // percent-encoded into the fault's query
    std::string tail;
  } answers[] = {
      {507, "%1B%5B2Jinbox%0Afull", " (?[2Jinbox full)"},
      {507, std::string(300, 'w'), " (" + std::string(64, 'w') + "...)"},
      {507, "", ""},
      // Only a 507 carries a reason: other statuses keep their plain text.
      {500, "inbox%20full", ""},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    // The fault is set through the relay's test path so that it can carry a body. It counts for
    // one request, which the post below uses up, so each row starts without the fault of the row
    // before.
    const auto set = server->raw_request(
        "POST", "/_test/fault?path=" + path +
                    "&method=POST&count=1&status=" + std::to_string(a.status) + "&body=" + a.body);
    ASSERT_EQ(set.first, 204);
    auto posted = t->post_envelope(envelope(1, me));
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().text,
              server->http_url() + path + ": status code " + std::to_string(a.status) + a.tail);
  }
}

TEST(RelayServerChecks, ADatabaseSurvivesARestart) {
  // Declared before the server and therefore destroyed after it, as the relay keeps its database
  // in this directory.
  test::TempDir dir;
  auto server = RelayServer::start({.tls = false, .db = dir / "relay.db"});
  {
    // This client lives in an inner scope and is gone before the restart, so the reads afterwards
    // cannot rest on anything it held.
    auto t = relay_transport_new(server->http_url(), server->token());
    ASSERT_TRUE(t->post_envelope(envelope(1, key_of(1))).has_value());
    ASSERT_TRUE(t->put_bootstrap(id_of(1), Bytes{9, 9}).has_value());
  }
  server->restart();
  // The address and token are asked for again, so the test does not rely on the restart keeping
  // the same port.
  auto t = relay_transport_new(server->http_url(), server->token());
  auto inbox = t->http().fetch_inbox(key_of(1));
  ASSERT_TRUE(inbox.has_value());
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0], envelope(1, key_of(1)));
  EXPECT_EQ(*t->fetch_bootstrap(id_of(1)), (Bytes{9, 9}));
}

TEST(RelayServerChecks, UsageLine) {
  // Through run_process rather than a shell, so that it runs the same under wine.
  const auto help = test::run_process({RelayServer::binary().string(), "--help"});
  EXPECT_TRUE(help.exited_with(0));
  EXPECT_TRUE(help.out.starts_with("usage: zelk-relay")) << help.out;
  EXPECT_FALSE(test::run_process({RelayServer::binary().string(), "--port", "0"}).exited_with(0))
      << "no token";
}

}  // namespace
}  // namespace zelk::transport
