// Every one of the 46 commands, called by name with valid arguments on devices that know each
// other (a one-to-one conversation, a space with a channel and a member, a linked device),
// answers the JSON its record gives: keys in their order, optional keys left out, exact texts
// where the answer is fixed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "command_device.h"
#include "commands/command_table.h"

namespace zelk::commands::test {
namespace {

// Links four devices through the commands themselves, then runs a fixed table of requests against
// them in order. Each row's payload is completed from a map of names to values, its answer is
// checked for shape and, where given, for exact text, and parts of it may go back into the map for
// later rows. Rows therefore depend on the set-up and on the rows before them. At the end the set
// of command names called must equal the set in the command table.
class CommandTableTest : public CommandTest {};

// One call of the table. Payloads and exact answers may name values with {name}: those of the
// set-up and those captured from earlier answers ("name=/json/pointer", several separated by
// ";"; an empty pointer takes the whole answer, a string).
struct Step {
  // Looked up with at() in the test's device map, so a letter missing there throws instead of
  // skipping the row.
  char who;  // a: alice, b: bob, c: carol, d: alice's second device
  const char* command;
  const char* payload;
  Shape shape;
  // Compared with the raw answer text, not the parsed value, so key order and spacing count. Null
  // leaves only the shape check.
  const char* exact = nullptr;
  const char* capture = nullptr;
};

// The order matters, because rows share devices and leave their effects behind. Carol redeems her
// invite before create_group names her, the group is rekeyed before alice leaves it, bob redeems
// the link to channel2 before it is deleted, and a2 is unlinked only after it has been verified
// and renamed. Bob's wipe comes near the end, since his last row expects an empty profile. A new
// row must stand after the one that captures any name it uses.
constexpr Step kSteps[] = {
    {'a', "get_profile", "", Shape::Profile, R"({"ready":true,"nickname":"alice"})"},
    {'a', "create_identity", R"({"nickname":"alice"})", Shape::Profile,
     R"({"ready":true,"nickname":"alice"})"},
    {'a', "set_nickname", R"({"nickname":"alice"})", Shape::Profile,
     R"({"ready":true,"nickname":"alice"})"},
    {'a', "list_conversations", "", Shape::Conversations},
    {'a', "get_messages", R"({"id":"{dm}"})", Shape::Messages},
    {'a', "send_message", R"({"id":"{dm}","text":"hello"})", Shape::Message},
    {'a', "create_invite", R"({"label":"dora"})", Shape::Invite, nullptr, "invite_id=/id"},
    {'a', "list_invites", "", Shape::Invites},
    {'a', "cancel_invite", R"({"id":"{invite_id}"})", Shape::Null, "null"},
    {'a', "create_invite", R"({"label":"carol"})", Shape::Invite, nullptr, "carol_link=/link"},
    {'c', "redeem_invite", R"({"link":"{carol_link}","label":"alice"})", Shape::Text},
    {'a', "create_group", R"({"name":"Trio","members":["bob","carol"]})", Shape::GroupCreated,
     nullptr, "group=/conversation/id;ticket=/tickets/0"},
    {'a', "send_group_invite", R"({"id":"{dm}","link":"{ticket}","name":"Trio"})", Shape::Message},
    {'a', "report_update", "", Shape::Null, "null"},
    {'a', "safety_number", R"({"id":"{dm}"})", Shape::Text},
    {'a', "verify_safety_number", R"({"id":"{dm}","matched":true})", Shape::Trust,
     R"("encrypted-verified")"},
    {'a', "group_members", R"({"id":"{dm}"})", Shape::Members},
    {'a', "verify_member", R"({"id":"{dm}","member":"{bob}","matched":true})", Shape::Trust,
     R"("encrypted-verified")"},
    {'a', "rename_member", R"({"id":"{dm}","member":"{bob}","name":" Bobby "})", Shape::Null,
     "null"},
    {'a', "rekey", R"({"id":"{group}"})", Shape::Trust, R"("degraded")"},
    {'a', "poll", "", Shape::Number},
    {'a', "mark_read", R"({"id":"{dm}"})", Shape::Null, "null"},
    {'a', "leave_conversation", R"({"id":"{group}"})", Shape::Null, "null"},
    {'a', "list_devices", "", Shape::Members},
    {'a', "create_device_link", R"({"label":"tablet"})", Shape::Text, nullptr, "code="},
    {'d', "redeem_device_link", R"({"code":"{code}","label":"desk"})", Shape::Text, R"("{alice}")"},
    {'a', "verify_device", R"({"id":"{a2}","matched":true})", Shape::Trust,
     R"("encrypted-verified")"},
    {'a', "rename_device", R"({"id":"{a2}","name":"Desk"})", Shape::Null, "null"},
    {'a', "create_space", R"({"name":"Second"})", Shape::Space},
    {'a', "create_channel", R"({"spaceId":"{space}","name":"random"})", Shape::Conversation,
     nullptr, "channel2=/id"},
    {'a', "invite_to_channel", R"({"id":"{channel2}","label":"bob"})", Shape::Text, nullptr,
     "channel_link="},
    {'a', "send_channel_invite",
     R"({"id":"{dm}","spaceId":"{space}","link":"{channel_link}","channelName":"random"})",
     Shape::Message},
    {'b', "redeem_channel_invite",
     R"({"link":"{channel_link}","spaceId":"{space}","spaceName":"Club","label":"alice"})",
     Shape::Text, R"("{channel2}")"},
    {'a', "list_spaces", "", Shape::Spaces},
    {'a', "space_channels", R"({"spaceId":"{space}"})", Shape::Conversations},
    {'a', "promote_member", R"({"spaceId":"{space}","member":"{bob}"})", Shape::Null, "null"},
    {'a', "demote_member", R"({"spaceId":"{space}","member":"{bob}"})", Shape::Null, "null"},
    {'a', "space_members", R"({"spaceId":"{space}"})", Shape::Members},
    {'a', "rename_space", R"({"spaceId":"{space}","name":" Club! "})", Shape::Null, "null"},
    {'a', "rename_channel", R"({"id":"{channel}","name":"lobby"})", Shape::Null, "null"},
    {'a', "invite_to_space", R"({"spaceId":"{space}","label":"carol"})", Shape::Text, nullptr,
     "space_link="},
    {'c', "redeem_space_invite",
     R"({"link":"{space_link}","spaceId":"{space}","spaceName":"Club","label":"alice"})",
     Shape::Text, R"("{root}")"},
    {'a', "invite_member_to_channel", R"({"id":"{channel}","member":"{bob}"})", Shape::Null,
     "null"},
    {'a', "kick_member", R"({"id":"{channel}","member":"{bob}"})", Shape::Null, "null"},
    {'a', "delete_channel", R"({"id":"{channel2}"})", Shape::Null, "null"},
    {'a', "unlink_device", R"({"id":"{a2}"})", Shape::Null, "null"},
    {'b', "wipe_everything", "", Shape::Null, "null"},
    {'b', "get_profile", "", Shape::Profile, R"({"ready":false,"nickname":""})"},
};

// Only a whole mark is replaced, so the braces of the JSON itself stay: in {"id":"{dm}"} just the
// inner {dm} goes. Values are inserted as they are, without JSON escaping, and a name that is not
// in the map is left standing in the text.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{" + name + "}";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      // Continues behind the inserted value, so a value that contained its own mark could not make
      // the loop endless.
      at += value.size();
    }
  }
  return text;
}

TEST_F(CommandTableTest, EveryCommandAnswersItsShape) {
  Device& alice = device("alice", "alice");
  Device& bob = device("bob", "bob");
  Device& carol = device("carol", "carol");
  Device& alice2 = device("alice2", "alice on the desk");
  std::map<std::string, std::string> v;

  // connect returns once alice lists bob, so her member list can be indexed at once. Each id is
  // read from the other side's list: bob's from alice, alice's from bob.
  v["dm"] = connect(alice, "bob", bob, "alice");
  v["bob"] = alice.ok("group_members", args({{"id", v["dm"]}}))[0]["id"].get<std::string>();
  v["alice"] = bob.ok("group_members", args({{"id", v["dm"]}}))[0]["id"].get<std::string>();
  v["space"] = alice.ok("create_space", args({{"name", "Club"}}))["id"].get<std::string>();
  v["channel"] =
      alice.ok("create_channel", args({{"spaceId", v["space"]}, {"name", "general"}}))["id"]
          .get<std::string>();
  {
    Json link = alice.ok("invite_to_channel", args({{"id", v["channel"]}, {"label", "bob"}}));
    bob.ok(
        "redeem_channel_invite",
        args({{"link", link}, {"spaceId", v["space"]}, {"spaceName", "Club"}, {"label", "alice"}}));
    // Bob's joining shows on alice's side only as she polls. Later rows name him as a member of
    // this channel, so the set-up waits until she lists him.
    poll_until({&alice}, [&] {
      return alice.ok("group_members", args({{"id", v["channel"]}})).size() == 1;
    });
  }
  {
    Json link = alice.ok("invite_to_space", args({{"spaceId", v["space"]}, {"label", "bob"}}));
    // Kept because carol redeems an invite to the same space in the table, and her answer must be
    // this same id.
    v["root"] = bob.ok("redeem_space_invite", args({{"link", link},
                                                    {"spaceId", v["space"]},
                                                    {"spaceName", "Club"},
                                                    {"label", "alice"}}))
                    .get<std::string>();
    poll_until({&alice}, [&] {
      return alice.ok("space_members", args({{"spaceId", v["space"]}})).size() == 1;
    });
  }
  {
    Json code = alice.ok("create_device_link", args({{"label", "laptop"}}));
    alice2.ok("redeem_device_link", args({{"code", code}, {"label", "desk"}}));
    poll_until({&alice}, [&] { return alice.ok("list_devices").size() == 1; });
    // The id under which alice lists her second device; the verify, rename and unlink rows address
    // it by this.
    v["a2"] = alice.ok("list_devices")[0]["id"].get<std::string>();
  }
  // The one-to-one conversation has no space keys at all; the channel has both.
  {
    const std::string listed = alice.ok_text("list_conversations");
    Json list = Json::parse(listed);
    // Exactly two entries, so whatever is not the one-to-one conversation must be the channel.
    // Neither the space invite nor the device link has added one.
    ASSERT_EQ(list.size(), 2u) << listed;
    for (const Json& c : list) {
      if (c["id"] == v["dm"]) {
        EXPECT_FALSE(c.contains("spaceId"));
        EXPECT_FALSE(c.contains("spaceName"));
      } else {
        EXPECT_EQ(c["id"], v["channel"]);
        EXPECT_EQ(c["spaceId"], v["space"]);
        EXPECT_EQ(c["spaceName"], "Club");
      }
    }
  }

  std::map<char, Device*> who{{'a', &alice}, {'b', &bob}, {'c', &carol}, {'d', &alice2}};
  std::set<std::string> called;
  for (const Step& step : kSteps) {
    // Filled just before the call, so the payload sees everything captured by earlier rows.
    const std::string payload = fill(step.payload, v);
    SCOPED_TRACE(std::string(1, step.who) + " " + step.command + " " + payload);
    called.insert(step.command);
    const std::string text = who.at(step.who)->ok_text(step.command, payload);
    // Parsing without exceptions gives a discarded value for bad JSON. The assertion then ends the
    // test, as later rows may need values from this answer.
    Json answer = Json::parse(text, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << text;
    EXPECT_TRUE(has_shape(answer, step.shape)) << text;
    // Checked before the capture below, so an exact text can name only values known before this
    // row.
    if (step.exact != nullptr) {
      EXPECT_EQ(text, fill(step.exact, v));
    }
    if (step.capture != nullptr) {
      std::string list = step.capture;
      // For "group=/conversation/id;ticket=/tickets/0", 40 characters long, the first item ends at
      // 22 and the next starts at 23. The second ends at 40, which sets start to 41 and stops the
      // loop.
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        const std::size_t eq = item.find('=');
        const std::string pointer = item.substr(eq + 1);
        // at() throws when the pointer leads nowhere, and get throws when the value is not a
        // string, so a failed capture ends the test instead of storing an empty value.
        const Json& value = pointer.empty() ? answer : answer.at(Json::json_pointer(pointer));
        v[item.substr(0, eq)] = value.get<std::string>();
        start = end + 1;
      }
    }
  }
  std::set<std::string> all;
  for (const CommandEntry& entry : command_table()) all.insert(std::string(entry.name));
  // Equality works both ways: a command added to the table without a row here fails, and so does a
  // row whose name the table lacks. Calls made during set-up are not counted, and repeated names
  // such as create_invite count once.
  EXPECT_EQ(called, all);
}

}  // namespace
}  // namespace zelk::commands::test
