// The binary encoding of Olm messages: what parses, what is refused and with which error, and
// that parts and message convert both ways.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "olm/account.h"
#include "olm/message.h"

namespace zelk::olm {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Key32 key_filled(std::uint8_t v) {
  Key32 k;
  k.bytes.fill(v);
  return k;
}

// A braced element such as {3} becomes a one-byte Bytes here, while Bytes(8, 0) in parentheses is
// eight zero bytes, so the two spellings must not be swapped in the tables below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length is written as a single byte, which is a valid varint only below 128, so longer values
// must not go through here. The longest one used is the inner message of the pre-key cases: 1 + 54
// + 8 = 63 bytes.
Bytes field(std::uint8_t tag, const Bytes& value) {
  Bytes out{tag, static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
const Bytes kKey(32, 0x11);
const Bytes kCipher(16, 0x22);
const Bytes kMac(8, 0x33);

// A normal message made of the version byte, the given fields and a MAC.
Bytes normal(const Bytes& fields) {
  return cat({{3}, fields, kMac});
}
// Built from kKey and kCipher while globals are initialised, so it has to stay below them in this
// file. Its size is 34 + 2 + 18 = 54 bytes.
const Bytes kFields = cat({field(0x0A, kKey), {0x10, 0x05}, field(0x22, kCipher)});

TEST(Message, DecodesTheStandardLayout) {
  const Bytes bytes = normal(kFields);  // the view points into it
  auto m = decode_normal_message(bytes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ratchet_key, key_filled(0x11));
  EXPECT_EQ(m->chain_index, 5u);
  EXPECT_EQ(Bytes(m->ciphertext.begin(), m->ciphertext.end()), kCipher);
  EXPECT_EQ(Bytes(m->mac.begin(), m->mac.end()), kMac);
  // The authenticated part is the version byte and the fields without the MAC: 1 + 54 = 55 bytes
  // here.
  EXPECT_EQ(m->authenticated.size(), 1 + kFields.size());
  // The encoder writes exactly this layout.
  EXPECT_EQ(cat({encode_normal_message_body(key_filled(0x11), 5, kCipher), kMac}), normal(kFields));
}

TEST(Message, NormalMessageCases) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<OlmError> error;  // none: decodes
    // Comes last and defaults to the index in kFields, so that only a case with another index has
    // to give it.
    std::uint64_t index = 5;
  };
  // Nine bytes of 0xff carry 7 bits each, 63 in all, and the final 0x01 sets bit 63, which gives
  // UINT64_MAX. The refused case with 0x02 in that place would need a 65th bit.
  const Bytes big_index = {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  // Malformed fields are placed before a complete MAC, so that a reader which runs on past the
  // fields is caught. In the unterminated varint, 0x80 asks for another byte and the first MAC
  // byte, 0x33, would end it validly; the case is refused only if the fields stop where the MAC
  // starts. In the repeated index, 1 is followed by the 5 of kFields, and 5 is expected.
  const Case cases[] = {
      {"standard", normal(kFields), std::nullopt},
      {"fields in another order",
       normal(cat({field(0x22, kCipher), {0x10, 0x05}, field(0x0A, kKey)})), std::nullopt},
      {"unknown varint and bytes fields skipped",
       normal(cat({{0x28, 0x96, 0x01}, kFields, field(0x3A, Bytes(3, 9))})), std::nullopt},
      {"repeated index keeps the last", normal(cat({{0x10, 0x01}, kFields})), std::nullopt},
      {"largest 64-bit index", normal(cat({field(0x0A, kKey), big_index, field(0x22, kCipher)})),
       std::nullopt, UINT64_MAX},
      {"empty", {}, OlmError::BadMessageFormat},
      {"version only", {3}, OlmError::BadMessageFormat},
      {"version 2", cat({{2}, kFields, kMac}), OlmError::BadMessageVersion},
      {"version 4", cat({{4}, kFields, kMac}), OlmError::BadMessageVersion},
      {"no ratchet key", normal(cat({{0x10, 0x05}, field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"no index", normal(cat({field(0x0A, kKey), field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"no ciphertext", normal(cat({field(0x0A, kKey), {0x10, 0x05}})), OlmError::BadMessageFormat},
      {"ratchet key of 31 bytes",
       normal(cat({field(0x0A, Bytes(31, 1)), {0x10, 0x05}, field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"ratchet key of 33 bytes",
       normal(cat({field(0x0A, Bytes(33, 1)), {0x10, 0x05}, field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"index as bytes", normal(cat({field(0x0A, kKey), field(0x12, {5}), field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"ratchet key as varint", normal(cat({{0x08, 0x01}, {0x10, 0x05}, field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"fixed64 wire type", normal(cat({kFields, {0x31}, Bytes(8, 0)})),
       OlmError::BadMessageFormat},
      {"fixed32 wire type", normal(cat({kFields, {0x35}, Bytes(4, 0)})),
       OlmError::BadMessageFormat},
      {"index varint past 64 bits",
       normal(cat({field(0x0A, kKey),
                   {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
                   field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"index varint of 11 bytes",
       normal(cat({field(0x0A, kKey),
                   {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                   field(0x22, kCipher)})),
       OlmError::BadMessageFormat},
      {"unterminated varint at the end", normal(cat({kFields, {0x10, 0x80}})),
       OlmError::BadMessageFormat},
      {"length past the end", normal(cat({kFields, {0x3A, 0x7f, 1}})), OlmError::BadMessageFormat},
      {"MAC cut short", cat({{3}, kFields, Bytes(7, 0x33)}), OlmError::BadMessageFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_normal_message(c.bytes);
    if (!c.error) {
      // ASSERT leaves the whole test at the first failing case, because going on would read a
      // value that is not there.
      ASSERT_TRUE(m.has_value()) << display_olm_error(m.error());
      EXPECT_EQ(m->chain_index, c.index);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.error);
    }
  }
}

TEST(Message, PreKeyMessageCases) {
  const Bytes inner = normal(kFields);
  // No MAC is added around a pre-key message; the only one is at the end of the inner message.
  auto pre_key = [&](const Bytes& fields) { return cat({{3}, fields}); };
  const Bytes otk = field(0x0A, Bytes(32, 1)), base = field(0x12, Bytes(32, 2)),
              id = field(0x1A, Bytes(32, 3)), msg = field(0x22, inner);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<OlmError> error;
  };
  // The inner message is checked while the outer one is decoded, and its own error comes through:
  // an inner version 2 gives BadMessageVersion although the outer version is 3.
  const Case cases[] = {
      {"standard", pre_key(cat({otk, base, id, msg})), std::nullopt},
      {"reordered with an unknown field", pre_key(cat({msg, {0x28, 0x01}, id, base, otk})),
       std::nullopt},
      {"no one-time key", pre_key(cat({base, id, msg})), OlmError::BadMessageFormat},
      {"no base key", pre_key(cat({otk, id, msg})), OlmError::BadMessageFormat},
      {"no identity key", pre_key(cat({otk, base, msg})), OlmError::BadMessageFormat},
      {"no message", pre_key(cat({otk, base, id})), OlmError::BadMessageFormat},
      {"identity key of 31 bytes", pre_key(cat({otk, base, field(0x1A, Bytes(31, 3)), msg})),
       OlmError::BadMessageFormat},
      {"inner message malformed", pre_key(cat({otk, base, id, field(0x22, {3, 1, 2})})),
       OlmError::BadMessageFormat},
      {"inner message of version 2",
       pre_key(cat({otk, base, id, field(0x22, cat({{2}, kFields, kMac}))})),
       OlmError::BadMessageVersion},
      {"version 2", cat({{2}, otk, base, id, msg}), OlmError::BadMessageVersion},
      {"empty", {}, OlmError::BadMessageFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_pre_key_message(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << display_olm_error(m.error());
      EXPECT_EQ(m->one_time_key, key_filled(1));
      EXPECT_EQ(m->base_key, key_filled(2));
      EXPECT_EQ(m->identity_key, key_filled(3));
      EXPECT_EQ(Bytes(m->message.begin(), m->message.end()), inner);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), *c.error);
    }
  }
  // The encoder writes the fields in ascending tag order, although the decoder takes them in
  // another order too.
  EXPECT_EQ(encode_pre_key_message(key_filled(1), key_filled(2), key_filled(3), inner),
            pre_key(cat({otk, base, id, msg})));
}

// Real messages of both types: parts and message are inverse, every strict prefix is refused,
// and a message is never taken as the other type.
TEST(Message, PartsOfRealMessages) {
  Account alice = Account::create(), bob = Account::create();
  bob.generate_one_time_keys(1);
  auto a = alice.create_outbound_session(bob.identity_key(),
                                         bob.unpublished_one_time_keys().begin()->second);
  const OlmMessage pre_key = *a->encrypt(bytes_of("a message of some length"));
  auto in = bob.create_inbound_session(alice.identity_key(), pre_key);
  ASSERT_TRUE(in.has_value());
  // Bob has already received from Alice through this session, so his first message is a normal one
  // and the test gets both types from a single exchange.
  const OlmMessage normal_message = *in->session.encrypt(bytes_of("reply"));
  ASSERT_EQ(normal_message.type, MessageType::Normal);

  for (const OlmMessage& m : {pre_key, normal_message}) {
    SCOPED_TRACE(static_cast<int>(m.type));
    const auto [type, body] = message_to_parts(m);
    EXPECT_EQ(type, static_cast<std::uint8_t>(m.type));
    auto back = message_from_parts(type, body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    // Starts at the empty prefix and stops one byte short of the full body, which is the one
    // length that must parse.
    for (std::size_t n = 0; n < body.size(); ++n) {
      auto cut = message_from_parts(type, std::span(body).first(n));
      EXPECT_FALSE(cut.has_value()) << "prefix of " << n << " bytes";
    }
    // The two valid type values differ only in the lowest bit, so flipping it names the other
    // type. The body must then fail to parse as that type.
    EXPECT_FALSE(message_from_parts(static_cast<std::uint8_t>(type ^ 1), body).has_value());
  }
  // The values just above the two valid ones, and values with the top bit set, with a body that is
  // itself well formed, so the type alone causes the refusal.
  for (int type : {2, 3, 0x80, 0xff}) {
    auto bad = message_from_parts(static_cast<std::uint8_t>(type), normal_message.body);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), OlmError::BadMessageFormat);
  }
}

TEST(Message, ErrorTextsAreDistinct) {
  std::set<std::string_view> seen;
  // Walks the enumerators by number, which relies on them being contiguous from 0 with
  // UnsupportedSigningKey last. An error added after that one is not covered until this bound is
  // moved.
  for (int i = 0; i <= static_cast<int>(OlmError::UnsupportedSigningKey); ++i) {
    const auto text = display_olm_error(static_cast<OlmError>(i));
    EXPECT_FALSE(text.empty());
    // insert reports false in second when the text is already in the set, that is, when two errors
    // share a text.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace zelk::olm
