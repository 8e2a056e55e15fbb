// The JSON forms of the page's records, written as the answers carry them: exact texts, keys in
// their fixed order, optional keys left out rather than null.
#include <gtest/gtest.h>

#include <string>

#include "commands/page_json.h"

namespace zelk::commands {
namespace {

// Ids and keys built from one plain letter need no JSON escaping, so the expected texts below can
// splice them in unchanged.
const std::string kId(32, 'a');
const std::string kKey(64, 'b');

// Every field outside the space is set to something other than its default, so a dropped or
// swapped key shows up in the text. `space_id` and `space_name` stay unset for the cases to add.
// The name mixes quotes, which come out as `\"`, with a non-ASCII letter, which goes out as it is.
app::ConversationDto conversation() {
  app::ConversationDto c;
  c.id = kId;
  c.name = "Lesegruppe \"Ω\"";
  c.is_group = true;
  c.members = {"bob", "carol"};
  c.trust = "encrypted-unverified";
  c.last_preview = "line one\nline two";
  c.unread = 3;
  c.max_seats = 4;
  c.last_ts = 1700000000123;
  return c;
}

records::MessageDto message() {
  records::MessageDto m;
  m.n = 7;
  m.direction = "in";
  m.text = "hi\t\x01";
  m.kind = "text";
  m.ts = 1700000000000;
  m.recv_ts = 1700000000050;
  m.delivered = true;
  return m;
}

TEST(PageJson, Records) {
  struct Case {
    const char* what;
    std::string written;
    std::string expected;
  };
  app::ConversationDto channel = conversation();
  channel.space_id = std::string(32, 'c');
  channel.space_name = "Club";
  // An id, a trust text and a space id that the writer cannot copy blindly: a quote inside, 300
  // characters, and a control byte. With `space_name` left unset, `spaceId` has to appear alone as
  // the last key.
  app::ConversationDto odd;
  odd.id = "a\"b";
  odd.trust = std::string(300, 't');
  odd.space_id = "\x01";
  // Longer than one gathered piece: the same text through the writer's own path.
  app::ConversationDto long_texts;
  long_texts.id = kId;
  long_texts.name = std::string(3000, 'p');
  long_texts.members.assign(300, "member");
  long_texts.trust = "degraded";
  std::string long_members;
  // The comma goes before each entry but the first, giving 300 quoted names of 8 characters and
  // 299 commas, 2699 characters in all.
  for (int i = 0; i < 300; ++i) long_members += i == 0 ? R"("member")" : R"(,"member")";
  // The reverse of `odd`: a space name without a space id, so each of the two keys has to depend
  // on its own field.
  app::ConversationDto name_only = conversation();
  name_only.space_name = "Club";

  records::MessageDto invitation = message();
  invitation.direction = "out";
  invitation.kind = "space_channel_invite";
  // Zero and false are still values: the expected text holds `"recvTs":0` and `"delivered":false`.
  // Only the optional keys are ever left out.
  invitation.recv_ts = 0;
  invitation.delivered = false;
  invitation.invite_link = "zelk://group/x";
  invitation.space_id = std::string(32, 'c');
  invitation.space_name = "Club";
  records::MessageDto from_member = message();
  from_member.sender = "bob";

  app::InviteDto invite;
  invite.id = kId;
  // The link is held as a `SecretText`, yet the answer has to carry it in clear, as the expected
  // text shows.
  invite.link = SecretText("zelk://invite/relay.test|x");
  invite.created_at = 1000;
  // The sum is 1209601000, which still fits a 32-bit int, and is expected as a plain integer.
  invite.expires_at = 1000 + 1'209'600'000;
  invite.label = "friend";
  invite.status = "pending";

  // The fields are filled by position, so a reordered struct would break this line. The adjacent
  // literals join into one safety number, and the space that ends the first piece separates its
  // sixth and seventh groups.
  app::MemberDto member{kKey, "bob",
                        "01234 56789 00000 11111 22222 33333 44444 55555 66666 "
                        "77777 88888 99999",
                        "encrypted-verified", true};

  app::SpaceDto space;
  space.id = kId;
  space.name = "Club";
  space.my_role = "owner";
  space.channels = {{std::string(32, 'd'), "general"}, {std::string(32, 'e'), "random"}};
  space.owner = kKey;
  space.admins = {std::string(64, 'f')};
  // Copied once `space` is complete, then stripped of both lists: `channels` and `admins` must
  // come out as `[]`, not vanish like an unset optional key.
  app::SpaceDto bare = space;
  bare.channels.clear();
  bare.admins.clear();

  app::GroupCreatedDto group;
  group.conversation = conversation();
  group.conversation.members.clear();
  group.conversation.trust = "degraded";
  group.tickets.emplace_back("zelk://group/1");
  group.tickets.emplace_back("zelk://group/2");
  app::GroupCreatedDto no_tickets;
  // Copied after the members were cleared and the trust changed, so both group cases share
  // `empty_group_text` and differ in their tickets alone.
  no_tickets.conversation = group.conversation;

  // The closing brace is missing on purpose: each case appends either `}` or its space keys
  // followed by `}`. `empty_group_text` below is already closed, because it is nested whole inside
  // the group answers.
  const std::string conversation_text =
      R"({"id":")" + kId +
      R"(","name":"Lesegruppe \"Ω\"","isGroup":true,"members":["bob","carol"],)"
      R"("trust":"encrypted-unverified","lastPreview":"line one\nline two","unread":3,)"
      R"("maxSeats":4,"lastTs":1700000000123)";
  const std::string empty_group_text =
      R"({"id":")" + kId +
      R"(","name":"Lesegruppe \"Ω\"","isGroup":true,"members":[],"trust":"degraded",)"
      R"("lastPreview":"line one\nline two","unread":3,"maxSeats":4,"lastTs":1700000000123})";

  // The answers are written while this array is being built, so every record above must be final
  // by here. Two cases near the end guard limits: the stray byte 0xff becomes U+FFFD, the bytes EF
  // BF BD, and 18446744073709551615 keeps all its digits, which a detour through a double would
  // not.
  const Case cases[] = {
      {"profile", answer_json(app::ProfileDto{true, "alice"}),
       R"({"ready":true,"nickname":"alice"})"},
      {"fresh profile", answer_json(app::ProfileDto{}), R"({"ready":false,"nickname":""})"},
      {"one-to-one or group: no space keys", answer_json(conversation()), conversation_text + "}"},
      {"channel: both space keys, last", answer_json(channel),
       conversation_text + R"(,"spaceId":")" + std::string(32, 'c') + R"(","spaceName":"Club"})"},
      {"a space name alone", answer_json(name_only), conversation_text + R"(,"spaceName":"Club"})"},
      {"texts longer than a gathered piece", answer_json(long_texts),
       R"({"id":")" + kId + R"(","name":")" + std::string(3000, 'p') +
           R"(","isGroup":false,"members":[)" + long_members +
           R"(],"trust":"degraded","lastPreview":"","unread":0,"maxSeats":0,"lastTs":0})"},
      {"ids and trust that would need escaping", answer_json(odd),
       R"({"id":"a\"b","name":"","isGroup":false,"members":[],"trust":")" + std::string(300, 't') +
           R"(","lastPreview":"","unread":0,"maxSeats":0,"lastTs":0,"spaceId":"\u0001"})"},
      {"plain message", answer_json(message()),
       R"({"n":7,"direction":"in","text":"hi\t\u0001","kind":"text","ts":1700000000000,)"
       R"("recvTs":1700000000050,"delivered":true})"},
      {"group message", answer_json(from_member),
       R"({"n":7,"direction":"in","text":"hi\t\u0001","kind":"text","ts":1700000000000,)"
       R"("recvTs":1700000000050,"delivered":true,"sender":"bob"})"},
      {"channel invitation", answer_json(invitation),
       R"({"n":7,"direction":"out","text":"hi\t\u0001","kind":"space_channel_invite",)"
       R"("ts":1700000000000,"recvTs":0,"delivered":false,"inviteLink":"zelk://group/x",)"
       R"("spaceId":")" +
           std::string(32, 'c') + R"(","spaceName":"Club"})"},
      {"invite", answer_json(invite),
       R"({"id":")" + kId +
           R"(","link":"zelk://invite/relay.test|x","createdAt":1000,"expiresAt":1209601000,)"
           R"("label":"friend","status":"pending"})"},
      {"member", answer_json(member),
       R"({"id":")" + kKey +
           R"(","name":"bob","safetyNumber":"01234 56789 00000 11111 22222 33333 44444 55555 )"
           R"(66666 77777 88888 99999","trust":"encrypted-verified","verified":true})"},
      {"space", answer_json(space),
       R"({"id":")" + kId + R"(","name":"Club","myRole":"owner","channels":[{"id":")" +
           std::string(32, 'd') + R"(","name":"general"},{"id":")" + std::string(32, 'e') +
           R"(","name":"random"}],"owner":")" + kKey + R"(","admins":[")" + std::string(64, 'f') +
           R"("]})"},
      {"space without channels or admins", answer_json(bare),
       R"({"id":")" + kId + R"(","name":"Club","myRole":"owner","channels":[],"owner":")" + kKey +
           R"(","admins":[]})"},
      {"group created", answer_json(group),
       R"({"conversation":)" + empty_group_text +
           R"(,"tickets":["zelk://group/1","zelk://group/2"]})"},
      {"group created without names", answer_json(no_tickets),
       R"({"conversation":)" + empty_group_text + R"(,"tickets":[]})"},
      {"lists", answer_json(std::vector<app::ProfileDto>{{true, "a"}, {false, "b"}}),
       R"([{"ready":true,"nickname":"a"},{"ready":false,"nickname":"b"}])"},
      {"empty list", answer_json(std::vector<app::SpaceDto>{}), "[]"},
      {"text", answer_json(std::string("zelk://link/\"x\"")), R"("zelk://link/\"x\"")"},
      {"bytes that are not UTF-8 never leave as such", answer_json(std::string("a\xff")),
       "\"a\xef\xbf\xbd\""},
      {"trust", answer_json(session::TrustState::RekeyRequired), R"("rekey-required")"},
      {"count", answer_json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, c.expected);
  }
}

// Messages go to the page in exactly the form their thread stores them.
TEST(PageJson, MessagesAsTheThreadStoresThem) {
  std::vector<records::MessageDto> messages;
  records::MessageDto m = message();
  // `push_back` stores a copy, so `m` can be changed and pushed again. Each later entry inherits
  // whatever the earlier assignments left in it.
  messages.push_back(m);
  m.n = 0;
  m.ts = 18446744073709551615u;
  m.recv_ts = 0;
  m.delivered = false;
  m.direction = "out";
  m.kind = "system";
  // Quotes, backslash and the short escapes are mixed with bytes that test UTF-8 handling: 0xc3
  // followed by 0x28 is not a valid sequence, while the last four bytes are one valid character.
  // The test fixes no output for them, only that both writers agree.
  m.text = "\"quoted\" \\ back\b\f\r\n\x7f \xc3\x28 \xf0\x9f\x98\x80";
  messages.push_back(m);
  // Texts the writer has to escape or that are long take its own path.
  m.direction = "\xc3\xbc\"";
  m.kind = std::string(300, 'k');
  messages.push_back(m);
  // The roles swap here: the previous entry had a short direction to escape and a long kind, this
  // one has a kind to escape and a long direction.
  m.kind = "a\\b";
  m.direction = std::string(250, 'd');
  messages.push_back(m);
  // Each bit switches one optional field on, so 1 to 15 covers every non-empty combination. Mask
  // 5, for example, sets the invite link and the space id. The empty combination is the first
  // entry of the list.
  for (int mask = 1; mask < 16; ++mask) {
    records::MessageDto o = message();
    if (mask & 1) o.invite_link = "zelk://group/a|b";
    if (mask & 2) o.sender = "Bob \"B\"";
    if (mask & 4) o.space_id = std::string(32, '9');
    if (mask & 8) o.space_name = "";
    messages.push_back(o);
  }
  for (const records::MessageDto& one : messages) {
    SCOPED_TRACE(records::serialize_message_dto(one));
    EXPECT_EQ(answer_json(one), records::serialize_message_dto(one));
  }
  // The expected list is joined by hand with bare commas, so the list form may add no spaces and
  // must write each element as it is written alone.
  std::string stored = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) stored += ",";
    stored += records::serialize_message_dto(messages[i]);
  }
  stored += "]";
  EXPECT_EQ(answer_json(messages), stored);
}

}  // namespace
}  // namespace zelk::commands
