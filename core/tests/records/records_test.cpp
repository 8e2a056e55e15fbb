// Thread, Member, MessageDto, AccountMeta, RefusedEnvelopes and RedeemedInvite: exact stored forms,
// byte-identical round trips, the documented defaults, and the reader's refusals, one table of
// cases per record.
#include <gtest/gtest.h>

#include <string>

#include "records/account_meta.h"
#include "records/redeemed_invite.h"
#include "records/refused_envelope.h"
#include "records/thread.h"

namespace zelk::records {
namespace {

// Writes n equal numbers as a JSON array: array_of(2, 5) gives [5,5]. Ids and keys are stored in
// this form, one number per byte.
std::string array_of(std::size_t n, int value) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ",";
    s += std::to_string(value);
  }
  return s + "]";
}

template <std::size_t N>
FixedBytes<N> filled(std::uint8_t value) {
  FixedBytes<N> b;
  b.bytes.fill(value);
  return b;
}

// An id is 16 bytes and a key is 32, so each of these also serves below as a value of the wrong
// length in the other's place. An id of zeros is what a default record holds, which the test of
// the defaults relies on.
const std::string kId0 = array_of(16, 0);
const std::string kKey1 = array_of(32, 1);

// The id counts up from 0 to 15, so a change in byte order would show in the text. The two
// messages split the optional fields between them: the first has a sender, the second an invite
// link and a space.
Thread sample_thread() {
  Thread t;
  for (std::size_t i = 0; i < 16; ++i) t.id.bytes[i] = static_cast<std::uint8_t>(i);
  t.name = "Général";
  t.is_group = true;
  t.max_seats = 3;
  t.members.push_back({filled<32>(1), "Анна", filled<16>(2), 1, true});
  MessageDto in;
  in.n = 5;
  in.direction = "in";
  in.text = "hi\tthere";
  in.ts = 10;
  in.recv_ts = 11;
  in.delivered = true;
  in.sender = "Анна";
  MessageDto invite;
  invite.n = 6;
  invite.direction = "out";
  invite.text = "join";
  invite.kind = "space_channel_invite";
  invite.ts = 12;
  invite.invite_link = "zelk://group/abc";
  invite.space_id = "000102030405060708090a0b0c0d0e0f";
  invite.space_name = "S";
  t.messages = {in, invite};
  t.unread = 1;
  t.last_preview = "join";
  t.created_at = 1700000000000;
  t.relay_host = "relay.example";
  t.space_id = filled<16>(3);
  t.space_name = "S";
  return t;
}

TEST(ThreadRecord, ExactFormAndRoundTrip) {
  const Thread t = sample_thread();
  const std::string text = serialize_thread(t);
  // Absent optional fields of a message get no key, while plain defaults such as recvTs 0 and
  // delivered false are written out. Letters outside ASCII are stored as they are. The fifteenth
  // field of a thread, its open introductions, is not set here and gets no key either.
  EXPECT_EQ(
      text,
      "{\"id\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"name\":\"Général\",\"is_group\":true,"
      "\"is_self\":false,\"max_seats\":3,\"members\":[{\"identity\":" +
          kKey1 + ",\"nickname\":\"Анна\",\"leg\":" + array_of(16, 2) +
          ",\"epoch\":1,\"verified\":true}],\"messages\":["
          "{\"n\":5,\"direction\":\"in\",\"text\":\"hi\\tthere\",\"kind\":\"text\",\"ts\":10,"
          "\"recvTs\":11,\"delivered\":true,\"sender\":\"Анна\"},"
          "{\"n\":6,\"direction\":\"out\",\"text\":\"join\",\"kind\":\"space_channel_invite\","
          "\"ts\":12,\"recvTs\":0,\"delivered\":false,\"inviteLink\":\"zelk://group/abc\","
          "\"spaceId\":\"000102030405060708090a0b0c0d0e0f\",\"spaceName\":\"S\"}],"
          "\"unread\":1,\"last_preview\":\"join\",\"created_at\":1700000000000,"
          "\"relay_host\":\"relay.example\",\"space_id\":" +
          array_of(16, 3) + ",\"space_name\":\"S\",\"is_space_root\":false}");
  auto back = deserialize_thread(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(serialize_thread(*back), text);
}

TEST(ThreadRecord, WithoutSpaceWritesNeitherKey) {
  Thread t = sample_thread();
  t.space_id.reset();
  t.space_name.reset();
  const std::string text = serialize_thread(t);
  // A plain search is enough, because the invite message that stays in the sample spells its own
  // keys spaceId and spaceName, and is_space_root contains neither name.
  EXPECT_EQ(text.find("space_id"), std::string::npos);
  EXPECT_EQ(text.find("space_name"), std::string::npos);
  EXPECT_NE(text.find("\"relay_host\":\"relay.example\",\"is_space_root\":false}"),
            std::string::npos);
  auto back = deserialize_thread(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(ThreadRecord, TextEscaping) {
  Thread t;
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL, where a plain literal would end. The
  // spaces after the two hex escapes matter too: such an escape takes in all the hex digits that
  // follow it, and the b of bell is one.
  t.name = "tab\there \"q\" back\\slash nul\x00 bell\x07 Ёж"s;
  const std::string text = serialize_thread(t);
  EXPECT_NE(text.find("\"name\":\"tab\\there \\\"q\\\" back\\\\slash nul\\u0000 bell\\u0007 Ёж\""),
            std::string::npos)
      << text;
  auto back = deserialize_thread(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, t.name);
}

// One row for run_cases. An empty fails means that the text must be accepted; an empty detail
// means that only the kind of the error is compared.
struct Case {
  const char* what;
  std::string text;
  std::optional<codec::JsonErrorKind> fails;
  std::string detail = {};
};

// Takes the reader as a parameter so that the tables of the different records can share it. An
// accepted text is not checked for its values. A text that is accepted when it should fail ends
// the whole table, since there is no error to look at.
template <class Read>
void run_cases(std::span<const Case> cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read(c.text);
    if (!c.fails) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.fails) << got.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
}

// Only the id and the name are required. The default id is all zero, as kId0 is, so a default
// Thread with its name set is the expected value. The array form may stop after the last required
// element.
TEST(ThreadRecord, MinimalObjectTakesTheDefaults) {
  auto t = deserialize_thread("{\"id\":" + kId0 + ",\"name\":\"n\"}");
  ASSERT_TRUE(t) << t.error().text();
  Thread want;
  want.name = "n";
  EXPECT_EQ(*t, want);
  EXPECT_EQ(t->max_seats, 2u);
  // The same from the array form.
  auto arr = deserialize_thread("[" + kId0 + ",\"n\"]");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr, want);
}

TEST(ThreadRecord, UnknownKeysAreDroppedOnRewrite) {
  // One unknown key at each level: future in the thread, later in a member, extra in a message.
  // The reader passes over them, and the record has no place to keep them, so the rewritten text
  // lacks them.
  auto t = deserialize_thread("{\"future\":{\"x\":[1,2]},\"id\":" + kId0 +
                              ",\"members\":[{\"identity\":" + kKey1 +
                              ",\"nickname\":\"a\",\"leg\":" + kId0 +
                              ",\"later\":null}],\"messages\":[{\"n\":1,\"direction\":\"in\","
                              "\"text\":\"t\",\"ts\":2,\"delivered\":true,\"extra\":\"x\"}],"
                              "\"name\":\"n\"}");
  ASSERT_TRUE(t) << t.error().text();
  const std::string text = serialize_thread(*t);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(ThreadRecord, ReaderRefusals) {
  using codec::JsonErrorKind;
  const std::string head = "{\"id\":" + kId0 + ",\"name\":\"n\"";
  const std::string member = "{\"identity\":" + kKey1 + ",\"nickname\":\"a\",\"leg\":" + kId0 + "}";
  const std::string fourteen =
      "[" + kId0 + ",\"n\",false,false,2,[],[],0,\"\",0,\"\",null,null,false";
  // An array that is too long is reported with its full length, 16 here; one that stops short is
  // reported with the zero-based position of the first required element it lacks, so the id alone
  // gives 1, the place of the name. Null stands for an absent value only where the field is
  // optional: space_id and space_name take it, is_self does not. 4294967296 is one past the
  // largest 32-bit value, and 1e3 is refused for being written as a float, though its value is
  // whole.
  const Case cases[] = {
      {"space_name null reads as absent", head + ",\"space_name\":null,\"space_id\":null}", {}},
      {"fourteen elements", fourteen + "]", {}},
      {"members in array form", head + ",\"members\":[[" + kKey1 + ",\"a\"," + kId0 + "]]}", {}},
      {"without name", "{\"id\":" + kId0 + "}", JsonErrorKind::MissingField, "`name`"},
      {"name twice", head + ",\"name\":\"m\"}", JsonErrorKind::DuplicateField, "`name`"},
      {"fifteen elements, the open introductions last",
       fourteen + ",[{\"identity\":" + kKey1 + ",\"introducer\":" + kKey1 + "}]]",
       {}},
      {"sixteen elements", fourteen + ",null,0]", JsonErrorKind::InvalidLength,
       "16, expected struct Thread with 15 elements"},
      {"only the id", "[" + kId0 + "]", JsonErrorKind::InvalidLength,
       "1, expected struct Thread with 15 elements"},
      {"id of 15 numbers", "{\"id\":" + array_of(15, 0) + ",\"name\":\"n\"}",
       JsonErrorKind::InvalidLength},
      {"id element 256", "{\"id\":" + array_of(16, 256) + ",\"name\":\"n\"}",
       JsonErrorKind::InvalidValue},
      {"id as hex text", "{\"id\":\"000102030405060708090a0b0c0d0e0f\",\"name\":\"n\"}",
       JsonErrorKind::InvalidType},
      {"max_seats beyond 32 bits", head + ",\"max_seats\":4294967296}",
       JsonErrorKind::InvalidValue},
      {"unread negative", head + ",\"unread\":-1}", JsonErrorKind::InvalidValue},
      {"created_at as float", head + ",\"created_at\":1e3}", JsonErrorKind::InvalidType},
      {"is_group as text", head + ",\"is_group\":\"true\"}", JsonErrorKind::InvalidType},
      {"is_self null", head + ",\"is_self\":null}", JsonErrorKind::InvalidType},
      {"messages as object", head + ",\"messages\":{}}", JsonErrorKind::InvalidType},
      {"one bad member fails the thread",
       head + ",\"members\":[" + member + ",{\"nickname\":\"b\"}]}", JsonErrorKind::MissingField,
       "`identity`"},
      {"one bad message fails the thread", head + ",\"messages\":[{\"n\":1}]}",
       JsonErrorKind::MissingField, "`direction`"},
      {"a string", "\"thread\"", JsonErrorKind::InvalidType, "string, expected struct Thread"},
      {"trailing text", head + "} {}", JsonErrorKind::TrailingCharacters},
  };
  run_cases(cases, deserialize_thread);
}

TEST(MemberRecord, Forms) {
  using codec::JsonErrorKind;
  Member m{filled<32>(9), "Zoë", filled<16>(8), 3, true};
  const std::string text = serialize_member(m);
  EXPECT_EQ(text, "{\"identity\":" + array_of(32, 9) + ",\"nickname\":\"Zoë\",\"leg\":" +
                      array_of(16, 8) + ",\"epoch\":3,\"verified\":true}");
  auto back = deserialize_member(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The last two fields, epoch and verified, may be left out and then read as 0 and false.
  auto three = deserialize_member("[" + kKey1 + ",\"a\"," + kId0 + "]");
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->epoch, 0u);
  EXPECT_FALSE(three->verified);

  // Two elements stop before leg, at position 2, and so give 2 in the error. kKey1 in the place of
  // leg has 32 numbers where 16 are wanted, and verified has to be a JSON boolean: 1 is not taken
  // for true.
  const Case cases[] = {
      {"unknown key",
       "{\"identity\":" + kKey1 + ",\"nickname\":\"a\",\"leg\":" + kId0 + ",\"x\":[]}",
       {}},
      {"two elements", "[" + kKey1 + ",\"a\"]", JsonErrorKind::InvalidLength,
       "2, expected struct Member with 5 elements"},
      {"six elements", "[" + kKey1 + ",\"a\"," + kId0 + ",0,false,0]", JsonErrorKind::InvalidLength,
       "6, expected struct Member with 5 elements"},
      {"identity of 31 numbers", "[" + array_of(31, 1) + ",\"a\"," + kId0 + "]",
       JsonErrorKind::InvalidLength, "31, expected an array of length 32"},
      {"leg of 32 numbers", "[" + kKey1 + ",\"a\"," + kKey1 + "]", JsonErrorKind::InvalidLength,
       "32, expected an array of length 16"},
      {"epoch beyond 32 bits", "[" + kKey1 + ",\"a\"," + kId0 + ",4294967296]",
       JsonErrorKind::InvalidValue},
      {"verified as 1", "[" + kKey1 + ",\"a\"," + kId0 + ",0,1]", JsonErrorKind::InvalidType},
  };
  run_cases(cases, deserialize_member);
}

TEST(MessageRecord, Forms) {
  using codec::JsonErrorKind;
  // The five required fields and nothing more, left open so that each case can add its own ending.
  const std::string base =
      "{\"n\":1,\"direction\":\"in\",\"text\":\"t\",\"ts\":2,\"delivered\":true";
  auto plain = deserialize_message_dto(base + "}");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->kind, "text");
  EXPECT_EQ(plain->recv_ts, 0u);
  EXPECT_FALSE(plain->invite_link || plain->sender || plain->space_id || plain->space_name);
  EXPECT_EQ(serialize_message_dto(*plain),
            "{\"n\":1,\"direction\":\"in\",\"text\":\"t\",\"kind\":\"text\",\"ts\":2,\"recvTs\":0,"
            "\"delivered\":true}");

  // Null in an optional field reads the same as a missing key, so both texts give equal records.
  // Kind is different: it has a default when missing, but null for it is refused in the table
  // below.
  auto nulls = deserialize_message_dto(base +
                                       ",\"inviteLink\":null,\"sender\":null,"
                                       "\"spaceId\":null,\"spaceName\":null}");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(*nulls, *plain);

  // By position the fields run n, direction, text, kind, ts, recvTs, delivered, invite link,
  // sender, space id, space name. These are eleven of the twelve elements; the last may be left
  // out.
  auto full = deserialize_message_dto(
      "[7,\"out\",\"x\",\"group_invite\",8,9,false,\"zelk://group/1\",\"me\",\"ab\",\"Sp\"]");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->kind, "group_invite");
  EXPECT_EQ(full->space_name, "Sp");
  EXPECT_EQ(serialize_message_dto(*full),
            "{\"n\":7,\"direction\":\"out\",\"text\":\"x\",\"kind\":\"group_invite\",\"ts\":8,"
            "\"recvTs\":9,\"delivered\":false,\"inviteLink\":\"zelk://group/1\",\"sender\":\"me\","
            "\"spaceId\":\"ab\",\"spaceName\":\"Sp\"}");

  // The row with three elements is reported as 4, not 3: kind, at position 3, has a default and is
  // filled in, so the first element that cannot be supplied is ts at position 4. A key in the
  // wrong spelling counts as unknown and its value is not looked at: recv_ts passes although it
  // holds text.
  const Case cases[] = {
      {"without ts", "{\"n\":1,\"direction\":\"in\",\"text\":\"t\",\"delivered\":true}",
       JsonErrorKind::MissingField, "`ts`"},
      {"without delivered", "{\"n\":1,\"direction\":\"in\",\"text\":\"t\",\"ts\":2}",
       JsonErrorKind::MissingField, "`delivered`"},
      {"kind null", base + ",\"kind\":null}", JsonErrorKind::InvalidType,
       "null, expected a string"},
      {"n, direction and text only", "[1,\"in\",\"t\"]", JsonErrorKind::InvalidLength,
       "4, expected struct MessageDto with 12 elements"},
      {"thirteen elements", "[7,\"out\",\"x\",\"k\",8,9,false,null,null,null,null,null,0]",
       JsonErrorKind::InvalidLength, "13, expected struct MessageDto with 12 elements"},
      {"sender as number", base + ",\"sender\":1}", JsonErrorKind::InvalidType},
      {"recvTs twice", base + ",\"recvTs\":1,\"recvTs\":2}", JsonErrorKind::DuplicateField,
       "`recvTs`"},
      {"snake_case recv_ts is just unknown", base + ",\"recv_ts\":\"x\"}", {}},
  };
  run_cases(cases, deserialize_message_dto);
}

TEST(AccountMetaRecord, Forms) {
  using codec::JsonErrorKind;
  // The nickname alone is required. On writing, all five keys appear, so the missing user id
  // becomes 32 zeros instead of staying absent.
  auto only_nickname = deserialize_account_meta("{\"nickname\":\"Алиса\"}");
  ASSERT_TRUE(only_nickname) << only_nickname.error().text();
  EXPECT_FALSE(only_nickname->ready);
  EXPECT_TRUE(only_nickname->threads.empty());
  EXPECT_TRUE(only_nickname->spaces.empty());
  EXPECT_TRUE(only_nickname->user_id.is_zero());
  EXPECT_EQ(serialize_account_meta(*only_nickname),
            "{\"nickname\":\"Алиса\",\"ready\":false,\"threads\":[],\"user_id\":" +
                array_of(32, 0) + ",\"spaces\":[]}");

  AccountMeta meta;
  meta.nickname = "me";
  meta.ready = true;
  // Threads and spaces are listed as hex text while user_id is written as numbers; a thread id
  // given as numbers is refused below.
  meta.threads = {"000102030405060708090a0b0c0d0e0f", "ffffffffffffffffffffffffffffffff"};
  meta.user_id = filled<32>(200);
  meta.spaces = {"0f0e0d0c0b0a09080706050403020100"};
  const std::string text = serialize_account_meta(meta);
  auto back = deserialize_account_meta(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, meta);
  EXPECT_EQ(serialize_account_meta(*back), text);

  const Case cases[] = {
      {"array form of one", "[\"me\"]", {}},
      {"unknown key", "{\"nickname\":\"me\",\"theme\":\"dark\"}", {}},
      {"empty object", "{}", JsonErrorKind::MissingField, "`nickname`"},
      {"thread id as numbers", "{\"nickname\":\"me\",\"threads\":[" + kId0 + "]}",
       JsonErrorKind::InvalidType, "sequence, expected a string"},
      {"user_id of 16", "{\"nickname\":\"me\",\"user_id\":" + kId0 + "}",
       JsonErrorKind::InvalidLength, "16, expected an array of length 32"},
      {"ready as 0", "{\"nickname\":\"me\",\"ready\":0}", JsonErrorKind::InvalidType},
      {"six elements", "[\"me\",false,[]," + array_of(32, 0) + ",[],0]",
       JsonErrorKind::InvalidLength, "6, expected struct AccountMeta with 5 elements"},
  };
  run_cases(cases, deserialize_account_meta);
}

TEST(RefusedEnvelopesRecord, Forms) {
  using codec::JsonErrorKind;
  RefusedEnvelopes refused;
  // The counter is larger than 4294967295, the most that 32 bits hold, so it would come out
  // changed if it passed through a narrower field.
  refused.envelopes.push_back({filled<16>(2), 3, 1'000'000'000'000ull, filled<16>(4)});
  const std::string text = serialize_refused_envelopes(refused);
  EXPECT_EQ(text, "{\"envelopes\":[{\"leg\":" + array_of(16, 2) + ",\"epoch\":3,\"n\":" +
                      "1000000000000,\"digest\":" + array_of(16, 4) + "}]}");
  auto back = deserialize_refused_envelopes(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, refused);
  auto none = deserialize_refused_envelopes("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->envelopes.empty());

  // The array form nests three deep: the record, its list of envelopes, and one envelope as leg,
  // epoch, n and digest. One envelope without its digest fails the whole record, while the list
  // itself may be missing, as the empty object above shows.
  const Case cases[] = {
      {"array forms", "[[[" + kId0 + ",0,0," + kId0 + "]]]", {}},
      {"without a digest", "{\"envelopes\":[{\"leg\":" + kId0 + ",\"epoch\":0,\"n\":0}]}",
       JsonErrorKind::MissingField, "`digest`"},
      {"a negative counter",
       "{\"envelopes\":[{\"leg\":" + kId0 + ",\"epoch\":0,\"n\":-1,\"digest\":" + kId0 + "}]}",
       JsonErrorKind::InvalidValue},
      {"envelopes twice", "{\"envelopes\":[],\"envelopes\":[]}", JsonErrorKind::DuplicateField,
       "`envelopes`"},
  };
  run_cases(cases, deserialize_refused_envelopes);
}

TEST(RedeemedInviteRecord, Forms) {
  using codec::JsonErrorKind;
  // Two ids of the same size sit side by side, so different fill values are needed to show up a
  // swap.
  const RedeemedInvite redeemed{filled<16>(7), filled<16>(8)};
  const std::string text = serialize_redeemed_invite(redeemed);
  EXPECT_EQ(text, "{\"invite\":" + array_of(16, 7) + ",\"thread_id\":" + array_of(16, 8) + "}");
  auto back = deserialize_redeemed_invite(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, redeemed);

  const Case cases[] = {
      {"array form", "[" + kId0 + "," + kId0 + "]", {}},
      {"without the thread", "{\"invite\":" + kId0 + "}", JsonErrorKind::MissingField,
       "`thread_id`"},
      {"an invite of 32", "{\"invite\":" + kKey1 + ",\"thread_id\":" + kId0 + "}",
       JsonErrorKind::InvalidLength, "32, expected an array of length 16"},
  };
  run_cases(cases, deserialize_redeemed_invite);
}

}  // namespace
}  // namespace zelk::records
