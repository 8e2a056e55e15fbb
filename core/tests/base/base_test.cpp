#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/clock.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/random.h"

namespace zelk {
namespace {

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
    std::optional<Bytes> want;
  };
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
    EXPECT_EQ(hex_decode_pairs(c.text), c.want);
  }
}

TEST(Hex, FixedLengthsAreExact) {
  std::string h32 = hex_encode(seq(16));
  std::string h64 = hex_encode(seq(32));
  EXPECT_TRUE(hex_decode_16(h32));
  EXPECT_FALSE(hex_decode_16(""));
  EXPECT_FALSE(hex_decode_16(h32.substr(0, 31)));
  EXPECT_FALSE(hex_decode_16(h32 + "00"));  // 17 bytes
  EXPECT_EQ(hex_decode(h32 + "00")->size(), 17u);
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
  EXPECT_NE(hex_encode_16(d16), hex_encode(blake2b_512({})).substr(0, 32));
  // Pieces are concatenated without separators.
  EXPECT_EQ(blake2b_128({text_bytes("ab"), text_bytes("c")}), blake2b_128({text_bytes("abc")}));
}

TEST(Blake2b, KeyedThirtyTwo) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_encode(blake2b_256_keyed(key, {})),
            "4e51e7a913fc80137da52880fecca175bf81e117d5c68126dc2774033517ea0d");
  Bytes msg = seq(256);
  EXPECT_EQ(hex_encode(blake2b_256_keyed(key, {msg})),
            "b42be36ea26392f67d1d3706ffa72b6c61c2ff38e1fabd9a49e154d54b967d83");
}

TEST(ChannelId, StableAndDistinct) {
  Id16 a = random_id16();
  Id16 b = random_id16();
  EXPECT_EQ(channel_id(a), channel_id(a));
  EXPECT_NE(channel_id(a), channel_id(b));
  EXPECT_EQ(channel_id(a), blake2b_128({text_bytes("zelk-ch"), a.bytes}));
}

TEST(Clock, MillisecondsTruncate) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(to_ms(epoch + milliseconds(2500)), 2500u);
  EXPECT_EQ(to_ms(epoch + nanoseconds(2'000'999'900)), 2000u);
  EXPECT_EQ(to_ms(epoch + nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(to_ms(epoch - seconds(5)), 0u);
  EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

TEST(Random, IdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(hex_encode(random_rekey_id()));
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_NE(random_id16(), random_id16());
}

}  // namespace
}  // namespace zelk
