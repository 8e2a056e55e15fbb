// The strict record codec on a small fixture record: the writer's exact output, each reader
// rule once, integer widths, depth bounds, and the extension points other modules build on.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "codec/json_codec.h"
#include "codec/string_scan.h"

namespace zelk::codec {
namespace {

// json_enum below lists the written names in the order of these enumerators, so the two lists have
// to change together. Light has the value 0 and is also what a Sample starts with.
enum class Shade : std::uint8_t { Light, Dark };
// The codec's templates find this function by argument-dependent lookup: Tag<Shade> brings in the
// namespace of Shade. That is why it has to stand in the same namespace as the enum, as the
// json_record functions do for their records.
constexpr auto json_enum(Tag<Shade>) {
  return enumeration<Shade>("Shade", {"Light", "Dark"});
}

// The only required field is size, so "[5]" reads as a size of 5 with an empty label, while
// {"label":""} is refused for the missing `size`.
struct Part {
  std::uint8_t size = 0;
  std::string label;
  friend bool operator==(const Part&, const Part&) = default;
};
constexpr auto json_record(Tag<Part>) {
  return record<Part>("Part", required("size", &Part::size), defaulted("label", &Part::label));
}

// The codec's expected texts depend on the order of the fields in json_record below: the writer
// emits keys in that order and the array form assigns elements by it. The fields cover the byte
// array, text, integers, a boolean, a nested list, two optionals and an enum.
struct Sample {
  Id16 id;
  std::string name;
  // The default is 2 and not 0, so a test can tell an absent key, which leaves 2, from a field
  // that was merely zeroed.
  std::uint16_t seats = 2;
  bool open = false;
  std::int64_t offset = 0;
  std::vector<Part> parts;
  std::optional<std::string> note;
  std::optional<Key32> owner;
  Shade shade = Shade::Light;
  std::uint64_t next = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The two optionals differ when empty: note drops its key from the output, while owner is written
// as null. The alias matters for reading alone: "old_next" fills next, but the writer puts out
// "next". Adding a field here changes the "10 elements" in the expected length errors and the full
// array texts.
constexpr auto json_record(Tag<Sample>) {
  return record<Sample>("Sample", required("id", &Sample::id), required("name", &Sample::name),
                        defaulted("seats", &Sample::seats), defaulted("open", &Sample::open),
                        defaulted("offset", &Sample::offset), defaulted("parts", &Sample::parts),
                        optional_field("note", &Sample::note, Absent::OmitKey),
                        optional_field("owner", &Sample::owner, Absent::WriteNull),
                        defaulted("shade", &Sample::shade),
                        defaulted("next", &Sample::next).with_alias("old_next"));
}

// An optional that the array form may not leave out, and a record without the array form.
struct Pair {
  std::uint64_t a = 0;
  std::optional<std::uint64_t> b;
};
constexpr auto json_record(Tag<Pair>) {
  // An object may leave b out, but the array form has to spell it out: "[1]" is refused with
  // length 1 against 2 elements, and "[1,null]" is taken.
  return record<Pair>("Pair", required("a", &Pair::a),
                      optional_field("b", &Pair::b, Absent::WriteNull).required_in_array());
}
struct ObjectOnly {
  std::uint32_t a = 0;
};
constexpr auto json_record(Tag<ObjectOnly>) {
  // With object_only a sequence is a type error and not a length error, so "[1]" gives "sequence,
  // expected struct ObjectOnly".
  return record<ObjectOnly>("ObjectOnly", defaulted("a", &ObjectOnly::a)).object_only();
}

// Builds a JSON array of n copies of value, which is pasted in as raw JSON. So numbers(3) gives
// "[0,0,0]", numbers(0) gives "[]", and a value that carries its own quotes gives an array of
// strings.
std::string numbers(std::size_t n, const char* value = "0") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ",";
    s += value;
  }
  return s + "]";
}

// Sixteen zeros are what a default Id16 is written as. This has to stay above kMinimal, which
// copies it: globals of one source file are initialized from top to bottom.
const std::string kId = numbers(16);
// The smallest object that reads as a Sample, holding just the two required fields. Several tests
// cut off its last or first brace to splice in more keys, so it has to stay one object with
// nothing around it.
const std::string kMinimal = "{\"id\":" + kId + ",\"name\":\"x\"}";

// A value of any kind, skipped whole.
struct SkipAny {
  // The int is there because decode needs a type to fill; it is left untouched. Success is
  // returned whatever was skipped, so a fault in the text has to come out of the reader's own
  // check and not from here.
  static Status read(Reader& r, int&) {
    r.skip_value();
    return {};
  }
};

// The reading of decode, with the whole text checked before the first token is taken.
template <class T, class C = Json<T>>
std::expected<T, JsonError> decode_checked_first(std::string_view text) {
  // Reader::parse goes through the whole text first, so a syntax fault near the end is reported
  // before a record fault near the start. This gives the reference order of errors that the
  // one-pass decode is held to.
  auto reader = Reader::parse(text);
  if (!reader) return std::unexpected(reader.error());
  T value{};
  if (auto st = C::read(*reader, value); !st) return std::unexpected(st.error());
  // Without finish, a codec that left its value unread would count as a success here, while decode
  // reports it as an error.
  if (auto st = reader->finish(); !st) return std::unexpected(st.error());
  return value;
}

// Both readings of a text give the same value or the same error.
template <class T, class C = Json<T>>
void expect_one_pass_as_checked_first(std::string_view text) {
  // T needs an operator== for the comparison of the two values below, which is why Sample and
  // Keyed define one.
  const auto one_pass = decode<T, C>(text);
  const auto checked_first = decode_checked_first<T, C>(text);
  // The message is built only when the assertion fails, and then exactly one side holds an error.
  // The condition picks that side, because error() must not be called on a result that holds a
  // value. Stopping here also protects the dereferences below.
  ASSERT_EQ(one_pass.has_value(), checked_first.has_value())
      << (one_pass ? checked_first.error().text() : one_pass.error().text());
  if (one_pass) {
    EXPECT_TRUE(*one_pass == *checked_first);
  } else {
    EXPECT_EQ(one_pass.error(), checked_first.error())
        << one_pass.error().text() << " | " << checked_first.error().text();
  }
}

TEST(CodecWriter, CompactInDeclarationOrder) {
  Sample s;
  // The default record shows both kinds of empty optional: there is no "note" key at all, while
  // "owner" stands there as null.
  EXPECT_EQ(encode(s), "{\"id\":" + kId +
                           ",\"name\":\"\",\"seats\":2,\"open\":false,\"offset\":0,\"parts\":[],"
                           "\"owner\":null,\"shade\":\"Light\",\"next\":0}");
  // The factor 17 spreads the sixteen bytes over the full range: 0, 17, 34 and so on up to 15 * 17
  // = 255, so one, two and three digit numbers all occur.
  for (std::size_t i = 0; i < 16; ++i) s.id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  s.name = "n";
  s.seats = 65535;
  s.open = true;
  // The smallest 64-bit value is built by a subtraction because the literal 9223372036854775808
  // does not fit a signed 64-bit type, even with a minus sign in front.
  s.offset = -9223372036854775807 - 1;
  s.parts = {{1, "a"}, {255, ""}};
  s.note = "hi";
  // The optional has to hold a key before its bytes can be set on the next line. Setting the last
  // byte then shows that all 32 are written, in order.
  s.owner = Key32{};
  s.owner->bytes[31] = 255;
  s.shade = Shade::Dark;
  s.next = 18446744073709551615u;
  const std::string owner = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]";
  EXPECT_EQ(encode(s),
            "{\"id\":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],\"name\":\"n\","
            "\"seats\":65535,\"open\":true,\"offset\":-9223372036854775808,"
            "\"parts\":[{\"size\":1,\"label\":\"a\"},{\"size\":255,\"label\":\"\"}],"
            "\"note\":\"hi\",\"owner\":" +
                owner + ",\"shade\":\"Dark\",\"next\":18446744073709551615}");
  // The secret writer gives the same bytes.
  EXPECT_EQ(encode(s, Sensitivity::Secret), encode(s));
  // Reading the writer's output back and writing it again gives the same bytes.
  auto back = decode<Sample>(encode(s));
  // Stops the test when reading fails, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(encode(*back), encode(s));
}

TEST(CodecWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string written;  // between the quotes
    std::string read;     // what the reader gives back
  };
  // The second and third columns differ from the first where the input is not valid UTF-8, so
  // writing such text cannot be undone. The count of U+FFFD follows the ill-formed parts: after
  // 0xed a second byte may be at most 0x9f, so "\xed\xa0\x80" breaks into three, and after 0xf4 at
  // most 0x8f, so "\xf4\x90\x80\x80" breaks into four. Text with a zero byte needs an explicit
  // length, and the split literals keep a following "b" from being taken as another hex digit.
  const Case cases[] = {
      {"plain / text", "plain / text", "plain / text"},
      {"\"\\", "\\\"\\\\", "\"\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\b\t\n\f\r"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f", std::string("\x00\x01\x1f", 3)},
      {"\x7f", "\x7f", "\x7f"},
      {"Привет é 😀", "Привет é 😀", "Привет é 😀"},
      // Bytes that are not UTF-8 become U+FFFD, so the record stays readable.
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      // A truncated sequence is one ill-formed subpart, shown once, as the lossy decoder does.
      {"\xe2\x82"
       "x",
       "\xef\xbf\xbd"
       "x",
       "\xef\xbf\xbd"
       "x"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // Each case also at every place of a 16-byte block, and across two.
  for (const auto& c : cases) {
    // Pads 0 to 33 move the piece through more than two blocks of 16 bytes, so it starts at each
    // offset and, where it is longer than one byte, also straddles a block border.
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      SCOPED_TRACE(c.written + " after " + std::to_string(pad) + " bytes");
      const std::string before(pad, 'a');
      // The tail changes length with the pad, from 0 to 6 bytes, so the piece is tested both at
      // the very end of the text and with plain bytes after it. A pad of 15, for example, has a
      // tail of 1.
      const std::string after(pad % 7, 'z');
      const std::string text = encode(before + c.in + after);
      EXPECT_EQ(text, "\"" + before + c.written + after + "\"");
      auto back = decode<std::string>(text);
      ASSERT_TRUE(back) << back.error().text();
      // Compared with c.read and not with c.in: for ill-formed bytes the replacement characters
      // come back, not the original bytes.
      EXPECT_EQ(*back, before + c.read + after);
    }
  }
  // Keys are escaped the same way, first in an object and after a comma, short (written in one
  // append when nothing needs escaping) or long.
  const Case plain_cases[] = {{"", "", ""}, {"k", "k", "k"}};
  // Spans let two arrays of different lengths share one loop. The plain list adds the empty key
  // and a key with nothing to escape.
  for (const auto& list : {std::span<const Case>(cases), std::span<const Case>(plain_cases)}) {
    for (const auto& c : list) {
      for (std::size_t pad = 0; pad <= 70; ++pad) {
        SCOPED_TRACE("key " + c.written + " after " + std::to_string(pad) + " bytes");
        const std::string key = std::string(pad, 'a') + c.in;
        const std::string written = std::string(pad, 'a') + c.written;
        // Sensitivity must not change the bytes written, so both writers are held to the same
        // expected text.
        for (const Sensitivity sensitivity : {Sensitivity::Public, Sensitivity::Secret}) {
          Writer w(sensitivity);
          w.begin_object();
          w.key(key);
          w.integer(1);
          // The same key is written a second time to place it after a comma. The writer does not
          // refuse duplicates; the record reader is what refuses them.
          w.key(key);
          w.begin_array();
          w.end_array();
          w.end_object();
          EXPECT_EQ(w.take(), "{\"" + written + "\":1,\"" + written + "\":[]}");
        }
      }
    }
  }
}

// One case per reader rule; `check` inspects a successful read.
struct ReadCase {
  const char* rule;
  std::string text;
  // Empty means that the text has to be read successfully; otherwise it names the kind of error
  // expected.
  std::optional<JsonErrorKind> fails;
  // Left empty, the detail is not compared, and the kind alone decides.
  std::string detail = {};
  // A plain function pointer, so the lambdas in the table cannot capture; they see nothing but the
  // record that was read. It may be null.
  void (*check)(const Sample&) = nullptr;
};

TEST(CodecReader, Rules) {
  // The key and value without braces, so that a case can put the id first, last or between other
  // keys.
  const std::string id = "\"id\":" + kId;
  // The integer cases show where a wrong type turns into a wrong value. 65536 is an integer that
  // u16 cannot hold, so it gives InvalidValue. 18446744073709551616 is 2^64, one more than u64 can
  // hold, so it is taken as floating point and gives InvalidType. Length errors name the full
  // count of elements found, such as 11 or 17, so the reader goes on to the end of the array
  // before it reports.
  const ReadCase cases[] = {
      {"defaults for absent keys",
       kMinimal,
       {},
       {},
       [](const Sample& s) {
         // Apart from id and name, the values expected here are those a default Sample starts
         // with, so the reader must leave a field alone when its key is absent.
         EXPECT_EQ(s.name, "x");
         EXPECT_EQ(s.seats, 2);
         EXPECT_FALSE(s.open);
         EXPECT_TRUE(s.parts.empty());
         EXPECT_FALSE(s.note.has_value());
         EXPECT_FALSE(s.owner.has_value());
         EXPECT_EQ(s.shade, Shade::Light);
       }},
      {"any key order, whitespace, unknown keys skipped whatever their value",
       " {\n\"future\" : {\"a\":[1,{\"b\":null},\"c\"],\"a\":2}, \"name\":\"x\",\t" + id +
           ",\"later\":1.5e3}\r\n",
       {},
       {},
       [](const Sample& s) { EXPECT_EQ(s.name, "x"); }},
      {"null reads as absent for optionals",
       "{" + id + ",\"name\":\"x\",\"note\":null,\"owner\":null}",
       {},
       {},
       [](const Sample& s) { EXPECT_FALSE(s.note || s.owner); }},
      {"an alias fills its field",
       "{" + id + ",\"name\":\"x\",\"old_next\":7}",
       {},
       {},
       [](const Sample& s) { EXPECT_EQ(s.next, 7u); }},
      {"enum in one-key object form",
       "{" + id + ",\"name\":\"x\",\"shade\":{\"Dark\":null}}",
       {},
       {},
       [](const Sample& s) { EXPECT_EQ(s.shade, Shade::Dark); }},
      {"array form, short",
       "[" + kId + ",\"x\"]",
       {},
       {},
       [](const Sample& s) {
         // Two elements are enough because the other eight fields are defaulted or optional, and
         // none of them is marked as required in the array form.
         EXPECT_EQ(s.name, "x");
         EXPECT_EQ(s.seats, 2);
       }},
      {"array form, full",
       "[" + kId + ",\"x\",3,true,-4,[[5]],\"n\",null,\"Dark\",9]",
       {},
       {},
       [](const Sample& s) {
         // Elements are assigned by position: id, name, seats, open, offset, parts, note, owner,
         // shade, next.
         EXPECT_EQ(s.seats, 3);
         EXPECT_TRUE(s.open);
         EXPECT_EQ(s.offset, -4);
         // The element [[5]] is a list that holds one Part, itself in array form, with its label
         // left out. The parentheses keep the macro from splitting its arguments at the commas in
         // the braces.
         EXPECT_EQ(s.parts, (std::vector<Part>{{5, ""}}));
         EXPECT_EQ(s.note, "n");
         EXPECT_EQ(s.next, 9u);
       }},
      {"repeated key", "{\"name\":\"x\"," + id + ",\"name\":\"y\"}", JsonErrorKind::DuplicateField,
       "`name`"},
      {"key and its alias", kMinimal.substr(0, kMinimal.size() - 1) + ",\"next\":1,\"old_next\":2}",
       JsonErrorKind::DuplicateField, "`next`"},
      {"first missing key in declaration order", "{\"seats\":1}", JsonErrorKind::MissingField,
       "`id`"},
      {"missing second key", "{" + id + "}", JsonErrorKind::MissingField, "`name`"},
      {"short array", "[" + kId + "]", JsonErrorKind::InvalidLength,
       "1, expected struct Sample with 10 elements"},
      {"long array", "[" + kId + ",\"x\",3,true,-4,[],\"n\",null,\"Dark\",9,0]",
       JsonErrorKind::InvalidLength, "11, expected struct Sample with 10 elements"},
      {"record of the wrong type", "\"x\"", JsonErrorKind::InvalidType,
       "string, expected struct Sample"},
      {"null for a non-optional", "{" + id + ",\"name\":null}", JsonErrorKind::InvalidType,
       "null, expected a string"},
      {"number for a string", "{" + id + ",\"name\":5}", JsonErrorKind::InvalidType,
       "integer `5`, expected a string"},
      {"string for a boolean", "{" + id + ",\"name\":\"x\",\"open\":\"true\"}",
       JsonErrorKind::InvalidType, "string, expected a boolean"},
      {"float for an integer", "{" + id + ",\"name\":\"x\",\"seats\":1.0}",
       JsonErrorKind::InvalidType, "floating point `1.0`, expected u16"},
      {"integer beyond 64 bits is a float",
       "{" + id + ",\"name\":\"x\",\"next\":18446744073709551616}", JsonErrorKind::InvalidType,
       "floating point `18446744073709551616`, expected u64"},
      {"above the width", "{" + id + ",\"name\":\"x\",\"seats\":65536}",
       JsonErrorKind::InvalidValue, "integer `65536`, expected u16"},
      {"-0 is not an integer", "{" + id + ",\"name\":\"x\",\"offset\":-0}",
       JsonErrorKind::InvalidType, "floating point `-0`, expected i64"},
      {"negative for unsigned", "{" + id + ",\"name\":\"x\",\"seats\":-1}",
       JsonErrorKind::InvalidValue, "integer `-1`, expected u16"},
      {"above i64", "{" + id + ",\"name\":\"x\",\"offset\":9223372036854775808}",
       JsonErrorKind::InvalidValue, "integer `9223372036854775808`, expected i64"},
      {"byte array too short", "{\"id\":" + numbers(15) + "}", JsonErrorKind::InvalidLength,
       "15, expected an array of length 16"},
      {"byte array too long", "{\"id\":" + numbers(17) + "}", JsonErrorKind::InvalidLength,
       "17, expected an array of length 16"},
      {"byte above 255", "{\"id\":" + numbers(16, "256") + "}", JsonErrorKind::InvalidValue,
       "integer `256`, expected u8"},
      {"byte as string", "{\"id\":" + numbers(16, "\"1\"") + "}", JsonErrorKind::InvalidType,
       "string, expected u8"},
      {"list of the wrong type", "{" + id + ",\"name\":\"x\",\"parts\":{}}",
       JsonErrorKind::InvalidType, "map, expected a sequence"},
      {"one bad element fails the whole",
       "{" + id + ",\"name\":\"x\",\"parts\":[[1],{\"label\":\"\"}]}", JsonErrorKind::MissingField,
       "`size`"},
      {"unknown enum name", "{" + id + ",\"name\":\"x\",\"shade\":\"dark\"}",
       JsonErrorKind::UnknownVariant, "expected one of `Light`, `Dark`"},
      // The offending text is never quoted: it may be a piece of a secret or of a message.
      {"unknown enum name is not shown", "{" + id + ",\"name\":\"x\",\"shade\":\"s3cret\"}",
       JsonErrorKind::UnknownVariant, "expected one of `Light`, `Dark`"},
      {"enum object with data", "{" + id + ",\"name\":\"x\",\"shade\":{\"Dark\":1}}",
       JsonErrorKind::InvalidType, "integer `1`, expected unit"},
      {"enum object with two keys",
       "{" + id + ",\"name\":\"x\",\"shade\":{\"Dark\":null,\"Light\":null}}",
       JsonErrorKind::InvalidLength, "2, expected a map with a single key"},
      {"enum of the wrong type", "{" + id + ",\"name\":\"x\",\"shade\":1}",
       JsonErrorKind::InvalidType, "integer `1`, expected enum Shade"},
      {"trailing characters", kMinimal + " x", JsonErrorKind::TrailingCharacters, ""},
      {"a second value", kMinimal + "{}", JsonErrorKind::TrailingCharacters, ""},
      {"not JSON", "{\"id\":", JsonErrorKind::Syntax,
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"empty text", "", JsonErrorKind::Syntax,
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"byte order mark", "\xef\xbb\xbf" + kMinimal, JsonErrorKind::Syntax,
       "while parsing value - unexpected byte order mark"},
      {"invalid UTF-8 inside a string", "{" + id + ",\"name\":\"\xff\"}", JsonErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = decode<Sample>(c.text);
    // A success case ends here, so everything below the continue may rely on c.fails holding a
    // value.
    if (!c.fails) {
      ASSERT_TRUE(got) << got.error().text();
      if (c.check != nullptr) c.check(*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.fails) << got.error().text();
    // The cases for trailing characters and for invalid UTF-8 give no detail and are checked by
    // kind alone.
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail);
    }
    if (*c.fails == JsonErrorKind::Syntax) {
      // The parser's excerpt of the input is not repeated in our errors.
      EXPECT_EQ(got.error().detail.find("last read"), std::string::npos);
    }
  }
}

// Keys of every length up to past two words, neighbours that differ in one byte only, and an
// alias that is also another field's key: the record reader finds a key's field by comparing
// words, and tries the field after the last one read first.
struct Keyed {
  // The number in a member's name is the length of its key: k1 answers to "a" and k19 to a key of
  // 19 letters. Lengths 8 and 16 fill whole groups of eight bytes, and 19 goes past two of them.
  std::uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0, k7 = 0, k8 = 0, k9 = 0, k10 = 0,
                k11 = 0, k12 = 0, k13 = 0, k14 = 0, k15 = 0, k16 = 0, k17 = 0, k18 = 0, k19 = 0;
  friend bool operator==(const Keyed&, const Keyed&) = default;
};
// Each name is a prefix of the next one, so comparing the leading bytes is not enough and the
// length has to count too. "abcdefgh", for example, must not match the field "abcdefghi".
constexpr std::string_view kKeyedNames[] = {"a",
                                            "ab",
                                            "abc",
                                            "abcd",
                                            "abcde",
                                            "abcdef",
                                            "abcdefg",
                                            "abcdefgh",
                                            "abcdefghi",
                                            "abcdefghij",
                                            "abcdefghijk",
                                            "abcdefghijkl",
                                            "abcdefghijklm",
                                            "abcdefghijklmn",
                                            "abcdefghijklmno",
                                            "abcdefghijklmnop",
                                            "abcdefghijklmnopq",
                                            "abcdefghijklmnopqr",
                                            "abcdefghijklmnopqrs"};
constexpr auto json_record(Tag<Keyed>) {
  // Name n[i] goes with member k(i+1), and kKeyedMembers below repeats that pairing. The tests use
  // one index for both tables, so the three lists have to stay in step.
  const auto* n = kKeyedNames;
  return record<Keyed>(
      "Keyed", defaulted(n[0], &Keyed::k1), defaulted(n[1], &Keyed::k2),
      defaulted(n[2], &Keyed::k3), defaulted(n[3], &Keyed::k4), defaulted(n[4], &Keyed::k5),
      defaulted(n[5], &Keyed::k6), defaulted(n[6], &Keyed::k7), defaulted(n[7], &Keyed::k8),
      defaulted(n[8], &Keyed::k9), defaulted(n[9], &Keyed::k10), defaulted(n[10], &Keyed::k11),
      defaulted(n[11], &Keyed::k12), defaulted(n[12], &Keyed::k13), defaulted(n[13], &Keyed::k14),
      defaulted(n[14], &Keyed::k15), defaulted(n[15], &Keyed::k16), defaulted(n[16], &Keyed::k17),
      defaulted(n[17], &Keyed::k18), defaulted(n[18], &Keyed::k19));
}
// Pointers to members let a loop reach the field for key i as record.*kKeyedMembers[i].
constexpr std::uint32_t Keyed::*kKeyedMembers[] = {
    &Keyed::k1,  &Keyed::k2,  &Keyed::k3,  &Keyed::k4,  &Keyed::k5,  &Keyed::k6,  &Keyed::k7,
    &Keyed::k8,  &Keyed::k9,  &Keyed::k10, &Keyed::k11, &Keyed::k12, &Keyed::k13, &Keyed::k14,
    &Keyed::k15, &Keyed::k16, &Keyed::k17, &Keyed::k18, &Keyed::k19};

// Field a answers to "b" too, which field b also names: the first field in order takes it.
struct Shadowed {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
constexpr auto json_record(Tag<Shadowed>) {
  return record<Shadowed>("Shadowed", defaulted("a", &Shadowed::a).with_alias("b"),
                          defaulted("b", &Shadowed::b));
}
// Worked out at compile time from the keys and aliases. Sample passes although it has an alias,
// because no other field answers to "old_next". Shadowed fails the test, because "b" is both an
// alias of a and the key of b.
static_assert(json_record(Tag<Keyed>{}).distinct_keys);
static_assert(json_record(Tag<Sample>{}).distinct_keys);
static_assert(!json_record(Tag<Shadowed>{}).distinct_keys);

TEST(CodecReader, KeysFindTheirFieldInAnyOrder) {
  constexpr std::size_t n = std::size(kKeyedNames);
  // Writes an object with the keys in the given order, where key i holds i + 1. The value thus
  // tells which field it belongs to: the order 2, 0 gives {"abc":3,"a":1}.
  const auto object = [](const std::vector<std::size_t>& order) {
    std::string text = "{";
    for (std::size_t i : order) {
      // The text is longer than its opening brace once a member has been written, so the first
      // member gets no comma.
      if (text.size() > 1) text += ",";
      text += "\"" + std::string(kKeyedNames[i]) + "\":" + std::to_string(i + 1);
    }
    return text + "}";
  };
  std::vector<std::size_t> forward(n);
  for (std::size_t i = 0; i < n; ++i) forward[i] = i;
  // With forward, the next key belongs to the field right after the last one read. Backward and
  // skipping make that first try miss, so the search over the other fields is tested as well.
  std::vector<std::size_t> backward(forward.rbegin(), forward.rend());
  std::vector<std::size_t> skipping;  // every other field, then the rest
  // For 19 keys the order is 0, 2, 4 up to 18, then 1, 3 up to 17.
  for (std::size_t i = 0; i < n; i += 2) skipping.push_back(i);
  for (std::size_t i = 1; i < n; i += 2) skipping.push_back(i);
  for (const auto& order : {forward, backward, skipping}) {
    const std::string text = object(order);
    SCOPED_TRACE(text);
    auto read = decode<Keyed>(text);
    ASSERT_TRUE(read) << read.error().text();
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*read).*kKeyedMembers[i], i + 1) << i;
  }

  // A key one byte away from a field's, at any place, names no field and is skipped.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t at = 0; at < kKeyedNames[i].size(); ++at) {
      std::string near(kKeyedNames[i]);
      // The names hold lower-case letters only, so a 'Z' cannot turn one key into another. For
      // "abcd" and place 1 the result is "aZcd".
      near[at] = 'Z';
      // The near miss comes first with the value 5. If it were wrongly matched to the same field,
      // the real key would fail as a duplicate; if it were matched to another field, the
      // comparison with want would fail.
      const std::string text = "{\"" + near + "\":5,\"" + std::string(kKeyedNames[i]) + "\":6}";
      SCOPED_TRACE(text);
      auto read = decode<Keyed>(text);
      ASSERT_TRUE(read) << read.error().text();
      Keyed want;
      want.*kKeyedMembers[i] = 6;
      EXPECT_TRUE(*read == want);
    }
  }

  // A repeated key is refused where it stands, whether it comes in order or not.
  const std::pair<std::string, std::string> repeated[] = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"ab\":2,\"a\":3}", "duplicate field `a` at line 1 column 17"},
      {"{\"abcdefghi\":1,\"abcdefgh\":2,\"abcdefghi\":3}",
       "duplicate field `abcdefghi` at line 1 column 39"},
  };
  // The column is that of the closing quote of the repeated key. In {"a":1,"a":2} the first member
  // ends at column 6, the comma is at 7, and the second "a" takes columns 8 to 10.
  for (const auto& [text, error] : repeated) {
    SCOPED_TRACE(text);
    auto read = decode<Keyed>(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), error);
    expect_one_pass_as_checked_first<Keyed>(text);
  }

  // Without distinct keys, the first field that a key names takes it, in any order.
  auto shadowed = decode<Shadowed>("{\"b\":5}");
  ASSERT_TRUE(shadowed) << shadowed.error().text();
  // Field a comes first and accepts "b" as its alias, so the value lands there and b keeps its
  // default.
  EXPECT_EQ(shadowed->a, 5u);
  EXPECT_EQ(shadowed->b, 0u);
  auto both = decode<Shadowed>("{\"a\":1,\"b\":2}");
  // Here "a" fills field a, and then "b" names the same field again. The error gives the field's
  // own name `a`, although the key in the text is "b".
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "duplicate field `a` at line 1 column 10");
}

TEST(CodecReader, ErrorsNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Lines and columns count from 1, and an error points at the last character of the token
  // concerned. A missing field is found at the closing brace: {"name":"x"} has 12 characters,
  // hence column 12. The number 42 behind two spaces ends at column 4, and a wrong length is
  // reported at the closing bracket.
  const Case cases[] = {
      {"{\"name\":\"x\"}", "missing field `id` at line 1 column 12"},
      {"{\n  \"name\": \"x\",\n  \"name\": \"y\"\n}", "duplicate field `name` at line 3 column 8"},
      {"{\n\"name\":\n  42}", "invalid type: integer `42`, expected a string at line 3 column 4"},
      {"[\n" + kId + "\n]",
       "invalid length 1, expected struct Sample with 10 elements at line 3 column 1"},
      {kMinimal + "\n x", "trailing characters at line 2 column 2"},
      {"{\"id\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode<Sample>(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(CodecReader, RequiredInArrayAndObjectOnly) {
  auto pair = decode<Pair>("{\"a\":1}");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->b.has_value());
  // An absent b reads as empty but is written out as null, so the text that comes back is longer
  // than the one that was read.
  EXPECT_EQ(encode(*pair), "{\"a\":1,\"b\":null}");
  auto short_pair = decode<Pair>("[1]");
  ASSERT_FALSE(short_pair);
  EXPECT_EQ(short_pair.error().detail, "1, expected struct Pair with 2 elements");
  auto full_pair = decode<Pair>("[1,null]");
  ASSERT_TRUE(full_pair);
  // A null satisfies the element count and still reads as an empty optional.
  EXPECT_FALSE(full_pair->b.has_value());

  EXPECT_TRUE(decode<ObjectOnly>("{\"a\":1}"));
  auto arr = decode<ObjectOnly>("[1]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().detail, "sequence, expected struct ObjectOnly");
}

// Any error counts as false, whether the number is too large or of the wrong type; the cases in
// the Rules test tell those apart.
template <class I>
bool reads(const std::string& text) {
  return decode<I>(text).has_value();
}

TEST(CodecReader, ExactIntegerWidths) {
  struct Case {
    const char* text;
    bool u8, u16, u32, u64, i64;
  };
  // The rows stand at the edges of each width: 255 and 256, 65535 and 65536, and so on. 2^63 fits
  // u64 but not i64, and 2^64 fits neither. "-0" and "1e2" are refused at every width, because
  // they count as floating point even though their value is a whole number.
  const Case cases[] = {
      {"0", true, true, true, true, true},
      {"255", true, true, true, true, true},
      {"256", false, true, true, true, true},
      {"65535", false, true, true, true, true},
      {"65536", false, false, true, true, true},
      {"4294967295", false, false, true, true, true},
      {"4294967296", false, false, false, true, true},
      {"9223372036854775807", false, false, false, true, true},
      {"9223372036854775808", false, false, false, true, false},
      {"18446744073709551615", false, false, false, true, false},
      {"18446744073709551616", false, false, false, false, false},
      {"-1", false, false, false, false, true},
      {"-0", false, false, false, false, false},
      {"-9223372036854775808", false, false, false, false, true},
      {"-9223372036854775809", false, false, false, false, false},
      {"1.5", false, false, false, false, false},
      {"1e2", false, false, false, false, false},
      {"\"1\"", false, false, false, false, false},
      {"true", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reads<std::uint8_t>(c.text), c.u8);
    EXPECT_EQ(reads<std::uint16_t>(c.text), c.u16);
    EXPECT_EQ(reads<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(reads<std::uint64_t>(c.text), c.u64);
    EXPECT_EQ(reads<std::int64_t>(c.text), c.i64);
  }
  // Both limits have to come back exactly. A path through double would fail here, since a double
  // has 53 bits of precision and would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551615").value(), 18446744073709551615u);
  EXPECT_EQ(decode<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
}

// The reader takes exactly the texts that nlohmann-json's strict parser takes, and describes a
// refused one in its words.
TEST(CodecReader, SyntaxAsNlohmannSeesIt) {
  // Many cases differ from a neighbour by one detail. 1e308 fits a double while 1e309 overflows
  // and is refused, and 1e-400 merely underflows. The text with a zero byte is given its length of
  // 5, because a plain literal would end at that byte.
  const std::string cases[] = {
      "0",
      "-0",
      "-",
      "01",
      "-01",
      "1.",
      "1.5",
      ".5",
      "1e5",
      "1E+5",
      "1e-5",
      "1e",
      "1e+",
      "+1",
      "1.5e3.2",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      std::string(400, '9'),
      "0." + std::string(400, '0') + "1",
      "true",
      "tru",
      "truex",
      "null",
      "nul",
      "false ",
      "t",
      "n",
      "f",
      "fals",
      "falsy",
      "trUe",
      "nulL",
      "[tru]",
      "[true,nul]",
      "{\"a\":fals}",
      "[false,true,null]",
      "[]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,2]",
      "{}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\" :1 }",
      "{1:2}",
      "{\"a\":1\"b\":2}",
      "[\"a\"\"b\"]",
      "\"\\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\u12\"",
      "\"\\uZZZZ\"",
      "\"\\x\"",
      "\"\\/\"",
      "\"\t\"",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"abc",
      "\"",
      "",
      " ",
      " \t\r\n[ ] \n",
      "[]\f",
      "[] x",
      "{}{}",
      "[1]]",
      "[[1]",
      "\xc3\xa9",
      std::string("[1,\0]", 5),
      "[-]",
      "[1e]",
      "[0x10]",
      "[Infinity]",
      "[NaN]",
      "/* c */ []",
      "[] // c",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto ours = Reader::parse(text);
    // accept reports a verdict without throwing, so it can serve as the reference for each text.
    EXPECT_EQ(ours.has_value(), nlohmann::json::accept(text));
    if (ours) {
      // A parsed reader still stands before its value, so the value has to be skipped before
      // finish can succeed.
      ours->skip_value();
      EXPECT_TRUE(ours->finish());
    } else {
      // None of these texts nests deeply enough to reach the depth limit, so a refusal can be of
      // these two kinds only.
      EXPECT_TRUE(ours.error().kind == JsonErrorKind::Syntax ||
                  ours.error().kind == JsonErrorKind::TrailingCharacters)
          << ours.error().text();
    }
    // Checked as it is read, the text is taken or refused in the same words.
    auto one_pass = decode<int, SkipAny>(text);
    EXPECT_EQ(one_pass.has_value(), ours.has_value());
    // The expectation above does not stop the test, so both sides are checked again before error()
    // is called on them.
    if (!one_pass && !ours) {
      EXPECT_EQ(one_pass.error(), ours.error());
    }
    // Here most texts also break the rules of a Sample. Both ways of reading have to agree on
    // which of the two faults gets reported.
    expect_one_pass_as_checked_first<Sample>(text);
  }
}

// Whatever a string holds, at whatever place of a 16-byte block: the reader takes what
// nlohmann-json takes, and refuses it in the same words whether it checks first or as it reads.
TEST(CodecReader, StringsCheckedAtEveryPlaceOfABlock) {
  // Valid pieces stand next to their broken forms, such as a whole surrogate pair and each half
  // alone, or a full four-byte character and one cut after three bytes.
  const std::string pieces[] = {
      "\x01",
      "\x1f",
      "\t",
      "\x7f",
      "\xc3\xa9",
      "\xc3",
      "\xff",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf0\x9f\x98\x80",
      "\xf0\x9f\x98",
      "\\u0041",
      "\\ud83d\\ude00",
      "\\ud83d",
      "\\ude00",
      "\\x",
      "\\",
      "\\u12",
      "\\\"",
      "\"",
      "\\/",
      "\\n",
      "\\u00e9\\u20AC",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      const std::string body = std::string(pad, 'a') + piece;
      // Each piece is tried in a closed string, in a string that the text ends within, and in a
      // key. Some pieces change the structure around them: a lone backslash escapes the closing
      // quote, so the "closed" string runs on to the end of the text, and a bare quote closes the
      // string early.
      for (const std::string& text : {"[\"" + body + "\"]", "[\"" + body, "{\"" + body + "\":1}"}) {
        SCOPED_TRACE(text);
        const auto checked = Reader::parse(text);
        EXPECT_EQ(checked.has_value(), nlohmann::json::accept(text));
        const auto one_pass = decode<int, SkipAny>(text);
        ASSERT_EQ(one_pass.has_value(), checked.has_value());
        if (!checked) {
          EXPECT_EQ(one_pass.error(), checked.error());
        }
        // SkipAny passes over the strings, while this reads them into values, so the decoding is
        // compared as well. The texts that start with an object also test a type error against a
        // possible syntax error.
        expect_one_pass_as_checked_first<std::vector<std::string>>(text);
      }
    }
  }
}

// Both scans agree with the byte loop from every start of text; `what` names the case.
void expect_scans_agree(std::string_view text, const std::string& what) {
  using detail::Stops;
  // The start at text.size() is included: nothing is left to scan there, and both versions still
  // have to give the same answer.
  for (std::size_t from = 0; from <= text.size(); ++from) {
    // A failed assertion returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(detail::next_stop<Stops::QuoteOrEscape>(text, from),
              detail::next_stop_bytewise<Stops::QuoteOrEscape>(text, from))
        << what << " from " << from;
    ASSERT_EQ(detail::next_stop<Stops::AnySpecial>(text, from),
              detail::next_stop_bytewise<Stops::AnySpecial>(text, from))
        << what << " from " << from;
  }
}

// The string scanner gives the answer of a plain loop over the bytes at every place of a block
// and from every start, in buffers exactly as long as the text, so that a read past the end
// fails under the address sanitizer.
TEST(CodecStringScan, BlocksFindWhatBytesFind) {
  using detail::Stops;
  // Several values sit on either side of a border, such as 0x1f and 0x20, or 0x7f and 0x80. Which
  // of them stops a scan is not written down here; the loop over single bytes decides that.
  const unsigned char stops[] = {'"', '\\', 0x00, 0x1f, 0x20, 0x7f, 0x80, 0xc3, 0xff};
  // Sizes from 0 to 50 cover the empty text, texts shorter than a block of 16, and up to three
  // blocks with two bytes left over.
  for (std::size_t size = 0; size <= 50; ++size) {
    const auto buffer = std::make_unique<char[]>(size);
    // The view looks at the buffer itself, so refilling the buffer in the loops below changes the
    // text without making a new view.
    const std::string_view text(buffer.get(), size);
    for (std::size_t place = 0; place <= size; ++place) {  // at size: no stop at all
      for (const unsigned char stop : stops) {
        for (const bool quote_last : {false, true}) {
          std::fill_n(buffer.get(), size, 'x');
          // The quote is set before the tested byte. When place is the last byte, the tested byte
          // then replaces the quote and is what the scan meets.
          if (quote_last && size > 0) buffer[size - 1] = '"';
          if (place < size) buffer[place] = static_cast<char>(stop);
          ASSERT_NO_FATAL_FAILURE(expect_scans_agree(
              text, "size " + std::to_string(size) + " byte " + std::to_string(int{stop}) + " at " +
                        std::to_string(place)));
        }
      }
    }
  }
  const std::string_view text = "0123456789abcdef\x7f\x7f\x80";
  // The sixteen plain characters fill one block, and the two 0x7f bytes at 16 and 17 do not stop
  // this scan, so the first stop is the 0x80 at 18. The scan for a quote or an escape passes over
  // that byte too and returns the length of the text, which means that nothing was found.
  EXPECT_EQ(detail::next_stop<Stops::AnySpecial>(text, 0), 18u);
  EXPECT_EQ(detail::next_stop<Stops::QuoteOrEscape>(text, 0), text.size());
}

// The same in texts of several blocks, with a second stop further on that must not be found
// first, from every start.
TEST(CodecStringScan, LongTextsFindWhatBytesFind) {
  using detail::Stops;
  const unsigned char stops[] = {'"', '\\', 0x00, 0x80, 0xff};
  // Most sizes lie just below, at and just above a multiple of 16, such as 79, 80 and 81, where
  // whole blocks give way to a remainder.
  const std::size_t sizes[] = {63, 64,  65,  79,  80,  81,  95,  96,
                               97, 143, 144, 145, 159, 160, 161, 200};
  for (const std::size_t size : sizes) {
    const auto buffer = std::make_unique<char[]>(size);
    const std::string_view text(buffer.get(), size);
    for (std::size_t place = 0; place <= size; ++place) {
      for (const unsigned char stop : stops) {
        std::fill_n(buffer.get(), size, 'x');
        if (place < size) buffer[place] = static_cast<char>(stop);
        // The second stop is more than four blocks of 16 further on. With size 200 and a quote at
        // 10 there is another at 80: a scan from 0 has to return 10, and one from 11 has to return
        // 80. Texts of 70 bytes or fewer do not get one.
        if (place + 70 < size) buffer[place + 70] = '"';
        ASSERT_NO_FATAL_FAILURE(expect_scans_agree(text, "size " + std::to_string(size) + " byte " +
                                                             std::to_string(int{stop}) + " at " +
                                                             std::to_string(place)));
      }
    }
  }
}

// Escapes and numbers come out decoded, whichever way they are read.
TEST(CodecReader, DecodesEscapesAndNumbers) {
  EXPECT_EQ(decode<std::string>(R"("a\"b\\c\/d\b\f\n\r\te")").value(), "a\"b\\c/d\b\f\n\r\te");
  // The expected length of 10 is 2 bytes for U+00E9, 3 for U+20AC, 4 for the surrogate pair and 1
  // for the zero byte. It has to be given, or the literal would end before that zero.
  EXPECT_EQ(decode<std::string>(R"("\u00e9\u20AC\ud83d\ude00\u0000")").value(),
            std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0", 10));
  // From here the reader is driven by hand, in the order that codecs have to follow: begin a
  // container, ask for the next key or element, then read or skip exactly one value before asking
  // again.
  auto reader = Reader::parse(R"({"k\u0065y":"v\u0061lue","key2":[-5,7,1.5]})");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->begin_object(""));
  std::string_view key;
  ASSERT_TRUE(reader->next_key(key));
  EXPECT_EQ(key, "key");
  std::string_view value;
  ASSERT_TRUE(reader->read_string_view(value, "a string"));
  EXPECT_EQ(value, "value");
  ASSERT_TRUE(reader->next_key(key));
  EXPECT_EQ(key, "key2");
  ASSERT_TRUE(reader->begin_array(""));
  std::int8_t small = 0;
  ASSERT_TRUE(reader->next_element());
  ASSERT_TRUE(reader->read_integer(small));
  EXPECT_EQ(small, -5);
  std::uint64_t big = 0;
  ASSERT_TRUE(reader->next_element());
  ASSERT_TRUE(reader->read_integer(big));
  EXPECT_EQ(big, 7u);
  ASSERT_TRUE(reader->next_element());
  // The expected width in the message comes from the type of the variable passed in, here u64.
  EXPECT_EQ(reader->read_integer(big).error().detail, "floating point `1.5`, expected u64");
  // The refused 1.5 has not been taken by the failed read, so it has to be skipped before the
  // reader can move on.
  reader->skip_value();
  // The answer false also steps out of the array, so the next call continues with the keys of the
  // object around it. In the same way the false from next_key closes the object, and finish can
  // succeed.
  EXPECT_FALSE(reader->next_element());
  EXPECT_FALSE(reader->next_key(key));
  EXPECT_TRUE(reader->finish());
  // The views stay valid while the reader lives.
  EXPECT_EQ(value, "value");
}

TEST(CodecReader, NestingIsBounded) {
  // A depth of 3 gives "[[[]]]", so the number of open brackets is exactly the depth under test.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit itself is still allowed, and one level more is refused.
  EXPECT_TRUE(Reader::parse(nested(kDefaultMaxDepth)));
  auto deep = Reader::parse(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonErrorKind::DepthLimit);
  // Far deeper than any stack: refused at the limit, not crashed on.
  std::string objects;
  // None of these texts ever closes its brackets, so they are faulty in syntax too. DepthLimit is
  // expected because the limit is reached long before the end of the text.
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  for (const std::string& huge :
       {std::string(1'000'000, '['), objects, "{\"a\":" + std::string(500'000, '[')}) {
    auto r = Reader::parse(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JsonErrorKind::DepthLimit);
  }
  // The outer array uses up the single level allowed, so the inner bracket is refused.
  auto tight = Reader::parse("[[1]]", ParseOptions{.max_depth = 1});
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().kind, JsonErrorKind::DepthLimit);
  // An unknown key's value is skipped however deep it goes within the limit.
  auto skipped = decode<Sample>("{\"deep\":" + nested(100) + "," + kMinimal.substr(1));
  // The 100 arrays stand inside the record's own object, which makes 101 levels, so the default
  // limit may not drop below that without breaking this case. substr(1) drops the opening brace of
  // kMinimal because the text already has one.
  ASSERT_TRUE(skipped) << skipped.error().text();
}

// Keys and ids written compactly are read in one step; anything else falls back to the reading
// of each element, with the same result either way, whether the array is checked as it is read,
// was checked before, or is partly checked when the reader comes back to it.
TEST(CodecReader, CompactByteArrays) {
  using Three = std::array<std::uint8_t, 3>;
  struct Case {
    std::string text;
    std::optional<Three> value;  // or the error's text; none for a syntax fault
    std::string error = {};
  };
  // Errors name the last character of the offending number: in [1,2,256] the 256 takes columns 6
  // to 8. A wrong length is reported at the closing bracket, after all the elements have been
  // counted, hence length 4 at column 9 for [1,2,3,4]. Cases with neither a value nor an error
  // text are syntax faults.
  const Case cases[] = {
      {"[1,20,255]", Three{1, 20, 255}},
      {"[0,0,0]", Three{0, 0, 0}},
      {" [ 1 , 2,3 ] ", Three{1, 2, 3}},
      {"[1,2,3]\n", Three{1, 2, 3}},
      {"[1,2,256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"[1,2,1000]", {}, "invalid value: integer `1000`, expected u8 at line 1 column 9"},
      {"[1,-2,3]", {}, "invalid value: integer `-2`, expected u8 at line 1 column 5"},
      {"[1,2.0,3]", {}, "invalid type: floating point `2.0`, expected u8 at line 1 column 6"},
      {"[1,2]", {}, "invalid length 2, expected an array of length 3 at line 1 column 5"},
      {"[1,2,3,4]", {}, "invalid length 4, expected an array of length 3 at line 1 column 9"},
      {"[1,\"2\",3]", {}, "invalid type: string, expected u8 at line 1 column 6"},
      {"[01,2,3]", {}},
      {"[1,2,3,]", {}},
      {"[1,2,3", {}},
      {"[1,2,3]]", {}},
      {"[1,2,3] x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_one_pass_as_checked_first<Three>(c.text);
    const auto got = decode<Three>(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      const auto nlohmann_refuses = !nlohmann::json::accept(c.text);
      // Without an expected text, the other parser has to refuse the case too, which confirms that
      // the fault lies in the JSON and not in the length or range of the array.
      if (c.error.empty()) {
        EXPECT_TRUE(nlohmann_refuses) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
  // Come back to an array whose first element the check has passed already.
  Three three{};
  // The function passed in reads the outer array by hand and Json<Three> reads the inner one.
  // read_whole adds the check of the whole text around it, as decode does.
  const auto partly = Reader::read_whole("[[7,8,9],1]", {}, [&](Reader& r) -> Status {
    if (auto st = r.begin_array(""); !st) return st;
    // This and the similar returns below make up an error for a step that should not happen, so
    // that the test fails at the assertion on partly.
    if (!r.next_element()) return std::unexpected(r.error_at_next(JsonErrorKind::Syntax, ""));
    // Taken before the inner array is opened, so that after the restore a codec can read that
    // array from its start.
    const Reader::Checkpoint at_array = r.checkpoint();
    if (auto st = r.begin_array(""); !st) return st;
    std::uint8_t first = 0;
    if (!r.next_element()) return std::unexpected(r.error_at_next(JsonErrorKind::Syntax, ""));
    if (auto st = r.read_integer(first); !st) return st;
    // At this point 7 has been checked and read, while 8 and 9 have not been checked. The array
    // read must cope with both parts and still give all three values.
    r.restore(at_array);
    if (auto st = Json<Three>::read(r, three); !st) return st;
    std::uint8_t one = 0;
    if (!r.next_element()) return std::unexpected(r.error_at_next(JsonErrorKind::Syntax, ""));
    if (auto st = r.read_integer(one); !st) return st;
    // This has to be asked even though no element is left, because the answer false is what closes
    // the outer array.
    if (r.next_element()) return std::unexpected(r.error_at_next(JsonErrorKind::Syntax, ""));
    return {};
  });
  ASSERT_TRUE(partly) << partly.error().text();
  EXPECT_EQ(three, (Three{7, 8, 9}));
}

// ----- Extension points ----------------------------------------------------------------------

// A custom value type: an id written as hex text rather than as numbers.
struct HexId {
  Id16 id;
  friend bool operator==(const HexId&, const HexId&) = default;
};

// A field-level codec: upper-case text stored in lower case.
struct LowerCase {
  // The codec is not symmetric: text is lowered when written and raised when read, so only text
  // without lower-case letters survives a round trip. "aBc" is written as "abc" and comes back as
  // "ABC".
  static void write(Writer& w, const std::string& s) {
    std::string lower = s;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can have for bytes from 0x80 up.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    w.string(lower);
  }
  static Status read(Reader& r, std::string& out) {
    if (auto st = r.read_string(out); !st) return st;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {};
  }
};

// An externally tagged variant with data: "Empty" or {"Circle": radius}.
struct Shape {
  enum class Kind : std::uint8_t { Empty, Circle } kind = Kind::Empty;
  // Has a meaning for Circle only, but the comparison looks at it for Empty as well. An Empty
  // shape therefore has to keep 0 here to equal another one.
  std::uint32_t radius = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

}  // namespace
}  // namespace zelk::codec

// Both specializations sit outside the unnamed namespace and name their template in full. They
// have to come before the first use that would instantiate Json for these types, such as the
// encoding of Custom below.
template <>
struct zelk::codec::Json<zelk::codec::HexId> {
  static void write(Writer& w, const HexId& v) { w.string(hex_encode_16(v.id)); }
  static Status read(Reader& r, HexId& out) {
    std::string_view text;
    if (auto st = r.read_string_view(text, "32 hex digits"); !st) return st;
    auto id = hex_decode_16(text);
    // The text has been taken by now, so the error is placed at the last token read and not at the
    // next one. Wrong digits count as a bad value, while a value that is not a string has failed
    // above.
    if (!id)
      return std::unexpected(
          r.error_at_last(JsonErrorKind::InvalidValue, "expected 32 hex digits"));
    out.id = *id;
    return {};
  }
};

template <>
struct zelk::codec::Json<zelk::codec::Shape> {
  // These names appear, in this order, in the error for an unknown variant. The comparisons in
  // read use their own literals, so a new variant has to be added in both places.
  static constexpr std::string_view kNames[] = {"Empty", "Circle"};
  static void write(Writer& w, const Shape& s) {
    if (s.kind == Shape::Kind::Empty) return w.string("Empty");
    w.begin_object();
    w.key("Circle");
    w.integer(s.radius);
    w.end_object();
  }
  static Status read(Reader& r, Shape& out) {
    Tagged tag;
    // Accepts a bare string or an object and puts the variant's name into tag. has_data tells the
    // two apart: it is false for "Empty" and true for {"Empty":null}, where a value still waits to
    // be read.
    if (auto st = begin_tagged(r, tag, "enum Shape"); !st) return st;
    if (tag.name == "Empty") {
      // Resets radius along with the kind, so a value left over from an earlier use of out cannot
      // make two Empty shapes differ.
      out = {};
      if (tag.has_data) {
        if (auto st = r.read_null("unit"); !st) return st;
      }
    } else if (tag.name == "Circle") {
      // A bare "Circle" carries no radius. Without this test the read below would take whatever
      // follows the name in the text.
      if (!tag.has_data) {
        return std::unexpected(
            r.error_at_last(JsonErrorKind::InvalidType, "unit variant, expected newtype variant"));
      }
      out.kind = Shape::Kind::Circle;
      // The kind is already set when this fails, so after an error out may be half changed and
      // should not be used.
      if (auto st = r.read_integer(out.radius); !st) return st;
    } else {
      return std::unexpected(unknown_variant(r, kNames));
    }
    // Has to follow the reading of the data, since this is where an object with a second key is
    // refused: {"Circle":1,"Empty":null} gives length 2 against a single key.
    return end_tagged(r, tag);
  }
};

namespace zelk::codec {
namespace {

struct Custom {
  HexId ref;
  std::string code;
  std::vector<Shape> shapes;
  friend bool operator==(const Custom&, const Custom&) = default;
};
constexpr auto json_record(Tag<Custom>) {
  // via replaces the codec for one field and not for its type: other strings keep their case, and
  // other lists of Shape have no limit.
  return record<Custom>("Custom", required("ref", &Custom::ref),
                        required("code", &Custom::code).via<LowerCase>(),
                        defaulted("shapes", &Custom::shapes).via<AtMost<2>>());
}

TEST(CodecExtension, CustomTypesFieldCodecsAndBoundedLists) {
  Custom c;
  // The last of 16 bytes becomes the last two of the 32 hex digits, which is why the text ends in
  // "ab" after thirty zeros.
  c.ref.id.bytes[15] = 0xab;
  c.code = "ABC";
  c.shapes = {Shape{}, Shape{Shape::Kind::Circle, 5}};
  const std::string text = encode(c);
  EXPECT_EQ(text,
            "{\"ref\":\"000000000000000000000000000000ab\",\"code\":\"abc\","
            "\"shapes\":[\"Empty\",{\"Circle\":5}]}");
  auto back = decode<Custom>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  struct Case {
    std::string shapes;
    std::optional<std::string> error;
  };
  // The list starts at column 63 of the text built below, which fixes the expected columns.
  // "Circle" with its quotes takes columns 64 to 71, so the error at 71 points at its closing
  // quote. Changing the text in front of the list shifts all of these numbers.
  const Case cases[] = {
      {"[{\"Empty\":null},{\"Circle\":1}]", {}},
      {"[\"Circle\"]", "invalid type: unit variant, expected newtype variant at line 1 column 71"},
      {"[{\"Circle\":-1}]", "invalid value: integer `-1`, expected u32 at line 1 column 75"},
      {"[\"Square\"]", "unknown variant, expected one of `Empty`, `Circle` at line 1 column 71"},
      {"[{\"Circle\":1,\"Empty\":null}]",
       "invalid length 2, expected a map with a single key at line 1 column 88"},
      {"[\"Empty\",\"Empty\",\"Empty\"]",
       "invalid length 3, expected a sequence of at most 2 elements at line 1 column 87"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.shapes);
    auto got = decode<Custom>(
        "{\"ref\":\"000000000000000000000000000000ab\",\"code\":\"x\",\"shapes\":" + k.shapes +
        "}");
    if (!k.error) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), *k.error);
    }
  }
  // Here shapes is left out, which is allowed, so the bad hex text is the one fault in the record.
  auto bad_hex = decode<Custom>("{\"ref\":\"zz\",\"code\":\"x\"}");
  ASSERT_FALSE(bad_hex);
  EXPECT_EQ(bad_hex.error().kind, JsonErrorKind::InvalidValue);
}

// An internally tagged variant whose "type" key may stand anywhere: look ahead for the tag, then
// read the object as the variant's record, which skips the "type" key as unknown.
struct Circle {
  std::uint32_t radius = 0;
};
constexpr auto json_record(Tag<Circle>) {
  // object_only keeps this record from being read out of an array such as [3], which has no place
  // for a "type" key.
  return record<Circle>("Circle", required("radius", &Circle::radius)).object_only();
}

TEST(CodecExtension, TagAtAnyPosition) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
    bool fails;
  };
  // An empty type together with fails set to false means that no tag was found, which is not an
  // error, and a text that is not an object counts as that too. A tag that is not a string, or one
  // that occurs twice, is an error.
  const Case cases[] = {
      {"{\"type\":\"circle\",\"radius\":3}", "circle", false},
      {"{\"radius\":3,\"type\":\"circle\"}", "circle", false},
      {"{\"radius\":3}", std::nullopt, false},
      {"[3]", std::nullopt, false},
      {"{\"type\":1,\"radius\":3}", std::nullopt, true},
      {"{\"type\":\"a\",\"radius\":3,\"type\":\"b\"}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = Reader::parse(c.text);
    ASSERT_TRUE(reader);
    auto type = find_string_member(*reader, "type");
    // Two levels are involved: the result may be an error, and a success may still hold no type.
    // The outer level is settled first, and the next lines handle the inner one.
    ASSERT_EQ(!type.has_value(), c.fails);
    if (c.fails) continue;
    EXPECT_EQ(*type, c.type);
    // The look-ahead left the reader where it was.
    if (reader->peek() == Token::BeginObject) {
      Circle circle;
      // Reads the object from its beginning, which works only because the look-ahead has put the
      // reader back. The description of the record is passed in directly.
      ASSERT_TRUE(read_record(*reader, circle, json_record(Tag<Circle>{})));
      EXPECT_EQ(circle.radius, 3u);
      EXPECT_TRUE(reader->finish());
    }
  }
  // A tag written first, then the variant's fields.
  Writer w;
  w.begin_object();
  w.key("type");
  w.string("circle");
  // Adds the fields to the object that is already open, without braces of its own, so the caller
  // can put the tag in front and has to close the object afterwards.
  write_record_fields(w, Circle{7}, json_record(Tag<Circle>{}));
  w.end_object();
  EXPECT_EQ(w.take(), "{\"type\":\"circle\",\"radius\":7}");
}

TEST(CodecExtension, MapsThroughTheReader) {
  // Objects with free keys: the shape the one-time key maps of a pickle take.
  auto reader = Reader::parse("{\"9\":[1],\"10\":[2,3]}");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->begin_object("a map"));
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  std::string_view key;
  // The loop ends when next_key returns false, which also closes the object, so finish can follow
  // directly.
  while (reader->next_key(key)) {
    std::vector<std::uint8_t> value;
    ASSERT_TRUE(Json<std::vector<std::uint8_t>>::read(*reader, value));
    // The key is copied into a string because the view is overwritten by the next call in the loop
    // condition. Entries keep the order of the text, so "9" comes before "10".
    entries.emplace_back(std::string(key), value);
  }
  EXPECT_TRUE(reader->finish());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, "10");
  EXPECT_EQ(entries[1].second, (std::vector<std::uint8_t>{2, 3}));

  Writer w;
  w.begin_object();
  w.key("9");
  // The text goes into the output as it stands, so the caller has to supply exactly one complete
  // JSON value. The writer counts it as the value of the key, and the comma before "10" follows as
  // usual.
  w.raw_value("[1]");
  w.key("10");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(), "{\"9\":[1],\"10\":[]}");
}

// A record read in one pass is refused for a fault after the last field it reads, in a value
// it skips or after a fault of its own, exactly as when the whole text is checked first.
TEST(CodecReader, OnePassChecksTheWholeText) {
  // Without the closing brace, each case can add a further member and decide for itself how the
  // text ends.
  const std::string head = kMinimal.substr(0, kMinimal.size() - 1);
  struct Case {
    std::string text;
    std::optional<JsonErrorKind> fails;
  };
  using K = JsonErrorKind;
  // A fault in the text wins over a fault in the record, wherever the two stand.
  // {"name":5,"later":tru} is a syntax error although the wrong type comes first, and the same
  // record with a valid later member gives InvalidType. Likewise the missing id in {"name":"x"} ]
  // gives way to the trailing bracket.
  const Case cases[] = {
      {kMinimal, {}},
      {head + ",\"later\":[1,{\"a\":[true,null,-0.5e-3]}]} \n", {}},
      {head + ",\"later\":[1,]}", K::Syntax},
      {head + ",\"later\":\"\xff\"}", K::Syntax},
      {head + ",\"later\":\"\\ud83d\"}", K::Syntax},
      {head + ",\"later\":1e999}", K::Syntax},
      {head + ",\"later\":01}", K::Syntax},
      {head + ",\"later\" 1}", K::Syntax},
      {head + ",\"later\":1,}", K::Syntax},
      {head + ",\"later\":" + std::string(200, '[') + std::string(200, ']') + "}", K::DepthLimit},
      {head, K::Syntax},
      {head + "}}", K::TrailingCharacters},
      {head + "} x", K::TrailingCharacters},
      {head + "}\n\n  {}", K::TrailingCharacters},
      {"{\"name\":5,\"later\":tru}", K::Syntax},
      {"{\"name\":\"x\",\"name\":\"y\",\"later\":[}", K::Syntax},
      {"{\"name\":\"x\"} ]", K::TrailingCharacters},
      {"{\"id\":" + numbers(17) + ",\"name\":\"x\"", K::Syntax},
      {"[" + kId + ",\"x\",3,true,-4,[],\"n\",null,\"Dark\",9,0,[1 2]]", K::Syntax},
      {"{\"name\":5,\n\"later\":true}", K::InvalidType},
      {"{\"name\":\"x\"}\n", K::MissingField},
      {"[" + kId + ",\"x\",3,true,-4,[],\"n\",null,\"Dark\",9,0,[1,2]]", K::InvalidLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_one_pass_as_checked_first<Sample>(c.text);
    const auto got = decode<Sample>(c.text);
    EXPECT_EQ(got.has_value(), !c.fails);
    // Both conditions are needed because the expectation above lets the test go on after a
    // mismatch.
    if (!got && c.fails) {
      EXPECT_EQ(got.error().kind, *c.fails) << got.error().text();
    }
  }

  // A look-ahead runs ahead of the reading and comes back: a fault it passed still refuses the
  // text, and what it passed is not checked twice.
  const auto circle = [](std::string_view text) {
    Circle out;
    // This way of reading a tagged record is the one that other codecs would use: look for the tag
    // first, then read the same object again as a record.
    return Reader::read_whole(text, {}, [&](Reader& r) -> Status {
      auto type = find_string_member(r, "type");
      if (!type) return std::unexpected(type.error());
      return read_record(r, out, json_record(Tag<Circle>{}));
    });
  };
  EXPECT_TRUE(circle("{\"radius\":3,\"type\":\"circle\"}"));
  // The look-ahead and the reading that follows both see a good type and radius, so the refusal
  // has to come from the check of the rest of the object.
  EXPECT_EQ(circle("{\"radius\":3,\"type\":\"circle\",\"x\":[1 2]}").error().kind, K::Syntax);
  EXPECT_EQ(circle("{\"radius\":3,\"type\":\"circle\"} x").error().kind, K::TrailingCharacters);
  // The radius is refused first, but the raw control byte further on turns the result into a
  // syntax error. The next line has the same radius without that byte and keeps InvalidValue.
  EXPECT_EQ(circle("{\"type\":\"circle\",\"radius\":-3,\"x\":\"\x01\"}").error().kind, K::Syntax);
  EXPECT_EQ(circle("{\"type\":\"circle\",\"radius\":-3}").error().kind, K::InvalidValue);

  // A codec that leaves the value unread is told so, after the check.
  const auto unread = Reader::read_whole("[1]", {}, [](Reader&) -> Status { return {}; });
  ASSERT_FALSE(unread);
  // The error has to equal the one that finish gives on a reader whose value was never taken, so
  // both ways of reading report it alike.
  EXPECT_EQ(unread.error(), Reader::parse("[1]")->finish().error());
  const auto unread_bad = Reader::read_whole("[1", {}, [](Reader&) -> Status { return {}; });
  ASSERT_FALSE(unread_bad);
  // Here the text is broken as well, and its syntax error takes the place of the complaint about
  // the unread value.
  EXPECT_EQ(unread_bad.error(), Reader::parse("[1").error());
}

TEST(JsonError, TextsOfEveryKind) {
  struct Case {
    JsonErrorKind kind;
    std::string detail;
    std::string_view text;
  };
  // The detail is joined differently for each kind: after a colon for a wrong type or value, after
  // a comma for an unknown variant, and after a space for a length or a field name. With an empty
  // detail the position follows directly.
  const Case cases[] = {
      {JsonErrorKind::Syntax, "", "syntax error at line 1 column 2"},
      {JsonErrorKind::TrailingCharacters, "", "trailing characters at line 1 column 2"},
      {JsonErrorKind::DepthLimit, "", "recursion limit exceeded at line 1 column 2"},
      {JsonErrorKind::InputTooLarge, "", "input too large at line 1 column 2"},
      {JsonErrorKind::InvalidType, "string, expected u32",
       "invalid type: string, expected u32 at line 1 column 2"},
      {JsonErrorKind::InvalidValue, "integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 2"},
      {JsonErrorKind::InvalidLength, "3, expected an array of length 2",
       "invalid length 3, expected an array of length 2 at line 1 column 2"},
      {JsonErrorKind::UnknownVariant, "expected one of `A`",
       "unknown variant, expected one of `A` at line 1 column 2"},
      {JsonErrorKind::MissingField, "`id`", "missing field `id` at line 1 column 2"},
      {JsonErrorKind::DuplicateField, "`id`", "duplicate field `id` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The outer parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ((JsonError{c.kind, c.detail, 1, 2}).text(), c.text);
    // The text for a kind alone has to be the start of the full message, so a change of wording
    // has to be made for both.
    EXPECT_TRUE(c.text.starts_with(json_error_kind_text(c.kind)));
  }
}

}  // namespace
}  // namespace zelk::codec
