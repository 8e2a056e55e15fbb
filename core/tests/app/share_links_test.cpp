/*
 * Checks the text form of three kinds of link, for invites, groups and devices, by writing known
 * values out, comparing the exact text and parsing it back. Small builders make ids and keys from
 * counting bytes, and the hex constants spell those same bytes, so a builder argument and its
 * constant must change together. Group and device links end in the four fields of an invite. Their
 * parsers hand these back as a rebuilt invite link without judging them, and parse_invite_link
 * refuses bad ones in a second step. Tables of variants and malformed texts pin down where each
 * parser draws the line.
 */
#include "app/pairwise/share_links.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace zelk::app {
namespace {

// Counts upwards from `first`, so each byte differs and a swapped or shifted byte shows:
// id_of(0x10) is 10 11 ... 1f in hex.
Id16 id_of(std::uint8_t first) {
  Id16 id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}
// The same counting over 32 bytes. 0xe0 is the highest start that does not wrap, since 0xe0 + 31 =
// 0xff.
Key32 key_of(std::uint8_t first) {
  Key32 k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
// Conversation, invite id and secret start at different bytes, so fields read in the wrong order
// cannot compare equal. The temporary key lives until the returned link is built, and the secret
// keeps its own bytes.
InviteLink invite(std::string host) {
  return {std::move(host), id_of(0x10), id_of(0x20), LinkSecret(key_of(0xe0).span())};
}

// Non-fatal checks, so one run reports every field that differs. Callers must first assert that
// parsing gave a value.
void expect_same_invite(const InviteLink& got, const InviteLink& want) {
  EXPECT_EQ(got.relay_host, want.relay_host);
  EXPECT_EQ(got.conversation_id, want.conversation_id);
  EXPECT_EQ(got.invite_id, want.invite_id);
  EXPECT_EQ(got.invite_secret.bytes, want.invite_secret.bytes);
}

// The four invite fields of invite("relay.example") in hex.
const std::string kConv = "101112131415161718191a1b1c1d1e1f";
const std::string kInv = "202122232425262728292a2b2c2d2e2f";
const std::string kSecret = "e0e6d67a3afb250a07418db768abc65e2bef25316665c404718426c6a9af3685";
// Built from the constants above it, which must stay defined first: strings at namespace scope are
// initialised in order of definition.
const std::string kFields = "relay.example|" + kConv + "|" + kInv + "|" + kSecret;
// key_of(0x40) in hex. It serves as the inviter in group links and as the user id in device links.
const std::string kInviter = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
// id_of(0x30) in hex.
const std::string kThread = "303132333435363738393a3b3c3d3e3f";

TEST(ShareLinks, FormatsInviteLinkAndReadsItBack) {
  const std::string link = format_invite_link(invite("relay.example"));
  EXPECT_EQ(link, "zelk://invite/" + kFields);
  auto parsed = parse_invite_link(link);
  ASSERT_TRUE(parsed);
  expect_same_invite(*parsed, invite("relay.example"));
}

TEST(ShareLinks, InviteRoundTripKeepsAnyHost) {
  // The host is written as it is, with no escaping, so even a link prefix may stand in it. None of
  // these holds a '|', which would be read as the end of the field.
  const char* hosts[] = {"", "relay.example:8443", "h\xc3\xa9st", "a b", "zelk://invite/"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    auto parsed = parse_invite_link(format_invite_link(invite(host)));
    ASSERT_TRUE(parsed);
    expect_same_invite(*parsed, invite(host));
  }
}

TEST(ShareLinks, AcceptsTheDocumentedInviteVariants) {
  struct Case {
    std::string text;
    std::string host;
  };
  // Upper-case digits must decode to the same bytes; this id has the letters a to f in its second
  // half. The cast to unsigned char is there because toupper is undefined for negative values.
  std::string upper_inv = kInv;
  for (char& c : upper_inv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // What follows the fourth field is ignored, even when it is empty, whereas group and device
  // links insist on an exact number of fields. An empty host is accepted too.
  const Case cases[] = {
      {"zelk://invite/" + kFields, "relay.example"},
      {"zelk://invite/" + kFields + "|extra", "relay.example"},
      {"zelk://invite/" + kFields + "|", "relay.example"},
      {"zelk://invite/|" + kConv + "|" + kInv + "|" + kSecret, ""},
      {"zelk://invite/relay.example|" + kConv + "|" + upper_inv + "|" + kSecret, "relay.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_invite_link(c.text);
    ASSERT_TRUE(parsed);
    expect_same_invite(*parsed, invite(c.host));
  }
}

TEST(ShareLinks, RefusesMalformedInviteLinks) {
  const std::string p = "zelk://invite/";
  // Prefixes match by exact case and nothing is trimmed. Several entries keep the right length so
  // that only the digit check can refuse them: "zz" replaces two digits, a space replaces one, and
  // the two bytes of an accented letter bring 30 digits back to 32.
  const std::string cases[] = {
      "",
      "zelk://invite",
      p,
      p + "relay.example",
      p + "relay.example|" + kConv + "|" + kInv,                            // three fields
      p + "relay.example|" + kConv.substr(2) + "|" + kInv + "|" + kSecret,  // 30 digits
      p + "relay.example|" + kConv + "00|" + kInv + "|" + kSecret,          // 34 digits
      p + "relay.example|" + kConv.substr(1) + "|" + kInv + "|" + kSecret,  // odd
      p + "relay.example|" + kConv + "|" + kInv.substr(2) + "zz|" + kSecret,
      p + "relay.example|" + kConv + "|" + kInv + "|" + kSecret.substr(2),
      p + "relay.example|" + kConv + "|" + kInv + "|" + kSecret + "00",
      p + "relay.example|" + kConv + "|" + kInv + "|",
      p + "relay.example|" + kConv + "|" + kInv + "| " + kSecret.substr(1),
      p + "relay.example||" + kInv + "|" + kSecret,
      "ZELK://INVITE/" + kFields,
      "Zelk://invite/" + kFields,
      " zelk://invite/" + kFields,
      "zelk://group/" + kFields,
      "zelk://link/" + kFields,
      p + "relay.example|" + kConv.substr(0, 30) + "\xc3\xa9|" + kInv + "|" + kSecret,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_invite_link(text);
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), LinkError::Malformed);
  }
  EXPECT_EQ(display_link_error(LinkError::Malformed), "malformed invite link");
}

TEST(ShareLinks, FormatsGroupLinkAndReadsItBack) {
  // The name travels as hex, so its own '|' cannot split the link: "a|b" becomes 617c62. Five
  // fields of the group's own and four of the invite make nine.
  const std::string link =
      format_group_link("a|b", id_of(0x30), 1, 3, key_of(0x40), invite("relay.example"));
  EXPECT_EQ(link, "zelk://group/" + kThread + "|1|3|" + kInviter + "|617c62|" + kFields);
  auto parsed = parse_group_link(link);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->thread_id, id_of(0x30));
  EXPECT_EQ(parsed->seat, 1u);
  EXPECT_EQ(parsed->seat_count, 3u);
  EXPECT_EQ(parsed->inviter, key_of(0x40));
  EXPECT_EQ(parsed->name, "a|b");
  // The parser puts the invite prefix back before the last four fields, so the result can go
  // straight to parse_invite_link.
  EXPECT_EQ(parsed->invite_link, format_invite_link(invite("relay.example")));
  auto embedded = parse_invite_link(parsed->invite_link);
  ASSERT_TRUE(embedded);
  expect_same_invite(*embedded, invite("relay.example"));
}

TEST(ShareLinks, GroupNamesRoundTrip) {
  // The explicit length of 10 keeps the embedded zero byte and what follows; a plain literal would
  // end at "nul".
  const std::string names[] = {"", "Friends", "a|b", "\xd0\x91\xd0\xbe\xd0\xb1 \xf0\x9f\x98\x80",
                               std::string("nul\0inside", 10)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Seat 4294967295 of 0 shows that the parser does not compare the two numbers, and that the
    // whole 32-bit range survives.
    auto parsed =
        parse_group_link(format_group_link(name, id_of(0), 4294967295u, 0, key_of(0), invite("h")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, name);
    EXPECT_EQ(parsed->seat, 4294967295u);
    EXPECT_EQ(parsed->seat_count, 0u);
  }
}

TEST(ShareLinks, ReadsSeatNumbers) {
  struct Case {
    std::string field;
    std::optional<std::uint32_t> want;
  };
  // One leading '+' and any run of zeros are allowed, so the value sets the limit and not the
  // number of digits: 32 digits worth 4294967295 pass, while 4294967296 is one too many. A minus
  // sign is refused even before zero.
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"007", 7},
      {"0", 0},
      {"+0", 0},
      {"4294967295", 4294967295u},
      {"00000000000000000000004294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"3 ", std::nullopt},
      {" 3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"3+", std::nullopt},
      {"0x3", std::nullopt},
      {"3.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Tries the field first as the seat and then as the count, with a valid "1" in the other
    // place, so a refusal can come only from the field under test.
    for (int position = 0; position < 2; ++position) {
      const std::string seat = position == 0 ? c.field : "1";
      const std::string count = position == 1 ? c.field : "1";
      auto parsed = parse_group_link("zelk://group/" + kThread + "|" + seat + "|" + count + "|" +
                                     kInviter + "|41|" + kFields);
      ASSERT_EQ(parsed.has_value(), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(position == 0 ? parsed->seat : parsed->seat_count, *c.want);
      }
    }
  }
}

TEST(ShareLinks, RefusesMalformedGroupLinks) {
  const std::string p = "zelk://group/";
  const std::string good_head = kThread + "|1|3|" + kInviter + "|41|";
  // A trailing '|' counts as a tenth, empty field. The name must be valid UTF-8 once its hex is
  // decoded: ff never occurs there, c3 lacks its second byte, and eda080 would encode U+D800.
  const std::string cases[] = {
      "",
      "zelk://group",
      p,
      p + good_head + "relay.example|" + kConv + "|" + kInv,          // 8 fields
      p + good_head + kFields + "|x",                                 // 10 fields
      p + good_head + kFields + "|",                                  // 10 fields
      p + kThread.substr(2) + "|1|3|" + kInviter + "|41|" + kFields,  // short thread
      p + kThread + "0|1|3|" + kInviter + "|41|" + kFields,           // odd thread
      p + kThread + "|1|3|" + kInviter.substr(2) + "|41|" + kFields,  // short inviter
      p + kThread + "|1|3|" + kInviter + "zz|41|" + kFields,          // bad inviter
      p + kThread + "|1|3|" + kInviter + "|ff|" + kFields,            // name not UTF-8
      p + kThread + "|1|3|" + kInviter + "|c3|" + kFields,            // truncated UTF-8
      p + kThread + "|1|3|" + kInviter + "|eda080|" + kFields,        // a surrogate
      p + kThread + "|1|3|" + kInviter + "|4|" + kFields,             // odd name hex
      p + kThread + "|1|3|" + kInviter + "|4g|" + kFields,            // bad name hex
      p + kThread + "|1|-3|" + kInviter + "|41|" + kFields,
      "ZELK://GROUP/" + good_head + kFields,
      "zelk://invite/" + good_head + kFields,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_group_link(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), LinkError::Malformed);
  }
}

TEST(ShareLinks, GroupLinkLeavesItsInviteFieldsToTheRedeemer) {
  // An empty name and the fields a, b, c and "" still make nine, so the group parser accepts the
  // link and the refusal comes from parse_invite_link.
  auto parsed = parse_group_link("zelk://group/" + kThread + "|1|3|" + kInviter + "||a|b|c|");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "");
  EXPECT_EQ(parsed->invite_link, "zelk://invite/a|b|c|");
  EXPECT_FALSE(parse_invite_link(parsed->invite_link));
}

TEST(ShareLinks, FormatsDeviceLinkAndReadsItBack) {
  const std::array<std::uint8_t, 32> user = key_of(0x40).bytes;
  const std::string code = format_device_link(user, invite("relay.example"));
  EXPECT_EQ(code, "zelk://link/" + kInviter + "|" + kFields);
  auto parsed = parse_device_link(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_id, user);
  EXPECT_EQ(parsed->invite_link, format_invite_link(invite("relay.example")));
}

TEST(ShareLinks, DeviceCodeWithEmptyLastFieldIsRefusedOnlyWhenRedeemed) {
  // The trailing '|' supplies an empty fifth field, so the count is right although the secret is
  // missing.
  auto parsed =
      parse_device_link("zelk://link/" + kInviter + "|relay.example|" + kConv + "|" + kInv + "|");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->invite_link, "zelk://invite/relay.example|" + kConv + "|" + kInv + "|");
  EXPECT_FALSE(parse_invite_link(parsed->invite_link));
}

TEST(ShareLinks, RefusesMalformedDeviceCodes) {
  const std::string p = "zelk://link/";
  // Exactly five fields are needed, and the user id must be 64 hex digits; the "zz" entry has that
  // length and fails on its digits alone.
  const std::string cases[] = {
      "",
      "zelk://link",
      p,
      p + kInviter + "|relay.example|" + kConv + "|" + kInv,  // four fields
      p + kInviter + "|" + kFields + "|x",                    // six fields
      p + kInviter.substr(2) + "|" + kFields,
      p + kInviter.substr(1) + "|" + kFields,
      p + "zz" + kInviter.substr(2) + "|" + kFields,
      p + "|" + kFields,
      "zelk://invite/" + kFields,
      "ZELK://LINK/" + kInviter + "|" + kFields,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_device_link(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), LinkError::Malformed);
  }
}

TEST(ShareLinks, SplitsAtEverySeparator) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  // n separators give n + 1 fields, and empty ones are kept: "a||b|" has three bars and four
  // fields, and empty text is one empty field.
  const Case cases[] = {
      {"a||b|", {"a", "", "b", ""}}, {"", {""}},        {"abc", {"abc"}}, {"|", {"", ""}},
      {"||", {"", "", ""}},          {"|a", {"", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_link_fields(c.text), c.want);
  }
}

TEST(ShareLinks, SecretCopiesAreIndependent) {
  LinkSecret a(key_of(1).span());
  LinkSecret b = a;
  // Changes the copy after it was made; storage shared between the two would show 0xff in `a`.
  b.bytes[0] = 0xff;
  EXPECT_EQ(a.bytes[0], 1);
  LinkSecret c;
  // Assignment to an existing object, where `b` above was copy-constructed.
  c = a;
  EXPECT_EQ(c.bytes, a.bytes);
  EXPECT_EQ(LinkSecret().bytes, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace zelk::app
