// The relay's pure request checks: targets and queries, the areas a path names, the bearer
// check, the frame check that decides what is stored, and the shape of a log line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "relay_log.h"
#include "relay_request.h"
#include "transport/envelope.h"

namespace zelk::relay {
namespace {

// The query starts at the question mark and splits into pairs at each ampersand. Empty pairs
// vanish, a name without an equals sign gets an empty value, and a repeated name keeps its last
// value. Decoding turns a plus into a space and converts only complete escapes: in "%41%" the
// first three characters become "A" and the lone percent sign stays.
TEST(RelayRequest, TargetsSplitIntoPathAndDecodedQuery) {
  const struct {
    std::string_view target;
    std::string_view path;
    std::string_view name;
    std::string_view value;  // of `name`; "-" when absent
  } cases[] = {
      {"/inbox/ab", "/inbox/ab", "msg", "-"},
      {"/inbox/ab?msg=1", "/inbox/ab", "msg", "1"},
      {"/x?msg=1&upd=1", "/x", "upd", "1"},
      {"/x?path=%2Finbox%2Fab", "/x", "path", "/inbox/ab"},
      {"/x?a=b+c", "/x", "a", "b c"},
      {"/x?a=%zz%4", "/x", "a", "%zz%4"},  // malformed escapes stay as they are
      {"/x?a=%41%", "/x", "a", "A%"},
      {"/x?a", "/x", "a", ""},
      {"/x?a=1&a=2", "/x", "a", "2"},
      {"/x?&&a=3&", "/x", "a", "3"},
      {"?a=1", "", "a", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Target t = split_target(c.target);
    EXPECT_EQ(t.path, c.path);
    auto it = t.query.find(std::string(c.name));
    // The "-" keeps an absent name apart from one present with an empty value, as in "/x?a".
    EXPECT_EQ(it == t.query.end() ? std::string("-") : it->second, c.value);
  }
}

TEST(RelayRequest, QueryNumbersFallBackUnlessWhollyANumber) {
  // The value of "e" has twenty digits and fits no 64-bit integer, so the fallback is expected
  // rather than a clamped number. "1x" shows that a numeric start is not enough.
  const Query q = {{"a", "12"}, {"b", "-3"}, {"c", "1x"}, {"d", ""}, {"e", "99999999999999999999"}};
  EXPECT_EQ(query_number(q, "a", 7), 12);
  EXPECT_EQ(query_number(q, "b", 7), -3);
  EXPECT_EQ(query_number(q, "c", 7), 7);
  EXPECT_EQ(query_number(q, "d", 7), 7);
  EXPECT_EQ(query_number(q, "e", 7), 7);
  EXPECT_EQ(query_number(q, "missing", 7), 7);
}

TEST(RelayRequest, PathsNameTheirArea) {
  // An inbox key is 64 hex digits and a bootstrap id 32, so a 64-digit id under /bootstrap/ names
  // no area. Upper-case digits come back in lower case, so that both spellings reach one inbox.
  const std::string key(64, 'a');
  const std::string upper(64, 'C');
  const std::string id(32, 'f');
  const struct {
    std::string path;
    Area area;
    std::string id;
  } cases[] = {
      {"/inbox/" + key, Area::Inbox, key},
      {"/inbox/" + upper, Area::Inbox, std::string(64, 'c')},
      {"/inbox/" + key.substr(1), Area::None, ""},
      {"/inbox/" + key + "a", Area::None, ""},
      {"/inbox/" + key.substr(1) + "g", Area::None, ""},
      {"/inbox/", Area::None, ""},
      {"/bootstrap/" + id, Area::Bootstrap, id},
      {"/bootstrap/" + key, Area::None, ""},
      {"/health", Area::Health, ""},
      {"/health/", Area::None, ""},
      {"/_test/stats", Area::Control, "/_test/stats"},
      {"/", Area::None, ""},
      {"", Area::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A control path returns the whole path as its id; a path without an area returns an empty
    // one.
    const PathArea a = path_area(c.path);
    EXPECT_EQ(a.area, c.area);
    EXPECT_EQ(a.id, c.id);
  }
}

// Several spaces may follow the scheme, but none may precede it. Tokens one character short or
// long are refused, so a matching prefix never suffices.
TEST(RelayRequest, TheBearerSchemeIsCaseInsensitiveTheTokenIsNot) {
  const std::string_view token = "s3cret-token";
  const struct {
    std::string_view header;
    bool ok;
  } cases[] = {
      {"Bearer s3cret-token", true},
      {"bearer s3cret-token", true},
      {"BEARER s3cret-token", true},
      {"bEaReR s3cret-token", true},
      {"Bearer   s3cret-token", true},
      {"Bearer S3CRET-TOKEN", false},
      {"Bearer s3cret-toke", false},
      {"Bearer s3cret-token2", false},
      {"Bearers3cret-token", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Basic s3cret-token", false},
      {"s3cret-token", false},
      {"", false},
      {" Bearer s3cret-token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearer_matches(c.header, token), c.ok);
  }
}

TEST(RelayRequest, AFrameIsStoredRewrittenWithTheRelaysTime) {
  transport::Envelope e;
  // Different fill bytes make swapped fields show up in the comparison.
  e.route.bytes.fill(1);
  e.from.bytes.fill(2);
  e.to.bytes.fill(3);
  e.n = 9;
  e.ciphertext = {1, 2, 3};
  const std::string frame = transport::write_relay_frame(e);
  auto stored = relay_record(frame, 1234);
  // Stops the test here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, transport::write_relay_frame(e, 1234));
  // The same envelope in the array form, with white space around it, stores the same record.
  auto twice = [](std::string_view pair, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += pair;
    return out;
  };
  // Sixteen pairs make the 32 hex digits of the route, and 32 pairs the 64 of each key. "AQID" is
  // base64 for the bytes 1, 2, 3. The "olm" and 0 have to equal the kind and epoch that e leaves
  // at their defaults.
  const std::string array = " [\"" + twice("01", 16) + "\",\"" + twice("02", 32) + "\",\"" +
                            twice("03", 32) + "\",\"olm\",0,9,\"AQID\"]\n";
  EXPECT_EQ(relay_record(array, 1234), stored);
  const struct {
    std::string_view what;
    std::string body;
  } bad[] = {
      {"empty", ""},
      {"not json", "{"},
      {"missing n", R"({"route":"","from":"","to":"","kind":"olm","epoch":0,"ciphertext":""})"},
      {"non-canonical base64",
       R"({"route":"","from":"","to":"","kind":"olm","epoch":0,"n":1,"ciphertext":"AB=="})"},
      {"two records", frame + frame},
  };
  // In "AB==" the B leaves a set bit beyond the single decoded byte; the canonical spelling of
  // that byte is "AA==".
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto r = relay_record(c.body, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("bad envelope: ")) << r.error();
  }
}

// These strings are what the store charges its quotas to. An IPv4-mapped address folds into its
// IPv4 form, so a host has one share by either route. IPv6 keeps its first four groups, in lower
// case and without the zone: 2001:db8:1:2::1 and 2001:db8:1:2::ffff share a quota, 2001:db8:1:3::1
// has another. Text that is no address passes unchanged.
TEST(RelayRequest, ASenderIsAnIpv4AddressOrAnIpv6Slash64) {
  const struct {
    std::string_view address;
    std::string_view sender;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.33", "192.0.2.33"},
      {"::ffff:192.0.2.33", "192.0.2.33"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(sender_of_address(c.address), c.sender);
  }
}

// Eight characters of the identifier remain. The dots appear only when something was cut, so an
// identifier of exactly eight is logged as it is.
TEST(RelayRequest, LoggedPathsKeepOnlyTheStartOfAnIdentifier) {
  const std::string key(64, 'a');
  EXPECT_EQ(loggable_path("/inbox/" + key), "/inbox/aaaaaaaa...");
  EXPECT_EQ(loggable_path("/bootstrap/0123456789abcdef0123456789abcdef"), "/bootstrap/01234567...");
  EXPECT_EQ(loggable_path("/health"), "/health");
  EXPECT_EQ(loggable_path("/inbox/12345678"), "/inbox/12345678");
  EXPECT_EQ(loggable_path("nothing"), "nothing");
}

TEST(RelayLog, LinesStartWithTheTimeInUtcAndTheLevel) {
  EXPECT_EQ(log_prefix(LogLevel::Warn, 1234), "1970-01-01T00:00:01.234Z WARN ");
  // 1234 ms is one second and 234 ms. Milliseconds are padded to three digits, as the 007 below
  // shows, and the trailing space separates the message.
  EXPECT_EQ(log_prefix(LogLevel::Info, 1700000000007), "2023-11-14T22:13:20.007Z INFO ");
  EXPECT_EQ(log_prefix(LogLevel::Error, 0), "1970-01-01T00:00:00.000Z ERROR ");
}

}  // namespace
}  // namespace zelk::relay
