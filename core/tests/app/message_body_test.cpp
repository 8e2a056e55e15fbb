/*
 * Checks the message body codec from both sides: encoding a typed body into compact JSON with
 * sorted keys, and reading received bytes back into a body and a time. Small builders make keys,
 * ids and expected bodies, and most tests run a table of cases through them with exact comparison.
 * Decoding is checked to give a result for whatever bytes come in: a payload that does not read as
 * a body comes back as a plain text holding the whole input, stamped with the receiver's time. The
 * later tests cover the list readers and writers, the depth and value limits, and the text and
 * kind that a body is rendered to.
 */
#include "app/pairwise/message_body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace zelk::app {
namespace {

using nlohmann::json;
using Body = MessageBody;

// The receiver's time handed to the decoder. No payload here carries 777 as its own time, so
// seeing it in a result means that the decoder fell back to the receiver's clock.
constexpr std::uint64_t kNow = 777;

// The result only points into the string's storage, so the string has to outlive the decode call.
// The length comes from the view and not from a terminator, so zero bytes inside a payload are
// kept.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
DecodedBody decode(std::string_view s) {
  return decode_body(bytes_of(s), kNow);
}
// A key of one repeated byte has an easily written hex form: key_of(0x01) is repeat("01", 32),
// which is 64 digits. Ids work the same way with 16 repeats.
Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.bytes.fill(fill);
  return k;
}
Id16 id_of(std::uint8_t fill) {
  Id16 id;
  id.bytes.fill(fill);
  return id;
}
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}
// The shape expected whenever a payload is shown as it came; the caller passes kNow as the time in
// that case, and the body's own time when a real text body was read.
DecodedBody text_body(std::uint64_t ts, std::string text) {
  return {ts, {Body::Text{std::move(text)}}};
}

// What a short description of a body looks like in a failure message.
std::string name_of(const Body& b) {
  // This is the alternative's position in the variant, not a type name, so the number in a failure
  // message has to be counted off in the declaration of the variant.
  return std::to_string(b.value.index());
}

// max_seats and msg_ts hold the largest 32-bit and 64-bit unsigned values, so a detour through a
// signed or floating type would show. The member list names the same key twice and has an empty
// name, because lists must keep order, duplicates and empty names.
Body full_self_sync() {
  Body::SelfSync s;
  s.origin_thread = id_of(0x11);
  s.is_group = true;
  s.thread_name = "Team";
  s.max_seats = 4294967295u;
  s.members = {{key_of(0x01), "ann"}, {key_of(0x02), ""}, {key_of(0x01), "ann"}};
  s.direction = "out";
  s.text = "hello";
  s.kind = "group_invite";
  s.msg_ts = 18446744073709551615u;
  s.sender = "bob";
  return {s};
}

// One body of every variant, with every field set to something other than its default.
std::vector<Body> every_variant() {
  // The sender stays unset here, so the round trip also covers a sender that is written as null
  // and must come back as absent and not as an empty string.
  Body::SelfSync bare_sync;
  bare_sync.direction = "in";
  bare_sync.kind = "text";
  return {
      {Body::Text{"hi \"there\" \\ \t\n\x01 \xc3\xa9 \x7f"}},
      {Body::Text{""}},
      {Body::Leave{}},
      {Body::Roster{{{key_of(0xab), "Ann"}, {key_of(0xcd), "\xd0\x91\xd0\xbe\xd0\xb1"}}}},
      {Body::Roster{}},
      {Body::MeshOffer{key_of(0x12), "zelk://invite/h|a|b|c"}},
      {Body::MeshLink{key_of(0x34), "Carol", "zelk://invite/x"}},
      {Body::GroupInvite{"zelk://group/...", "Friends"}},
      {Body::GroupInvite{"", ""}},
      full_self_sync(),
      {bare_sync},
      {Body::DeviceAnnounce{{key_of(0x01), key_of(0xff), key_of(0x01)}}},
      {Body::DeviceAnnounce{}},
      {Body::DeviceInvite{id_of(0x21), key_of(0x22), "zelk://invite/y"}},
      {Body::DeviceLink{id_of(0x31), key_of(0x32), "Laptop", "zelk://invite/z"}},
      {Body::SpaceChannelInvite{id_of(0x41),
                                "Club",
                                "general",
                                key_of(0x42),
                                {key_of(0x43), key_of(0x44)},
                                "zelk://group/c"}},
      {Body::SpaceRoleUpdate{id_of(0x51),
                             "Club",
                             true,
                             key_of(0x52),
                             {key_of(0x53)},
                             {{id_of(0x54), "general"}, {id_of(0x55), "random"}}}},
      {Body::SpaceRoleUpdate{id_of(0x51), "", false, key_of(0x52), {}, {}}},
      {Body::Kick{key_of(0x61)}},
      {Body::ChannelDeleted{}},
  };
}

// The keys come out sorted by name, not in order of importance: "text" sorts before "ts" because
// 'e' is less than 's', and "type" and "v" follow.
TEST(MessageBody, EncodesTheDocumentedTextExample) {
  EXPECT_EQ(text_of(encode_body(42, {Body::Text{"hi"}})),
            R"({"text":"hi","ts":42,"type":"text","v":1})");
}

TEST(MessageBody, EncodesSelfSyncCompactlyInKeyOrder) {
  const std::string k1 = repeat("01", 32);
  const std::string k2 = repeat("02", 32);
  EXPECT_EQ(text_of(encode_body(9, full_self_sync())),
            R"({"direction":"out","is_group":true,"kind":"group_invite","max_seats":4294967295,)"
            R"("members":[{"id":")" +
                k1 + R"(","name":"ann"},{"id":")" + k2 + R"(","name":""},{"id":")" + k1 +
                R"(","name":"ann"}],"msg_ts":18446744073709551615,"origin_thread":")" +
                repeat("11", 16) +
                R"(","sender":"bob","text":"hello","thread_name":"Team","ts":9,)"
                R"("type":"self_sync","v":1})");
  // An absent sender still has its key, with null as the value. Dropping the key would break the
  // rule that each variant writes a fixed set of keys.
  Body no_sender = full_self_sync();
  std::get<Body::SelfSync>(no_sender.value).sender.reset();
  EXPECT_NE(text_of(encode_body(9, no_sender)).find(R"("sender":null)"), std::string::npos);
}

TEST(MessageBody, EveryVariantWritesAllItsKeysInAscendingOrder) {
  struct Case {
    Body body;
    std::vector<std::string> keys;
  };
  // The bodies are mostly default-constructed on purpose: empty strings, empty lists and zero ids
  // must still be written out. Unsupported has the same keys as a text because that is what it is
  // sent as.
  const Case cases[] = {
      {{Body::Text{}}, {"text", "ts", "type", "v"}},
      {{Body::Leave{}}, {"ts", "type", "v"}},
      {{Body::Roster{}}, {"members", "ts", "type", "v"}},
      {{Body::MeshOffer{}}, {"link", "to", "ts", "type", "v"}},
      {{Body::MeshLink{}}, {"from", "from_name", "link", "ts", "type", "v"}},
      {{Body::GroupInvite{}}, {"link", "name", "ts", "type", "v"}},
      {{Body::Unsupported{"x"}}, {"text", "ts", "type", "v"}},
      {{Body::SelfSync{}},
       {"direction", "is_group", "kind", "max_seats", "members", "msg_ts", "origin_thread",
        "sender", "text", "thread_name", "ts", "type", "v"}},
      {{Body::DeviceAnnounce{}}, {"devices", "ts", "type", "v"}},
      {{Body::DeviceInvite{}}, {"link", "origin_thread", "target_device", "ts", "type", "v"}},
      {{Body::DeviceLink{}}, {"from", "from_name", "link", "origin_thread", "ts", "type", "v"}},
      {{Body::SpaceChannelInvite{}},
       {"admins", "channel_name", "link", "owner", "space_id", "space_name", "ts", "type", "v"}},
      {{Body::SpaceRoleUpdate{}},
       {"admins", "channels", "is_admin", "owner", "space_id", "space_name", "ts", "type", "v"}},
      {{Body::Kick{}}, {"identity", "ts", "type", "v"}},
      {{Body::ChannelDeleted{}}, {"ts", "type", "v"}},
  };
  // A new alternative in the variant stops the build until a row is added here. Only the number of
  // rows is compared, so a duplicated row in place of a missing one would go unnoticed.
  static_assert(std::size(cases) == std::variant_size_v<Body::Variant>);
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.body));
    const std::string text = text_of(encode_body(3, c.body));
    // None of these bodies has a blank in its own strings, so a space or newline found here could
    // only come from formatting between the tokens.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    // ordered_json keeps the keys in the order they were written.
    const auto written = nlohmann::ordered_json::parse(text);
    // The keys are gathered in the order they stand in the bytes and compared as a list, so a
    // missing key, an extra key and a wrong order all fail the same check.
    std::vector<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(written["v"], 1);
    EXPECT_EQ(written["ts"], 3);
  }
}

TEST(MessageBody, EveryVariantRoundTripsWithItsTime) {
  // Zero is a real time and must not be taken for a missing one, which would come back as 777. The
  // last value is the largest 64-bit number and would lose digits if it passed through a double.
  const std::uint64_t times[] = {0, 42, 18446744073709551615u};
  for (const Body& body : every_variant()) {
    for (std::uint64_t ts : times) {
      SCOPED_TRACE(name_of(body) + " @" + std::to_string(ts));
      const Bytes wire = encode_body(ts, body);
      EXPECT_EQ(decode_body(wire, kNow), (DecodedBody{ts, body})) << text_of(wire);
      // Encoding is deterministic, so a decoded body re-encodes to the same bytes.
      EXPECT_EQ(encode_body(ts, decode_body(wire, kNow).body), wire);
    }
  }
}

// The original type name is lost on the way: "poll_vote" goes out as a text with no content and
// reads back as Body::Text. This variant therefore cannot round trip, which is why every_variant()
// has no entry for it.
TEST(MessageBody, UnsupportedIsSentOnAsAnEmptyText) {
  const Bytes wire = encode_body(5, {Body::Unsupported{"poll_vote"}});
  EXPECT_EQ(text_of(wire), R"({"text":"","ts":5,"type":"text","v":1})");
  EXPECT_EQ(decode_body(wire, kNow), text_body(5, ""));
}

TEST(MessageBody, StringsAreEscapedLikeStoredRecords) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xd0\x91 \xf0\x9f\x98\x80", "\"\xd0\x91 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(text_of(encode_body(1, {Body::Text{c.text}})),
              R"({"text":)" + c.written + R"(,"ts":1,"type":"text","v":1})");
  }
}

TEST(MessageBody, EncoderNeverThrowsOnTextThatIsNotUtf8) {
  // The literal is split because a hex escape takes in every hex digit that follows it: written in
  // one piece, the b would become part of the escape. The single bad byte 0xff comes back as the
  // three bytes of U+FFFD.
  const Bytes wire = encode_body(1, {Body::Text{"a\xff"
                                                "b"}});
  EXPECT_EQ(decode_body(wire, kNow), text_body(1,
                                               "a\xef\xbf\xbd"
                                               "b"));
}

TEST(MessageBody, DecodesTheDocumentedEdgeCases) {
  struct Case {
    std::string plaintext;
    DecodedBody want;
  };
  const std::string leave_not_json = "{\"type\":\"leave\"} x";
  // A string "type" picks the variant, and without one a string "text" is enough for a text body.
  // With neither, as in {"ts":5}, the whole payload is shown and even its time is ignored. A time
  // counts only when written as an integer from 0 to 18446744073709551615: 2.0 and 1e2 are
  // floating-point notation and fall back to kNow while the type still counts. 1e999 is different,
  // since a number out of range makes the whole payload unreadable.
  const Case cases[] = {
      {"hi", text_body(kNow, "hi")},
      {"", text_body(kNow, "")},
      {R"({"ts":5,"type":"text"})", text_body(5, "")},
      {R"({"ts":5,"text":"x"})", text_body(5, "x")},
      {R"({"ts":5})", text_body(kNow, R"({"ts":5})")},
      {"{}", text_body(kNow, "{}")},
      {R"({"type":5,"text":"x","ts":3})", text_body(3, "x")},
      {R"({"type":null,"text":7,"ts":3})", text_body(kNow, R"({"type":null,"text":7,"ts":3})")},
      {R"({"type":"text","text":5,"ts":1})", text_body(1, "")},
      {R"({"ts":-1,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":1.5,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":"7","type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":2.0,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":1e2,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":true,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"ts":-0,"type":"leave"})", {0, {Body::Leave{}}}},
      {R"({"ts":18446744073709551615,"type":"leave"})", {18446744073709551615u, {Body::Leave{}}}},
      {R"({"ts":18446744073709551616,"type":"leave"})", {kNow, {Body::Leave{}}}},
      {R"({"type":"Text","text":"x","ts":4})", {4, {Body::Unsupported{"Text"}}}},
      {R"({"type":"","ts":4})", {4, {Body::Unsupported{""}}}},
      {R"({"type":"leave","v":99,"extra":[1,{"a":2}]})", {kNow, {Body::Leave{}}}},
      // Of two equal keys the later one counts.
      {R"({"type":"leave","type":"channel_deleted"})", {kNow, {Body::ChannelDeleted{}}}},
      {R"({"type":"text","text":"a\u0000b"})", text_body(kNow, std::string("a\0b", 3))},
      {R"({"type":"text","text":"\ud83d\ude00"})", text_body(kNow, "\xf0\x9f\x98\x80")},
      {" \t\r\n{\"type\":\"leave\",\"ts\":3} \t\r\n", {3, {Body::Leave{}}}},
      // Anything but whitespace after the value, or a value that is not an object, is not a
      // body: the whole plaintext is shown.
      {leave_not_json, text_body(kNow, leave_not_json)},
      {"{\"type\":\"leave\"}\f", text_body(kNow, "{\"type\":\"leave\"}\f")},
      {"{\"type\":\"leave\"}{}", text_body(kNow, "{\"type\":\"leave\"}{}")},
      {"[1,2]", text_body(kNow, "[1,2]")},
      {"\"str\"", text_body(kNow, "\"str\"")},
      {"null", text_body(kNow, "null")},
      {"true", text_body(kNow, "true")},
      {"12", text_body(kNow, "12")},
      {"\xef\xbb\xbf{\"type\":\"leave\"}", text_body(kNow, "\xef\xbb\xbf{\"type\":\"leave\"}")},
      {R"({"type":"leave","ts":1e999})", text_body(kNow, R"({"type":"leave","ts":1e999})")},
      {R"({"type":"text","text":"\ud800"})", text_body(kNow, R"({"type":"text","text":"\ud800"})")},
      {"{\"type\":\"leave\",}", text_body(kNow, "{\"type\":\"leave\",}")},
      {"{\"type\":\"leave\"} // c", text_body(kNow, "{\"type\":\"leave\"} // c")},
      {"{'type':'leave'}", text_body(kNow, "{'type':'leave'}")},
      {"{\"ts\":01,\"type\":\"leave\"}", text_body(kNow, "{\"ts\":01,\"type\":\"leave\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    EXPECT_EQ(decode(c.plaintext), c.want);
  }
}

TEST(MessageBody, InvalidUtf8BecomesReplacementCharacters) {
  // U+FFFD in UTF-8. It takes three bytes, so repaired text can be longer than what was received.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string plaintext;
    std::string shown;
  };
  // One replacement stands for the longest run that could still have begun a valid character. F0
  // 9F 98 is a proper start of a four-byte character, so its three bytes give one replacement. In
  // ED A0 80 the A0 may not follow ED, so no run gets past one byte and there are three.
  const Case cases[] = {
      {"\xff hi", r + " hi"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xc0\xaf", r + r},                  // overlong
      {"\xe0\x80\x80", r + r + r},          // overlong, three maximal subparts
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},                  // truncated at the end
      {"\xf0\x9f\x98x", r + "x"},           // truncated before another character
      {"\xe2\x82", r},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      // Inside a JSON string the same bytes make the payload not JSON.
      {"{\"type\":\"text\",\"text\":\"\xff\"}", "{\"type\":\"text\",\"text\":\"" + r + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const DecodedBody got = decode(c.plaintext);
    EXPECT_EQ(got, text_body(kNow, c.shown));
    EXPECT_TRUE(is_valid_utf8(std::get<Body::Text>(got.body.value).text));
  }
  // U+FFFF is a noncharacter but still well-formed UTF-8, so it passes. The two refused below are
  // ED BF BF, which would be the surrogate U+DFFF, and C1 BF, an overlong spelling of U+007F.
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\xed\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\xc1\xbf"));
}

// Each known type with no fields, and then with every field of the wrong JSON type: both read
// as the defaults of the field table.
TEST(MessageBody, MissingAndMistypedFieldsTakeTheirDefaults) {
  // These defaults come from the decoder and are set by hand here. msg_ts is 8 because a mirrored
  // message without a usable time of its own takes the time of the enclosing body, which is 8 in
  // each payload below.
  Body::SelfSync sync_defaults;
  sync_defaults.max_seats = 2;
  sync_defaults.direction = "in";
  sync_defaults.kind = "text";
  sync_defaults.msg_ts = 8;
  struct Case {
    std::string type;
    std::string mistyped;  // every field of the variant, wrongly typed
    Body want;
  };
  const Case cases[] = {
      {"text", R"("text":1)", {Body::Text{""}}},
      {"leave", R"("x":1)", {Body::Leave{}}},
      {"roster", R"("members":{"id":"00"})", {Body::Roster{}}},
      {"mesh_offer", R"("to":[],"link":{})", {Body::MeshOffer{}}},
      {"mesh_link", R"("from":1,"from_name":null,"link":false)", {Body::MeshLink{}}},
      {"group_invite", R"("link":1,"name":2)", {Body::GroupInvite{"", "group"}}},
      {"self_sync",
       R"("origin_thread":5,"is_group":"true","thread_name":1,"max_seats":"3","members":"x",)"
       R"("direction":0,"text":[],"kind":{},"msg_ts":-4,"sender":12)",
       {sync_defaults}},
      {"device_announce", R"("devices":"00")", {Body::DeviceAnnounce{}}},
      {"device_invite",
       R"("origin_thread":[0],"target_device":1,"link":2)",
       {Body::DeviceInvite{}}},
      {"device_link", R"("origin_thread":1,"from":2,"from_name":3,"link":4)", {Body::DeviceLink{}}},
      {"space_channel_invite",
       R"("space_id":1,"space_name":2,"channel_name":3,"owner":4,"admins":5,"link":6)",
       {Body::SpaceChannelInvite{Id16{}, "space", "channel", Key32{}, {}, ""}}},
      {"space_role_update",
       R"("space_id":1,"space_name":2,"is_admin":1,"owner":4,"admins":{},"channels":"c")",
       {Body::SpaceRoleUpdate{Id16{}, "space", false, Key32{}, {}, {}}}},
      {"kick", R"("identity":null)", {Body::Kick{}}},
      {"channel_deleted", R"("x":1)", {Body::ChannelDeleted{}}},
  };
  // One less than the number of alternatives, since Unsupported has no type name of its own on the
  // wire: it is what the decoder gives for a name it does not know.
  static_assert(std::size(cases) == std::variant_size_v<Body::Variant> - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const DecodedBody want{8, c.want};
    // The two payloads differ only in the appended fields and must decode alike. A field of the
    // wrong JSON type therefore never costs the message its type or its time.
    EXPECT_EQ(decode(R"({"ts":8,"type":")" + c.type + R"("})"), want);
    EXPECT_EQ(decode(R"({"ts":8,"type":")" + c.type + R"(",)" + c.mistyped + "}"), want);
  }
}

TEST(MessageBody, MaxSeatsKeepsTheLow32BitsOfAnInteger) {
  struct Case {
    const char* value;
    std::uint32_t want;
  };
  // 4294967298 is 2^32 + 2, so its low 32 bits are 2, the same as the default. The row for
  // 4294967296 is the one that tells the two apart: cutting gives 0 where falling back would give
  // 2. Negative numbers, floating-point notation and integers beyond 64 bits are not cut but take
  // the default.
  const Case cases[] = {
      {"7", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967298", 2},
      {"4294967296", 0},
      {"-1", 2},
      {"3.0", 2},
      {"\"3\"", 2},
      {"null", 2},
      {"3e0", 2},
      {"18446744073709551615", 4294967295u},
      {"-0", 0},
      {"true", 2},
      {"18446744073709551616", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got =
        decode(std::string(R"({"type":"self_sync","max_seats":)") + c.value + "}").body;
    EXPECT_EQ(std::get<Body::SelfSync>(got.value).max_seats, c.want);
  }
  const auto missing = decode(R"({"type":"self_sync"})").body;
  EXPECT_EQ(std::get<Body::SelfSync>(missing.value).max_seats, 2u);
}

TEST(MessageBody, SelfSyncSenderAndTime) {
  struct Case {
    std::string fields;
    std::optional<std::string> sender;
    std::uint64_t msg_ts;
  };
  // An empty sender is a value and is kept, while null or a wrong type means no sender. An
  // unusable msg_ts takes the body's 30, but an explicit 0 is kept.
  const Case cases[] = {
      {R"("sender":"bob","msg_ts":5)", "bob", 5},
      {R"("sender":"")", "", 30},
      {R"("sender":null)", std::nullopt, 30},
      {R"("sender":7,"msg_ts":-5)", std::nullopt, 30},
      {R"("sender":["bob"],"msg_ts":1.0)", std::nullopt, 30},
      {R"("msg_ts":0)", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto got = decode(R"({"ts":30,"type":"self_sync",)" + c.fields + "}").body;
    const auto& sync = std::get<Body::SelfSync>(got.value);
    EXPECT_EQ(sync.sender, c.sender);
    EXPECT_EQ(sync.msg_ts, c.msg_ts);
  }
  // Without a usable body time the mirrored message takes the receiver's clock.
  const auto no_ts = decode(R"({"type":"self_sync"})");
  // The fallback has two steps: msg_ts takes the body's time, and the body's time has itself
  // fallen back to the receiver's clock.
  EXPECT_EQ(std::get<Body::SelfSync>(no_ts.body.value).msg_ts, kNow);
}

TEST(MessageBody, HexFieldsReadEitherCaseAndBadHexGivesZeros) {
  const std::string lower16 = repeat("ab", 16);
  const std::string upper16 = repeat("AB", 16);
  const std::string lower32 = repeat("cd", 32);
  struct Case {
    std::string origin_thread;
    std::string from;
    Id16 want_thread;
    Key32 want_from;
  };
  // Each row spoils the id and the key in the same way. The "zz" and blank rows keep the right
  // length, so they are refused for their characters alone. A bad field turns into zeros and the
  // rest of the body is still read.
  const Case cases[] = {
      {lower16, lower32, id_of(0xab), key_of(0xcd)},
      {upper16, repeat("Cd", 32), id_of(0xab), key_of(0xcd)},
      {lower16.substr(2), lower32.substr(2), Id16{}, Key32{}},  // too short
      {lower16 + "00", lower32 + "00", Id16{}, Key32{}},        // too long
      {lower16.substr(1), lower32.substr(1), Id16{}, Key32{}},  // odd length
      {"zz" + lower16.substr(2), "zz" + lower32.substr(2), Id16{}, Key32{}},
      {" " + lower16.substr(1), lower32.substr(1) + " ", Id16{}, Key32{}},
      {"", "", Id16{}, Key32{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin_thread);
    const auto got = decode(R"({"type":"device_link","origin_thread":")" + c.origin_thread +
                            R"(","from":")" + c.from + R"("})")
                         .body;
    const auto& link = std::get<Body::DeviceLink>(got.value);
    EXPECT_EQ(link.origin_thread, c.want_thread);
    EXPECT_EQ(link.from, c.want_from);
  }
  // Reading takes either case, but writing gives lower case only, which keeps the encoding of a
  // given key unique.
  const Bytes wire = encode_body(1, {Body::Kick{key_of(0xab)}});
  EXPECT_NE(text_of(wire).find(repeat("ab", 32)), std::string::npos);
}

TEST(MessageBody, ListReadersSkipElementsThatDoNotRead) {
  const std::string k1 = repeat("01", 32);
  const std::string k2 = repeat("Fe", 32);
  const std::string c1 = repeat("0a", 16);
  struct KeyCase {
    std::string array;
    std::vector<Key32> want;
  };
  // c1 is good hex but only 32 digits long, the length of an id, so it does not read as a key. Bad
  // elements are dropped without disturbing the order of the others, and a repeated key stays
  // repeated.
  const KeyCase key_cases[] = {
      {R"(["zz",5,")" + k1 + R"("])", {key_of(0x01)}},
      {R"([")" + k1 + R"(",")" + k2 + R"(",")" + k1 + R"("])",
       {key_of(0x01), key_of(0xfe), key_of(0x01)}},
      {R"([")" + k1.substr(1) + R"(",")" + k1 + "0" + R"(",")" + c1 + R"(",null,[],{}])", {}},
      {"[]", {}},
  };
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.array);
    EXPECT_EQ(parse_key_list(json::parse(c.array)), c.want);
  }
  // A value that is not an array gives an empty list, even when it holds a well-formed key or is
  // one itself.
  EXPECT_TRUE(parse_key_list(json::parse(R"({"a":")" + k1 + R"("})")).empty());
  EXPECT_TRUE(parse_key_list(json(k1)).empty());

  struct MemberCase {
    std::string array;
    std::vector<MemberEntry> want;
  };
  // An entry needs both an id of key length and a string name. A missing name drops the entry
  // instead of giving it an empty name, which differs from the way a body's own fields take
  // defaults.
  const MemberCase member_cases[] = {
      {R"([{"id":")" + k1 + R"(","name":"a"},{"id":")" + k2 + R"("},{"id":")" + k2 +
           R"(","name":5},{"name":"x"},{"id":")" + k2 + R"(","name":"b","extra":1}])",
       {{key_of(0x01), "a"}, {key_of(0xfe), "b"}}},
      {R"([{"id":")" + c1 + R"(","name":"short"},")" + k1 + R"(",[")" + k1 + R"(","n"],null])", {}},
      {R"([{"id":5,"name":"n"},{"id":")" + k1 + R"(","name":null}])", {}},
  };
  for (const MemberCase& c : member_cases) {
    SCOPED_TRACE(c.array);
    EXPECT_EQ(parse_member_entries(json::parse(c.array)), c.want);
  }

  struct ChannelCase {
    std::string array;
    std::vector<ChannelEntry> want;
  };
  // Here the id has 32 digits, so the entry carrying the 64-digit k1 is dropped. An empty name is
  // a string and is kept, while the entry without a name is not.
  const ChannelCase channel_cases[] = {
      {R"([{"id":")" + c1 + R"(","name":"general"},{"id":")" + k1 +
           R"(","name":"long"},)"
           R"({"id":")" +
           c1 + R"("},{"id":")" + c1 + R"(","name":""}])",
       {{id_of(0x0a), "general"}, {id_of(0x0a), ""}}},
      {"[1,\"x\",[]]", {}},
  };
  for (const ChannelCase& c : channel_cases) {
    SCOPED_TRACE(c.array);
    EXPECT_EQ(parse_channel_entries(json::parse(c.array)), c.want);
  }

  // The same rules apply inside a received body.
  const auto got = decode(R"({"type":"space_channel_invite","admins":["zz",5,")" + k1 + R"("]})");
  // The bad elements cost only themselves: the invite still decodes with the one key that reads.
  EXPECT_EQ(std::get<Body::SpaceChannelInvite>(got.body.value).admins,
            std::vector<Key32>{key_of(0x01)});
}

TEST(MessageBody, ListWritersWriteIdThenName) {
  const std::vector<MemberEntry> members = {{key_of(0x01), "a\"b"}};
  EXPECT_EQ(member_entries_json(members).dump(),
            R"([{"id":")" + repeat("01", 32) + R"(","name":"a\"b"}])");
  const std::vector<ChannelEntry> channels = {{id_of(0xff), "general"}, {id_of(0x00), ""}};
  EXPECT_EQ(channel_entries_json(channels).dump(), R"([{"id":")" + repeat("ff", 16) +
                                                       R"(","name":"general"},{"id":")" +
                                                       repeat("00", 16) + R"(","name":""}])");
  // A default-constructed nlohmann value dumps as null, so the writer has to produce an array even
  // when there is nothing to put in it.
  EXPECT_EQ(member_entries_json({}).dump(), "[]");
}

// The depth must be at least 1: depth - 1 is unsigned and would wrap to a huge length at 0. For a
// depth of 3 the padding is [[]].
std::string nested_body(std::size_t depth) {
  // The body object is the first level; the padding adds depth - 1 more.
  return R"({"type":"leave","ts":3,"pad":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// For a depth of 3 the outer object and two repeats are opened, which the three closing braces
// match. This body carries no time, so a successful decode reports kNow.
std::string nested_objects(std::size_t depth) {
  return R"({"type":"leave","a":)" + repeat(R"({"a":)", depth - 1) + "1" + std::string(depth, '}');
}

TEST(MessageBody, NestingBeyondTheLimitIsNotABody) {
  // The limit itself is still allowed, and one level more turns the whole payload into a text. The
  // pair pins the exact boundary, for arrays here and for objects below.
  EXPECT_EQ(decode(nested_body(kMaxBodyDepth)), (DecodedBody{3, {Body::Leave{}}}));
  const std::string too_deep = nested_body(kMaxBodyDepth + 1);
  EXPECT_EQ(decode(too_deep), text_body(kNow, too_deep));

  EXPECT_EQ(decode(nested_objects(kMaxBodyDepth)), (DecodedBody{kNow, {Body::Leave{}}}));
  const std::string objects = nested_objects(kMaxBodyDepth + 1);
  EXPECT_EQ(decode(objects), text_body(kNow, objects));

  // Unclosed and very deep: refused at the limit, without recursing or building it all.
  for (const char* open : {"[", "{\"a\":", "[{\"a\":"}) {
    SCOPED_TRACE(open);
    // The last pattern opens two levels per repeat, so it reaches 400,000 levels. The input is
    // refused as a body but still returned in full as text.
    const std::string hostile = repeat(open, 200'000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(decode(hostile), text_body(kNow, hostile));
    // The bound is loose so that a slow machine passes; it is there to catch a reader whose work
    // grows out of proportion to the input.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

std::string wide_body(std::size_t elements) {
  // The object, "type", "ts" and the array are four values; the elements make up the rest.
  std::string s = R"({"type":"leave","ts":3,"pad":[)";
  // Only the elements after the first have a comma before them, so 3 elements give [0,0,0] and 0
  // elements give an empty array.
  for (std::size_t i = 0; i < elements; ++i) s += i == 0 ? "0" : ",0";
  return s + "]}";
}

TEST(MessageBody, TooManyValuesIsNotABody) {
  // With the four fixed values this comes to exactly kMaxBodyValues, which is still accepted; the
  // next body has one value more and is shown as text.
  EXPECT_EQ(decode(wide_body(kMaxBodyValues - 4)), (DecodedBody{3, {Body::Leave{}}}));
  const std::string too_wide = wide_body(kMaxBodyValues - 3);
  EXPECT_EQ(decode(too_wide), text_body(kNow, too_wide));
  // Empty containers are values too: the cheapest way to make the reader allocate.
  const std::string empties = "[" + repeat("[],", 400'000) + "[]]";
  EXPECT_EQ(decode(empties), text_body(kNow, empties));
}

TEST(MessageBody, LongTextIsNotCapped) {
  // 8 << 20 is 8,388,608 bytes. The limits on a body are on depth and number of values, and one
  // long string adds just one value.
  const std::string text(8 << 20, 'x');
  const Bytes wire = encode_body(1, {Body::Text{text}});
  EXPECT_EQ(decode_body(wire, kNow), text_body(1, text));
  const std::string junk(8 << 20, '\xff');
  const auto shown = std::get<Body::Text>(decode(junk).body.value).text;
  // Each 0xff byte is replaced separately by a three-byte character, so 8,388,608 bytes in give
  // 25,165,824 out.
  EXPECT_EQ(shown.size(), junk.size() * 3);
}

TEST(MessageBody, DecodeWithoutTimeUsesTheClock) {
  // Read before decoding, so it is a lower bound for the stamp. Equality cannot be asked for, as
  // milliseconds may pass between the two readings.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const DecodedBody got = decode_body(bytes_of("hi"));
  EXPECT_GE(got.ts, static_cast<std::uint64_t>(before));
  EXPECT_EQ(got.body, (Body{Body::Text{"hi"}}));
  // A time in the body wins over the clock in this form of the call too.
  EXPECT_EQ(decode_body(bytes_of(R"({"ts":5,"type":"leave"})")).ts, 5u);
}

TEST(MessageBody, RendersWhatThePageShows) {
  struct Case {
    Body body;
    RenderedBody want;
  };
  // A body with the kind "control" renders to an empty text. That holds even for the full self
  // sync, which carries the text "hello": the content of a mirrored message is not what its body
  // renders to.
  const Case cases[] = {
      {{Body::Text{"hi"}}, {"hi", "text"}},
      {{Body::Leave{}}, {"left the chat", "system"}},
      {{Body::GroupInvite{"l", "Friends"}}, {"Join Friends", "group_invite"}},
      {{Body::SpaceChannelInvite{Id16{}, "Club", "general", Key32{}, {}, "l"}},
       {"Join #general in Club", "space_channel_invite"}},
      {{Body::Unsupported{"Text"}},
       {"This message needs a newer version of Zelk.", "unsupported:Text"}},
      {{Body::Roster{}}, {"", "control"}},
      {{Body::MeshOffer{}}, {"", "control"}},
      {{Body::MeshLink{}}, {"", "control"}},
      {full_self_sync(), {"", "control"}},
      {{Body::DeviceAnnounce{}}, {"", "control"}},
      {{Body::DeviceInvite{}}, {"", "control"}},
      {{Body::DeviceLink{}}, {"", "control"}},
      {{Body::SpaceRoleUpdate{}}, {"", "control"}},
      {{Body::Kick{}}, {"", "control"}},
      {{Body::ChannelDeleted{}}, {"", "control"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.body));
    EXPECT_EQ(render_body(c.body), c.want);
  }
  // The documented way an unknown type reaches the page.
  EXPECT_EQ(render_body(decode(R"({"type":"Text"})").body).kind, "unsupported:Text");
  EXPECT_EQ(default_message_kind(), "text");
}

}  // namespace
}  // namespace zelk::app
