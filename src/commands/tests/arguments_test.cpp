// Argument decoding and name matching, through dispatch_command: each kind accepted only in its
// one JSON form, the first bad argument in declared order reported with the command and the
// key, payloads that are not one JSON object refused at the first argument, unknown keys
// ignored, and names matched exactly. A refused request never reaches the App lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "command_device.h"
#include "commands/command_table.h"

namespace zelk::commands::test {
namespace {

using namespace std::chrono_literals;

// Raw payloads go through real devices and the whole answer text is compared, so wording, key name
// and column are all pinned. The refused and accepted tables each run top to bottom on one device,
// so a row sees the state left by the rows before it. Refusals are also checked by their lack of
// effect: the profile is read again afterwards. The last test holds the App lock to show that
// decoding comes before it.
class ArgumentsTest : public CommandTest {};

TEST_F(ArgumentsTest, RefusedArguments) {
  Device& alice = device("alice", "alice");
  struct Case {
    const char* command;
    std::string payload;
    // Compared as a whole, position included.
    const char* answer;
  };
  // The column is that of the last byte read when the value is refused. In {"id":5} the 5 is byte
  // 7; in {"id":null} the null fills bytes 7 to 10, giving 10; a list or map is refused at its
  // opening bracket, byte 7. A repeated key is refused at its own closing quote, byte 14. Declared
  // order beats payload order: {"matched":"no","id":7} reports `id`, at column 22. A payload that
  // is broken as a whole is blamed on the first declared argument, so the cut-off send_message
  // names `id` although only `text` was sent.
  const Case cases[] = {
      {"get_messages", "{}", "command get_messages: missing argument `id`"},
      {"get_messages", R"({"ID":"x","Id":"x"})", "command get_messages: missing argument `id`"},
      {"get_messages", R"({"spaceId":{"id":"x"}})", "command get_messages: missing argument `id`"},
      {"get_messages", R"({"id":5})",
       "command get_messages: invalid argument `id`: invalid type: integer `5`, expected a string "
       "at line 1 column 7"},
      {"get_messages", R"({"id":null})",
       "command get_messages: invalid argument `id`: invalid type: null, expected a string at "
       "line 1 column 10"},
      {"get_messages", R"({"id":true})",
       "command get_messages: invalid argument `id`: invalid type: boolean `true`, expected a "
       "string at line 1 column 10"},
      {"get_messages", R"({"id":["a"]})",
       "command get_messages: invalid argument `id`: invalid type: sequence, expected a string at "
       "line 1 column 7"},
      {"get_messages", R"({"id":{"hex":"a"}})",
       "command get_messages: invalid argument `id`: invalid type: map, expected a string at "
       "line 1 column 7"},
      {"get_messages", R"({"id":-1.5})",
       "command get_messages: invalid argument `id`: invalid type: floating point `-1.5`, "
       "expected a string at line 1 column 10"},
      {"get_messages", R"({"id":"a","id":"b"})",
       "command get_messages: invalid argument `id`: duplicate field `id` at line 1 column 14"},
      {"verify_member", R"({"id":"x","member":"y","matched":"true"})",
       "command verify_member: invalid argument `matched`: invalid type: string, expected a "
       "boolean at line 1 column 39"},
      {"verify_member", R"({"id":"x","member":"y","matched":null})",
       "command verify_member: invalid argument `matched`: invalid type: null, expected a "
       "boolean at line 1 column 37"},
      {"verify_member", R"({"id":"x","member":"y","matched":1})",
       "command verify_member: invalid argument `matched`: invalid type: integer `1`, expected a "
       "boolean at line 1 column 34"},
      {"verify_member", R"({"id":"x","member":"y"})",
       "command verify_member: missing argument `matched`"},
      {"verify_member", R"({"matched":"no","id":7})",
       "command verify_member: invalid argument `id`: invalid type: integer `7`, expected a "
       "string at line 1 column 22"},
      {"create_group", R"({"name":"g","members":["a",1]})",
       "command create_group: invalid argument `members`: invalid type: integer `1`, expected a "
       "string at line 1 column 28"},
      {"create_group", R"({"name":"g","members":"a"})",
       "command create_group: invalid argument `members`: invalid type: string, expected a list "
       "of texts at line 1 column 25"},
      {"create_group", R"({"name":"g","members":[null]})",
       "command create_group: invalid argument `members`: invalid type: null, expected a string "
       "at line 1 column 27"},
      {"create_group", R"({"members":5})", "command create_group: missing argument `name`"},
      {"redeem_channel_invite", R"({"link":"l","spaceId":"s","spaceName":"n"})",
       "command redeem_channel_invite: missing argument `label`"},
      {"get_messages", "",
       "command get_messages: invalid argument `id`: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"get_messages", "\xff\xfe\x01",
       "command get_messages: invalid argument `id`: syntax error while parsing value - invalid "
       "literal at line 1 column 1"},
      {"get_messages", "[]",
       "command get_messages: invalid argument `id`: invalid type: sequence, expected an object "
       "of arguments at line 1 column 1"},
      {"get_messages", "null",
       "command get_messages: invalid argument `id`: invalid type: null, expected an object of "
       "arguments at line 1 column 4"},
      {"get_messages", R"("id")",
       "command get_messages: invalid argument `id`: invalid type: string, expected an object of "
       "arguments at line 1 column 4"},
      {"get_messages", R"({"id":"a"} {})",
       "command get_messages: invalid argument `id`: trailing characters at line 1 column 12"},
      {"send_message", R"({"text":"hi")",
       "command send_message: invalid argument `id`: syntax error while parsing object - "
       "unexpected end of input; expected '}' at line 1 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(alice.fail(c.command, c.payload), c.answer);
  }
  // None of them ran: the profile is as set up.
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"alice"})");
  // Unlike the commands in the table, these two write the nickname, so a value that was wrongly
  // let through would show in the next profile read. Their failure texts are not compared here.
  alice.fail("set_nickname", R"({"nickname":5})");
  alice.fail("create_identity", R"({"nickname":null})");
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"alice"})");
}

TEST_F(ArgumentsTest, AcceptedArguments) {
  Device& alice = device("alice", "alice");
  Device& bob = device("bob", "bob");
  {
    // An empty list is still a list of texts, so the group is made. Its tickets key is present
    // with an empty array rather than left out.
    Json group = alice.ok("create_group", R"({"name":"g","members":[]})");
    EXPECT_EQ(group["tickets"], Json::array());
    EXPECT_EQ(group["conversation"]["maxSeats"], 1);
  }
  // The rows below expect no open invites and a poll count of 0, so they also rely on what this
  // exchange leaves behind on alice's side.
  const std::string dm = connect(alice, "bob", bob, "alice");
  // Gives the conversation a message, so that the comparisons at the end of the test have
  // something to compare.
  alice.ok("send_message", args({{"id", dm}, {"text", "hello"}}));

  struct Case {
    const char* command;
    std::string payload;
    std::string answer;
  };
  // Order matters: the last two rows change the nickname, so the rows that expect "alice" must
  // stay above them. A repeated key is refused only when the command uses it: "x" twice passes
  // here, while "id" twice is refused in the other test. In the last row the raw string holds the
  // six characters of the JSON escape, which decode to one letter and come back as that letter,
  // with the outer spaces kept.
  const Case cases[] = {
      {"get_messages", R"({"id":""})", "[]"},
      {"get_messages", R"({"id":"not hex at all"})", "[]"},
      {"get_messages", R"({"spaceId":7,"id":"0123","extra":[1,{"id":5}]})", "[]"},
      {"get_messages", R"({"x":1,"x":2,"id":""})", "[]"},
      {"get_messages", " \n{ \"id\" : \"\" }\n ", "[]"},
      {"mark_read", R"({"id":"zz"})", "null"},
      {"cancel_invite", R"({"id":"\u00e9"})", "null"},
      // Commands without arguments never look at the payload.
      {"get_profile", "\xff\xfe", R"({"ready":true,"nickname":"alice"})"},
      {"get_profile", R"([1,2)", R"({"ready":true,"nickname":"alice"})"},
      {"list_spaces", R"({"id":5})", "[]"},
      {"list_invites", "null", "[]"},
      {"report_update", "{", "null"},
      {"poll", "", "0"},
      // Texts are passed on as they are: the engine decides what an empty one means.
      {"set_nickname", R"({"nickname":""})", R"({"ready":true,"nickname":""})"},
      {"create_identity", R"({"nickname":" Alice \u00e9 "})",
       R"({"ready":true,"nickname":" Alice é "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(alice.ok_text(c.command, c.payload), c.answer);
  }
  // The same messages with an id in capital hex digits, and with keys the command ignores.
  std::string upper = dm;
  // The inner cast is needed because std::toupper is undefined for negative values, which a plain
  // char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string messages = alice.ok_text("get_messages", args({{"id", dm}}));
  // An unknown id also answers "[]", so without this check the two comparisons below could pass
  // with nothing found.
  EXPECT_NE(messages, "[]");
  EXPECT_EQ(alice.ok_text("get_messages", args({{"id", upper}})), messages);
  EXPECT_EQ(alice.ok_text("get_messages", args({{"spaceId", "x"}, {"id", dm}})), messages);
}

TEST_F(ArgumentsTest, NamesMatchExactly) {
  Device& alice = device("alice", "alice");
  // Near misses of real names: other case, added white space, other separators, one letter too
  // many. The name with a trailing NUL needs its explicit length of 5; built from the literal
  // alone, the view would stop at the NUL and be the valid name "poll".
  const std::string_view names[] = {
      "Poll",
      "POLL",
      "poll ",
      " poll",
      "poll\n",
      std::string_view("poll\0", 5),
      "",
      "Create_identity",
      "create_identity ",
      "create-identity",
      "createIdentity",
      "app:version",
      "process:exit",
      "get_profiles",
  };
  for (const std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    bool answered = false;
    // The payload would suit create_identity and set_nickname, so a loose match of
    // "Create_identity" would rename the profile, which the read after the loop would show.
    EXPECT_FALSE(dispatch_command(
        name, R"({"nickname":"mallory"})", [&](Answer) { answered = true; }, alice.state()));
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"alice"})");
  // Every name of the table is handled.
  for (const CommandEntry& entry : command_table()) {
    // Compares addresses, not names: if two entries shared a name, the lookup could return only
    // one of them and the other would fail here.
    EXPECT_EQ(find_command(entry.name), &entry);
  }
  EXPECT_EQ(command_table().size(), 46u);
}

TEST_F(ArgumentsTest, ArgumentErrorsDoNotWaitForTheLock) {
  Device& alice = device("alice", "alice");
  // The first promise tells the test that the lock is held; the second keeps the body inside it
  // until the test lets go.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    auto held = alice.state().app_lock().with_app([&](app::App&) {
      entered.set_value();
      release.get_future().wait();
    });
    EXPECT_TRUE(held);
  });
  // Without this wait the refused calls could finish before the lock was taken, and the test would
  // prove nothing.
  entered.get_future().wait();
  // The explicit policy forces a thread of its own. A deferred call would not start during
  // wait_for, which would then never report ready.
  auto refused = std::async(std::launch::async, [&] {
    return std::pair{alice.fail("verify_member", R"({"id":"x","member":"y","matched":"yes"})"),
                     alice.fail("get_messages", "{}")};
  });
  // The limit is spent only on failure, since wait_for returns as soon as both answers are there.
  const bool done = refused.wait_for(30s) == std::future_status::ready;
  // Must not be a fatal assertion: returning here would destroy the joinable holder thread, which
  // ends the program.
  EXPECT_TRUE(done) << "an argument error waited for the App lock";
  // Done whatever the outcome, because the holder, and any call stuck behind the lock, can finish
  // only after it.
  release.set_value();
  holder.join();
  // If the wait timed out, the answers are not read; the destructor of the future still waits for
  // the calls to end.
  if (done) {
    auto [first, second] = refused.get();
    EXPECT_TRUE(first.starts_with("command verify_member: invalid argument `matched`")) << first;
    EXPECT_EQ(second, "command get_messages: missing argument `id`");
  }
}

}  // namespace
}  // namespace zelk::commands::test
