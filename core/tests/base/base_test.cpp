/*
 * Known-answer and edge-case tests for the base helpers: hex, BLAKE2b, channel ids, Base64, UTF-8,
 * SecretText, the clock and random ids. Codec tests mostly walk a table of inputs, passing each
 * through the function under test and comparing the result with a literal or std::nullopt, then
 * often encoding it back. Hash tests compare hex digests, so they also rely on the hex functions
 * tested above them. Each test builds its own data, and none needs another to run first.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/random.h"
#include "base/secret_text.h"
#include "base/utf8.h"

namespace zelk {
namespace {

// Gives the bytes 0, 1, 2 and so on. The cast wraps after 255, so seq(256) holds each byte value
// exactly once.
Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Hex, EncodesLowercaseTwoDigitsPerByte) {
  Id16 id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_encode_16(id), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(id_to_hex(id), hex_encode_16(id));
  EXPECT_EQ(hex_decode_16(hex_encode_16(id)), id);
  // Covers a zero byte, a high digit of zero that must not be dropped (0x0a gives "0a"), and the
  // largest byte.
  const std::uint8_t edge[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(hex_encode(edge), "000aff");
  Key32 k;
  k.bytes.fill(0xab);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(hex_encode_32(k), ab);
  EXPECT_EQ(hex_decode_32(hex_encode_32(k)), k);
}

TEST(Hex, DecodeCases) {
  struct Case {
    const char* text;
    // An empty Bytes and std::nullopt are different results: "" decodes successfully to no bytes,
    // while "0" fails.
    std::optional<Bytes> want;
  };
  // One literal below is split in two because a \x escape takes in as many hex digits as follow;
  // "\xa9b" would be read as a single escape.
  const Case cases[] = {
      {"", Bytes{}},
      {"0A", Bytes{10}},
      {"0a", Bytes{10}},
      {"Ab", Bytes{171}},
      {"aB", Bytes{171}},
      {"0g", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {" 0", std::nullopt},
      {"0 ", std::nullopt},
      {"00 1", std::nullopt},
      {"0x10", std::nullopt},
      // 'a', U+00E9 (two bytes), 'b': a multi-byte character straddling pairs.
      {"a\xc3\xa9"
       "b",
       std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode(c.text), c.want);
    // Both decoders must agree on each row, so a change to the accepted syntax has to be made in
    // both.
    EXPECT_EQ(hex_decode_pairs(c.text), c.want);
  }
}

TEST(Hex, FixedLengthsAreExact) {
  std::string h32 = hex_encode(seq(16));
  std::string h64 = hex_encode(seq(32));
  EXPECT_TRUE(hex_decode_16(h32));
  EXPECT_FALSE(hex_decode_16(""));
  EXPECT_FALSE(hex_decode_16(h32.substr(0, 31)));
  // These 34 digits are valid hex, as the next line shows, so the refusal can come only from the
  // length.
  EXPECT_FALSE(hex_decode_16(h32 + "00"));  // 17 bytes
  EXPECT_EQ(hex_decode(h32 + "00")->size(), 17u);
  // This text and the next are still 32 chars long, so they pass a length check and must be
  // refused for their content.
  EXPECT_FALSE(hex_decode_16(" " + h32.substr(1)));
  EXPECT_FALSE(hex_decode_16(h32.substr(0, 30) + "\xc3\xa9"));
  EXPECT_TRUE(hex_decode_32(h64));
  EXPECT_FALSE(hex_decode_32(h32));
  EXPECT_FALSE(hex_decode_32(h64 + "0"));
  std::string upper = h64;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(hex_decode_32(upper), hex_decode_32(h64));
}

// RFC 7693 appendix A ("abc", 64 bytes); the other digests were computed with the reference
// BLAKE2 code behind Python's hashlib, an implementation independent of libsodium.
TEST(Blake2b, KnownAnswers) {
  auto d64 = blake2b_512({text_bytes("abc")});
  EXPECT_EQ(hex_encode(d64),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The empty message at 16 bytes: a genuine BLAKE2b-128, not a truncated BLAKE2b-512.
  auto d16 = blake2b_128({});
  EXPECT_EQ(hex_encode_16(d16), "cae66941d9efbd404e4d88758ea67670");
  // BLAKE2b mixes the digest length into its starting state, so asking for 16 bytes gives a
  // different hash from the first 16 bytes (32 hex digits) of the long one.
  EXPECT_NE(hex_encode_16(d16), hex_encode(blake2b_512({})).substr(0, 32));
  // Pieces are concatenated without separators.
  EXPECT_EQ(blake2b_128({text_bytes("ab"), text_bytes("c")}), blake2b_128({text_bytes("abc")}));
}

TEST(Blake2b, KeyedThirtyTwo) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_encode(blake2b_256_keyed(key, {})),
            "4e51e7a913fc80137da52880fecca175bf81e117d5c68126dc2774033517ea0d");
  // 256 bytes fill two 128-byte BLAKE2b blocks exactly, so this exercises the block boundary that
  // the empty message above does not reach.
  Bytes msg = seq(256);
  EXPECT_EQ(hex_encode(blake2b_256_keyed(key, {msg})),
            "b42be36ea26392f67d1d3706ffa72b6c61c2ff38e1fabd9a49e154d54b967d83");
}

TEST(ChannelId, StableAndDistinct) {
  Id16 a = random_id16();
  Id16 b = random_id16();
  EXPECT_EQ(channel_id(a), channel_id(a));
  EXPECT_NE(channel_id(a), channel_id(b));
  // Pins the construction: the hash covers the 7 bytes of the label followed by the 16 raw id
  // bytes, not the id's hex text.
  EXPECT_EQ(channel_id(a), blake2b_128({text_bytes("zelk-ch"), a.bytes}));
}

// Both ends of a conversation and the relay's inbox routes depend on these exact bytes; the
// digests were computed with Python's hashlib (BLAKE2b, digest size 16), not with libsodium.
TEST(ChannelId, KnownAnswers) {
  struct Case {
    const char* conversation;
    const char* route;
  };
  constexpr Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "588973a9d9da373fdffc67843fa4b849"},
      {"00000000000000000000000000000000", "9d0a712ca42e9c4e19529815378125f7"},
      {"ffffffffffffffffffffffffffffffff", "2ecceba57e50e2222e7cc9f249a4682e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    // The optional is dereferenced unchecked, so a conversation literal added to the table must be
    // exactly 32 hex digits.
    EXPECT_EQ(id_to_hex(channel_id(*hex_decode_16(c.conversation))), c.route);
  }
}

TEST(Hex, DigitValues) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(hex_digit_value(c), c - '0');
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hex_digit_value(static_cast<char>('a' + i)), 10 + i);
    EXPECT_EQ(hex_digit_value(static_cast<char>('A' + i)), 10 + i);
  }
  // '/' and ':' enclose the digits in ASCII, '@' and 'G' enclose 'A' to 'F', and '`' and 'g'
  // enclose 'a' to 'f', which catches ranges that are off by one. '\xff' is negative where char is
  // signed, so it must not be used directly as a table index.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', 'x', '\xff'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
  }
  // Decoding must invert the table of digits: the character at index i has the value i.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hex_digit_value(kHexDigits[i]), i);
}

TEST(Base64, CanonicalCases) {
  struct Case {
    const char* text;
    bool ok;
    Bytes bytes;
  };
  // Only one spelling of a byte string is accepted. In "AB==" the symbols are 0 and 1, or 000000
  // 000001: the first eight bits give byte 0 and the remaining 0001 is not zero, so it is refused,
  // while "AA==" gives the same byte and passes.
  const Case cases[] = {
      {"", true, {}},
      {"AA==", true, {0}},
      {"AQID", true, {1, 2, 3}},
      {"AQI=", true, {1, 2}},
      {"/+8=", true, {0xff, 0xef}},
      {"AA", false, {}},
      {"AA=", false, {}},
      {"AB==", false, {}},  // non-zero bits after the data
      {"AQJ=", false, {}},  // the same with one byte of padding
      {"AQ D", false, {}},  // white space
      {"AQID\n", false, {}},
      {"A===", false, {}},
      {"====", false, {}},
      {"AA=A", false, {}},
      {"AAAA====", false, {}},
      {"AQ-_", false, {}},  // the URL-safe alphabet is not ours
      // Bytes above 0x7f, which libsodium's own check takes for symbols.
      {"LQ\xdb"
       "D",
       false,
       {}},
      {"\xc1\xc2\xc3\xc4", false, {}},
      {"AQI\x80", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    // ASSERT leaves the test on a mismatch, so *got below is never read from an empty optional.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
      EXPECT_EQ(base64_encode(*got), c.text);
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes b;
  // At the top of each pass b holds len bytes, so lengths 0 to 69 are tried and each padding case
  // (none, one or two '=') recurs many times.
  for (int len = 0; len < 70; ++len) {
    auto back = base64_decode(base64_encode(b));
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, b);
    b.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

// Into a buffer of the caller's: the exact size fits, a longer decoding does not.
TEST(Base64, DecodesIntoABuffer) {
  std::array<std::uint8_t, 3> out{};
  EXPECT_EQ(base64_decode_into("AQID", out), 3u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(base64_decode_into("AQI=", out), 2u);
  // Eight symbols with two '=' decode to four bytes, one more than the buffer holds.
  EXPECT_EQ(base64_decode_into("AQIDBA==", out), std::nullopt);
  EXPECT_EQ(base64_decode_into("AB==", out), std::nullopt);
  // An empty buffer is no error when there is nothing to write; the result is a count of 0, not
  // std::nullopt.
  EXPECT_EQ(base64_decode_into("", std::span<std::uint8_t>{}), 0u);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", r},
      {"a\xc3", "a" + r},                // truncated two-byte sequence
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // euro sign
      {"\xe2\x82", r},                   // one subpart, one replacement
      {"\xed\xa0\x80", r + r + r},       // a surrogate: E0 allows no A0 here
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xc0\xaf", r + r},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Replacement changes the text exactly when it is ill-formed, so comparing input with output
    // gives the expected validity without another column.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, StepsThroughSequences) {
  struct Case {
    std::string text;
    // For an invalid step this is how many bytes to skip as one unit. "\xe2\x82x" gives 2: the
    // first two bytes could begin a character, and 'x' is left for the next step.
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xc3\xa9", 2, true},
      {"\xc3", 1, false},
      {"\xc2\x7f", 1, false},
      {"\xe0\x9f\x80", 1, false},  // overlong: E0 needs A0..BF next
      {"\xe0\xa0\x80", 3, true},
      {"\xed\x9f\xbf", 3, true},  // the last character before the surrogates
      {"\xed\xa0\x80", 1, false},
      {"\xe2\x82x", 2, false},
      {"\xf0\x90\x80\x80", 4, true},
      {"\xf4\x8f\xbf\xbf", 4, true},  // U+10FFFF
      {"\xf4\x90\x80\x80", 1, false},
      {"\xf5\x80\x80\x80", 1, false},
      {"\x80", 1, false},
      {"\xff", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Utf8Step step = utf8_step(c.text, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
  // The text must be too long for std::string's inline storage, since moving a short string copies
  // its characters and the pointer comparison below would fail.
  std::string valid = "a text longer than any inline buffer: caf\xc3\xa9";
  const std::string copy = valid;
  const char* buffer = valid.data();
  const std::string kept = utf8_lossy(std::move(valid));
  EXPECT_EQ(kept, copy);
  EXPECT_EQ(kept.data(), buffer) << "valid text keeps its buffer";
}

TEST(SecretText, CopiesMovesAndWipes) {
  SecretText a("zelk://invite/secret");
  const SecretText copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(std::string_view(copy), "zelk://invite/secret");
  SecretText moved = std::move(a);
  EXPECT_TRUE(a.empty()) << "a moved-from text keeps its characters";
  EXPECT_EQ(moved.view(), copy.view());
  SecretText assigned("short");
  // Replaces a short value with a longer one, and the assignment after it goes the other way, so
  // leftovers of the earlier text would show.
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  assigned = SecretText(std::string("x"));
  EXPECT_EQ(assigned.view(), "x");
  EXPECT_EQ(std::string(assigned.c_str()), "x");
  assigned.wipe();
  EXPECT_TRUE(assigned.empty());
  EXPECT_NE(SecretText("a"), SecretText("b"));

  // The string handed over is the one the text holds and wipes: no copy stays behind.
  std::string owned(64, 's');
  const char* buffer = owned.data();
  SecretText taken(std::move(owned));
  EXPECT_EQ(taken.view().data(), buffer);
}

TEST(Clock, MillisecondsTruncate) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(to_ms(epoch + milliseconds(2500)), 2500u);
  // 2'000'999'900 ns is 2000.9999 ms; rounding to nearest would give 2001. Times before the epoch,
  // as two lines below, come out as 0 because the result is unsigned.
  EXPECT_EQ(to_ms(epoch + nanoseconds(2'000'999'900)), 2000u);
  EXPECT_EQ(to_ms(epoch + nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(to_ms(epoch - seconds(5)), 0u);
  EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

TEST(Random, IdsDiffer) {
  // The set drops duplicates, so a size of 64 after 64 inserts means that no two ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(hex_encode(random_rekey_id()));
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_NE(random_id16(), random_id16());
}

}  // namespace
}  // namespace zelk
