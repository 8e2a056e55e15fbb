// Envelope forms and their conversions: the lenient identifiers, the strict record
// reader in both forms, the relay frame, and the small pure helpers of the transport.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "transport/device_queue.h"
#include "transport/envelope.h"
#include "transport/relay_http.h"
#include "transport/relay_transport.h"
#include "transport/stored_envelope.h"
#include "transport/ws_client.h"

namespace zelk::transport {
namespace {

// Thirty-two hex digits in which byte i has the value i, so a test can build the matching Id16
// with a short loop, and a misplaced byte shows up.
const std::string kRoute = "000102030405060708090a0b0c0d0e0f";
const std::string kKeyA(64, 'a');
// Only the last of the 32 bytes is non-zero. A reader that filled the key from the wrong end would
// put 0xff in byte 0 instead of byte 31.
const std::string kKeyB = std::string(62, '0') + "ff";

// Both arguments go in unescaped. The extra text lands just before the closing brace, so it has to
// bring its own leading comma. The reader tests edit this text by searching for exact pieces such
// as "n":42; if the spelling here changes, find returns npos and replace throws std::out_of_range.
std::string record_json(const std::string& ciphertext, const std::string& extra = "") {
  return "{\"route\":\"" + kRoute + "\",\"from\":\"" + kKeyA + "\",\"to\":\"" + kKeyB +
         "\",\"kind\":\"olm\",\"epoch\":7,\"n\":42,\"ciphertext\":\"" + ciphertext + "\"" + extra +
         "}";
}

TEST(EnvelopeKind, TextsInValueOrder) {
  EXPECT_EQ(envelope_kind_text(EnvelopeKind::Olm), "olm");
  EXPECT_EQ(envelope_kind_text(EnvelopeKind::Rekey), "rekey");
  EXPECT_EQ(envelope_kind_text(EnvelopeKind::Ctrl), "ctrl");
  EXPECT_EQ(static_cast<int>(EnvelopeKind::Ctrl), 2);
}

// An identifier that cannot be read does not fail the conversion: that one identifier comes out
// all zero and the other two keep their values. Only the ciphertext can turn a record into an
// error, as the next test shows.
TEST(EnvelopeFromWire, LenientIdentifiersAndKinds) {
  StoredEnvelope base{kRoute, kKeyA, kKeyB, "olm", 7, 42, "AQID"};
  Id16 route;
  for (std::size_t i = 0; i < 16; ++i) route.bytes[i] = static_cast<std::uint8_t>(i);

  struct Case {
    const char* what;
    // A pointer to member, so that one table can damage a different identifier in each row while
    // the rest of the base record stays good.
    std::string StoredEnvelope::*field;
    std::string value;
    bool zero_route, zero_from, zero_to;
  };
  // Both the length and the digits count. The g row keeps the right length of 32 with one bad
  // digit. In the last row 62 letters plus the two bytes of one UTF-8 character make 64 bytes, so
  // the length check alone would let it pass.
  const Case cases[] = {
      {"31 digits", &StoredEnvelope::route, kRoute.substr(1), true, false, false},
      {"33 digits", &StoredEnvelope::route, kRoute + "0", true, false, false},
      {"letter g", &StoredEnvelope::route, "g" + kRoute.substr(1), true, false, false},
      {"short sender", &StoredEnvelope::from, kKeyA.substr(2), false, true, false},
      {"non-ascii recipient", &StoredEnvelope::to, std::string(62, 'a') + "\xc3\xa9", false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoredEnvelope r = base;
    r.*c.field = c.value;
    auto e = envelope_from_wire(r);
    // The lines below dereference e, so the test has to stop here if the conversion failed; the
    // remaining rows then do not run.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->route.is_zero(), c.zero_route);
    EXPECT_EQ(e->from.is_zero(), c.zero_from);
    EXPECT_EQ(e->to.is_zero(), c.zero_to);
  }

  // Upper-case hex digits give the same bytes as lower-case ones, unlike the kind text below,
  // where case matters.
  StoredEnvelope upper = base;
  upper.route = "000102030405060708090A0B0C0D0E0F";
  auto e = envelope_from_wire(upper);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->route, route);
  EXPECT_EQ(e->n, 42u);
  EXPECT_EQ(e->epoch, 7u);
  // AQID is base64 for the three bytes 1, 2, 3: four characters of six bits each make 24 bits,
  // with no padding.
  EXPECT_EQ(e->ciphertext, (Bytes{1, 2, 3}));
  EXPECT_FALSE(e->msg);
  EXPECT_EQ(e->to.bytes[31], 0xff);

  // The kind is matched exactly, case included. Text that matches no kind becomes Olm and raises
  // no error, so a misspelt kind cannot be told from a real olm record after the conversion.
  const std::pair<const char*, EnvelopeKind> kinds[] = {
      {"ctrl", EnvelopeKind::Ctrl}, {"rekey", EnvelopeKind::Rekey}, {"olm", EnvelopeKind::Olm},
      {"Ctrl", EnvelopeKind::Olm},  {"CTRL", EnvelopeKind::Olm},    {"", EnvelopeKind::Olm},
      {"REKEY", EnvelopeKind::Olm},
  };
  for (const auto& [text, kind] : kinds) {
    StoredEnvelope r = base;
    r.kind = text;
    EXPECT_EQ(envelope_from_wire(r)->kind, kind) << text;
  }
}

TEST(EnvelopeFromWire, BadCiphertextIsADecodeError) {
  // Base64 is read strictly. AA lacks its padding and AA= has half of it. AB== is padded
  // correctly, but B stands for 000001 and its low four bits belong to no byte, so they would have
  // to be zero. The last two hold characters outside the alphabet.
  for (const char* text : {"AA", "AA=", "AB==", "AQ D", "*"}) {
    StoredEnvelope r{kRoute, kKeyA, kKeyB, "olm", 0, 0, text};
    auto e = envelope_from_wire(r);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().kind, TransportErrorKind::Decode);
    EXPECT_TRUE(display_transport_error(e.error()).starts_with("envelope decode error: ")) << text;
  }
  StoredEnvelope empty{kRoute, kKeyA, kKeyB, "olm", 0, 0, ""};
  EXPECT_TRUE(envelope_from_wire(empty)->ciphertext.empty());
}

TEST(StoredEnvelopeReader, ObjectForm) {
  const StoredEnvelope want{kRoute, kKeyA, kKeyB, "olm", 7, 42, "AQID"};
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    // Looked for as a substring of the error text, and only in rows that must fail, so a row pins
    // the telling words and leaves the rest of the message free.
    const char* error_part;
  };
  const std::string reordered =
      "{\"n\":42,\"ciphertext\":\"AQID\",\"epoch\":7,\"kind\":\"olm\",\"to\":\"" + kKeyB +
      "\",\"from\":\"" + kKeyA + "\",\"route\":\"" + kRoute + "\"}";
  std::string no_n = record_json("AQID");
  // The seven characters include the comma in front, so what remains is valid JSON and the absent
  // member is the only reason to refuse it.
  no_n.replace(no_n.find(",\"n\":42"), 7, "");
  std::string epoch_big = record_json("AQID");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. The three variants below
  // start from this text because its ten digits are easy to find and replace.
  epoch_big.replace(epoch_big.find("\"epoch\":7"), 9, "\"epoch\":4294967296");
  std::string epoch_neg = epoch_big;
  epoch_neg.replace(epoch_neg.find("4294967296"), 10, "-1");
  std::string epoch_frac = epoch_big;
  epoch_frac.replace(epoch_frac.find("4294967296"), 10, "1.5");
  std::string epoch_quoted = epoch_big;
  epoch_quoted.replace(epoch_quoted.find("4294967296"), 10, "\"7\"");
  std::string n_null = record_json("AQID");
  n_null.replace(n_null.find("\"n\":42"), 6, "\"n\":null");
  std::string n_max = record_json("AQID");
  // 2^64 - 1, the largest counter, must be read exactly. A reader that went through a double would
  // round it to 2^64, which is the value the next case has to refuse.
  n_max.replace(n_max.find("\"n\":42"), 6, "\"n\":18446744073709551615");
  std::string n_over = record_json("AQID");
  n_over.replace(n_over.find("\"n\":42"), 6, "\"n\":18446744073709551616");
  std::string escaped = record_json("AQID");
  escaped.replace(escaped.find("\"kind\":\"olm\""), 12, "\"kind\":\"\\u006flm\"");

  const Case cases[] = {
      {"plain", record_json("AQID"), true, ""},
      {"with ts", record_json("AQID", ",\"ts\":1797000000000"), true, ""},
      {"unknown keys of any type", record_json("AQID", ",\"x\":{\"a\":[1,2,{}]},\"y\":null"), true,
       ""},
      {"other order", reordered, true, ""},
      {"surrounding white space", " \t\r\n" + record_json("AQID") + "\n ", true, ""},
      {"escapes decoded", escaped, true, ""},
      {"missing n", no_n, false, "missing field"},
      {"n twice", record_json("AQID", ",\"n\":42"), false, "duplicate field"},
      {"epoch too big", epoch_big, false, ""},
      {"epoch negative", epoch_neg, false, ""},
      {"epoch fraction", epoch_frac, false, ""},
      {"epoch quoted", epoch_quoted, false, "invalid type"},
      {"n null", n_null, false, "invalid type"},
      {"n above u64", n_over, false, ""},
      {"trailing garbage", record_json("AQID") + "x", false, ""},
      {"two records", record_json("AQID") + record_json("AQID"), false, ""},
      {"a string", "\"record\"", false, "struct StoredEnvelope"},
      {"a number", "7", false, "struct StoredEnvelope"},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_stored_envelope(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    // The row with ts is checked only for being accepted. The name is made a std::string first,
    // because comparing two const char pointers would compare addresses, not text.
    if (c.ok && std::string(c.what) != "with ts") {
      EXPECT_EQ(got->route, want.route);
      EXPECT_EQ(got->kind, want.kind);
    }
    if (!c.ok) {
      EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
    }
  }
  auto max = read_stored_envelope(n_max);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->n, 18446744073709551615ull);
  // The whole record is compared here; the loop above looks only at the route and the kind.
  EXPECT_EQ(*read_stored_envelope(record_json("AQID")), want);
}

// Here position replaces the names: route, from, to, kind, epoch, n, ciphertext. The count must be
// exactly seven, and each refused array below departs from the good one in a single way.
TEST(StoredEnvelopeReader, ArrayForm) {
  const std::string seven =
      "[\"" + kRoute + "\",\"" + kKeyA + "\",\"" + kKeyB + "\",\"rekey\",0,5,\"AQID\"]";
  auto got = read_stored_envelope(seven);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->kind, "rekey");
  EXPECT_EQ(got->n, 5u);

  const std::string six = "[\"" + kRoute + "\",\"" + kKeyA + "\",\"" + kKeyB + "\",\"rekey\",0,5]";
  auto short_one = read_stored_envelope(six);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_NE(short_one.error().text().find("struct StoredEnvelope with 7 elements"),
            std::string::npos)
      << short_one.error().text();

  // Cuts off the closing bracket and adds one more element. The first seven are still good, so
  // only the surplus can cause the refusal.
  const std::string eight = seven.substr(0, seven.size() - 1) + ",0]";
  EXPECT_FALSE(read_stored_envelope(eight).has_value());
  // A number stands where the route text belongs. The reader checks types strictly; leniency about
  // the digits comes later, in envelope_from_wire.
  const std::string wrong_type = "[1,\"" + kKeyA + "\",\"" + kKeyB + "\",\"rekey\",0,5,\"AQID\"]";
  EXPECT_FALSE(read_stored_envelope(wrong_type).has_value());
}

TEST(StoredEnvelopeReader, ListForm) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t size;
  };
  const std::string one = record_json("AQID");
  // White space around the list is fine, but nothing else may follow it, a trailing comma is
  // refused, and a single record outside brackets does not count as a list of one.
  const Case cases[] = {
      {"[]", true, 0},
      {"\r\n[]\n", true, 0},
      {"[]x", false, 0},
      {"[] []", false, 0},
      {"[" + one + "," + one + "]", true, 2},
      {"[" + one + ",7]", false, 0},  // the first bad element fails the whole read
      {"[" + one + ",]", false, 0},
      {one, false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_stored_envelope_list(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
    }
  }
}

// Compares the frame byte for byte, so member order, lower-case hex, the absence of white space
// and the closing ts of 0 are all fixed. A change to any of them in write_relay_frame fails here
// even if the reader would still accept the result.
TEST(RelayFrame, ExactText) {
  Envelope e;
  for (std::size_t i = 0; i < 16; ++i) e.route.bytes[i] = static_cast<std::uint8_t>(i);
  e.from.bytes.fill(0xab);
  e.to.bytes.fill(0x01);
  e.kind = EnvelopeKind::Rekey;
  e.epoch = 0;
  e.n = 18446744073709551615ull;
  e.ciphertext = {1, 2, 3};
  e.msg = true;  // never part of the frame
  const std::string frame = write_relay_frame(e);
  // One byte is two hex digits, so 32 repeats give the 64 digits of a key filled with that byte.
  auto repeat = [](const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
  };
  EXPECT_EQ(frame, "{\"route\":\"000102030405060708090a0b0c0d0e0f\",\"from\":\"" + repeat("ab") +
                       "\",\"to\":\"" + repeat("01") +
                       "\",\"kind\":\"rekey\",\"epoch\":0,\"n\":18446744073709551615,"
                       "\"ciphertext\":\"AQID\",\"ts\":0}");
  EXPECT_EQ(frame.find(' '), std::string::npos);
  EXPECT_EQ(frame.find('\n'), std::string::npos);

  // What the relay hands back reads as the same envelope, with msg false.
  auto back = envelope_from_wire(*read_stored_envelope(frame));
  ASSERT_TRUE(back.has_value());
  // The frame does not carry msg, so the expected envelope differs from the one sent in that flag
  // alone.
  Envelope want = e;
  want.msg = false;
  EXPECT_EQ(*back, want);

  Envelope empty;
  EXPECT_NE(write_relay_frame(empty).find("\"ciphertext\":\"\""), std::string::npos);
}

TEST(EnvelopeForPayload, FreshRandomCounter) {
  Id16 route;
  route.bytes[0] = 9;
  Key32 a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  std::set<std::uint64_t> counters;
  for (int i = 0; i < 32; ++i) {
    Envelope e = envelope_for_payload(route, a, b, EnvelopeKind::Ctrl, Bytes{'h', 'i'});
    EXPECT_EQ(e.route, route);
    EXPECT_EQ(e.from, a);
    EXPECT_EQ(e.to, b);
    EXPECT_EQ(e.kind, EnvelopeKind::Ctrl);
    EXPECT_EQ(e.epoch, 0u);
    EXPECT_FALSE(e.msg);
    EXPECT_EQ(e.ciphertext, (Bytes{'h', 'i'}));
    counters.insert(e.n);
  }
  // Asks for at least 31 different values from 32 envelopes, which leaves room for one repeat. A
  // counter that was fixed, or derived from the identical arguments, would give a set of size one.
  EXPECT_GT(counters.size(), 30u);
}

TEST(TransportError, DisplayTexts) {
  EXPECT_EQ(display_transport_error(TransportError::backend("x")), "transport backend error: x");
  EXPECT_EQ(display_transport_error(TransportError::decode("y")), "envelope decode error: y");
  // A colon inside the text changes nothing: the prefix depends on the kind of error, and the text
  // follows it as given.
  EXPECT_EQ(display_transport_error(TransportError::backend("tls init: boom")),
            "transport backend error: tls init: boom");
}

TEST(Backoff, DoublesUpToThirty) {
  std::vector<unsigned> waits;
  unsigned d = 1;
  for (int i = 0; i < 9; ++i) {
    // The wait is recorded before it is advanced, so the list starts with 1. After 16 the doubled
    // value would be 32, which is cut to 30, and 30 then stays 30.
    waits.push_back(d);
    d = next_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
}

TEST(WsBase, FromBaseUrl) {
  // Only the lower-case prefixes http and https are turned into ws and wss. Everything else comes
  // back unchanged instead of being refused, so a caller cannot take the result as proof of a
  // WebSocket address.
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example", "wss://relay.example"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"HTTPS://relay.example", "HTTPS://relay.example"},
      {"ftp://relay.example", "ftp://relay.example"},
      {"relay.example", "relay.example"},
  };
  for (const auto& [base, ws] : cases) EXPECT_EQ(ws_base_for(base), ws) << base;
  // The trailing slashes are gone before the WebSocket base is made.
  auto t = relay_transport_new("https://relay.example//", "t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->http().base_url(), "https://relay.example");
  EXPECT_EQ(t->ws_base(), "wss://relay.example");
}

TEST(BearerHeader, RefusesWhatCannotBeOneHeaderLine) {
  EXPECT_EQ(bearer_header_value(""), "Bearer ");
  EXPECT_EQ(bearer_header_value("abc\tdef"), "Bearer abc\tdef");
  // A line feed or carriage return would end the header line early. Other control characters, DEL
  // (0x7f) among them, are refused too; the tab accepted above is the exception.
  for (const char* bad : {"abc\ndef", "abc\r", "\x01", "a\x7f"})
    EXPECT_FALSE(bearer_header_value(bad)) << bad;
  // The explicit length keeps the NUL and the b after it. Built from the plain literal, the string
  // would stop at the NUL and hold just a.
  EXPECT_FALSE(bearer_header_value(std::string("a\0b", 3)));
}

TEST(WsUrl, Parsing) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  // Without a port the scheme decides: 80 for ws, 443 for wss. Without a path the target is a
  // single slash, and a query stays part of the target. An IPv6 host loses its brackets. User
  // information, a port that is not a number, a space or a missing host makes the whole address
  // invalid.
  const Case cases[] = {
      {"ws://127.0.0.1:9000/inbox/ab", true, false, "127.0.0.1", "9000", "/inbox/ab"},
      {"wss://relay.example/inbox/ab", true, true, "relay.example", "443", "/inbox/ab"},
      {"ws://relay.example", true, false, "relay.example", "80", "/"},
      {"ws://[::1]:81/x?y=1", true, false, "::1", "81", "/x?y=1"},
      {"http://relay.example/", false, false, "", "", ""},
      {"ws://", false, false, "", "", ""},
      {"ws://host:port/", false, false, "", "", ""},
      {"ws://user@host/", false, false, "", "", ""},
      {"ws://host/a b", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_ws_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    // A refused address has no parts to compare, and reading through u would be undefined
    // behaviour.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

}  // namespace
}  // namespace zelk::transport
