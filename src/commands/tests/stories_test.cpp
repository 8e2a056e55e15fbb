// One story per command family, with two or three installations on one relay, each driven only
// through dispatch_command as its page would drive it: profile, invites and messages; a group
// with its tickets and the verification of its members; a second device of the same user; a
// space with channels, roles, a kick and a deletion.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command_device.h"

namespace zelk::commands::test {
namespace {

// Adds nothing to the shared fixture but a suite name. googletest builds a new fixture object for
// each test, so no story sees fixture members left by another.
class StoriesTest : public CommandTest {};

// Polls `device` until `done` holds; answers the sum of the counts its polls answered.
std::uint64_t poll_count_until(Device& device, const std::function<bool()>& done,
                               std::source_location where = std::source_location::current()) {
  std::uint64_t total = 0;
  const bool reached = zelk::test::eventually([&] {
    // The poll comes before the condition is asked, so at least one poll runs even when `done`
    // already holds.
    Json n = device.ok("poll");
    // An answer that is not an unsigned number adds nothing here, where converting it unchecked
    // could throw.
    if (n.is_number_unsigned()) total += n.get<std::uint64_t>();
    return done();
  });
  // A timeout is recorded without leaving the function, so the caller still gets the sum so far.
  // The defaulted `where` is evaluated at the call, so the line printed is that of the story, not
  // of this helper.
  EXPECT_TRUE(reached) << "gave up waiting at line " << where.line();
  return total;
}

// The messages of thread `id` with this text.
std::vector<Json> messages_with(Device& device, const std::string& id, const std::string& text) {
  // Matches come back in the order of the thread, and an unknown thread gives an empty vector,
  // because get_messages answers `[]` for it. Callers that take element 0 must first have waited
  // for the message or sent it themselves.
  std::vector<Json> found;
  for (const Json& m : device.ok("get_messages", args({{"id", id}}))) {
    if (m["text"] == text) found.push_back(m);
  }
  return found;
}

// The MemberDto named `name` in thread `id`, or null.
Json member_named(Device& device, const std::string& id, const std::string& name) {
  // Names are the local ones of `device`, so after a rename only the new name finds the member.
  // When nobody matches, indexing the returned null gives null again: a comparison with a real
  // value then fails cleanly, but a conversion to `std::string` throws.
  for (const Json& m : device.ok("group_members", args({{"id", id}}))) {
    if (m["name"] == name) return m;
  }
  return Json();
}

// Empty parts are kept, so n separators always give n + 1 parts: "a||b" gives "a", "" and "b", and
// an empty text gives one empty part. The field counts checked in the stories rely on this.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = text.find(at); i != std::string::npos; i = text.find(at, start)) {
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

TEST_F(StoriesTest, ProfileInvitesMessagesLeavingAndWiping) {
  // Created without a nickname, so that onboarding can be played through, while bob starts with
  // his profile ready.
  Device& alice = device("alice");
  Device& bob = device("bob", "bob");

  // Profile: onboarding, naming, and the name after a restart.
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":false,"nickname":""})");
  EXPECT_EQ(alice.ok_text("create_identity", args({{"nickname", "alice"}})),
            R"({"ready":true,"nickname":"alice"})");
  EXPECT_EQ(alice.ok_text("set_nickname", args({{"nickname", "Alice"}})),
            R"({"ready":true,"nickname":"Alice"})");
  alice.restart();
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":true,"nickname":"Alice"})");

  // An invite, listed until its first contact arrives; its empty thread is not listed.
  EXPECT_EQ(alice.ok_text("list_invites"), "[]");
  const std::string invite_text = alice.ok_text("create_invite", args({{"label", "bob"}}));
  // The raw text is kept beside the parsed form: list_invites must later repeat the created record
  // byte for byte, inside brackets.
  const Json invite = Json::parse(invite_text);
  EXPECT_TRUE(invite["link"].get<std::string>().starts_with("zelk://invite/relay.test|"));
  EXPECT_EQ(alice.ok_text("list_invites"), "[" + invite_text + "]");
  EXPECT_EQ(alice.ok_text("list_conversations"), "[]");
  // A second invite, cancelled at once. The list has to return to exactly the first one, so
  // cancelling removes nothing but the id it names.
  const std::string spare = alice.ok("create_invite", args({{"label", "spare"}}))["id"];
  EXPECT_EQ(alice.ok_text("cancel_invite", args({{"id", spare}})), "null");
  EXPECT_EQ(alice.ok_text("list_invites"), "[" + invite_text + "]");

  // The answer is the thread's id, and it is the same on both sides: `dm` names the conversation
  // on alice's device as well from here on.
  const std::string dm =
      bob.ok("redeem_invite", args({{"link", invite["link"]}, {"label", "alice"}}));
  // No poll has run on bob's side yet, so redeeming alone must have created the conversation, with
  // alice under the label he gave.
  EXPECT_EQ(bob.conversation(dm)["members"], Json::array({"alice"}));
  EXPECT_EQ(bob.conversation(dm)["name"], "alice");
  // The first contact counts as one new message.
  EXPECT_GE(poll_count_until(alice, [&] { return alice.conversation(dm)["members"].size() == 1; }),
            1u);
  EXPECT_EQ(alice.conversation(dm)["name"], "bob");
  // The invite leaves the list once bob's first contact has arrived, without being cancelled.
  EXPECT_EQ(alice.ok_text("list_invites"), "[]");

  // Messages both ways, with unread counts, delivery and mark_read.
  const Json sent = bob.ok("send_message", args({{"id", dm}, {"text", "hello alice"}}));
  EXPECT_EQ(sent["direction"], "out");
  // The send is answered before alice has polled, so the message starts undelivered. The wait on
  // bob's side further down sees this flag turn true.
  EXPECT_EQ(sent["delivered"], false);
  EXPECT_EQ(sent["recvTs"], 0);
  EXPECT_GE(
      poll_count_until(alice, [&] { return !messages_with(alice, dm, "hello alice").empty(); }),
      1u);
  const Json got = messages_with(alice, dm, "hello alice")[0];
  EXPECT_EQ(got["direction"], "in");
  // The time of sending travels with the message: alice's copy shows the `ts` of bob's record, not
  // the moment she received it.
  EXPECT_EQ(got["ts"], sent["ts"]);
  // A lower bound, so the check does not depend on whether the first contact is still counted as
  // unread.
  EXPECT_GE(alice.conversation(dm)["unread"].get<int>(), 1);
  EXPECT_EQ(alice.conversation(dm)["lastPreview"], "hello alice");
  EXPECT_EQ(alice.ok_text("mark_read", args({{"id", dm}})), "null");
  EXPECT_EQ(alice.conversation(dm)["unread"], 0);
  // Bob alone polls here, so alice's acknowledgement has to come without another poll or command
  // from her. Element 0 exists because bob sent the message himself.
  poll_until({&bob}, [&] { return messages_with(bob, dm, "hello alice")[0]["delivered"] == true; });

  // report_update marks the next post only, however often it is called before it.
  const long marked_before = relay_->stats().upd_posts;
  EXPECT_EQ(alice.ok_text("report_update"), "null");
  EXPECT_EQ(alice.ok_text("report_update"), "null");
  alice.ok("send_message", args({{"id", dm}, {"text", "hi bob"}}));
  alice.ok("send_message", args({{"id", dm}, {"text", "twice"}}));
  // Two reports followed by two sends must add one. A mark for each report, or a mark that the
  // first send does not clear, would add two. The counter is read without waiting, so both posts
  // must have reached the relay by the time send_message answers.
  EXPECT_EQ(relay_->stats().upd_posts, marked_before + 1);
  poll_until({&bob}, [&] { return !messages_with(bob, dm, "twice").empty(); });
  // Waiting for the later message and then looking for the earlier one also checks that the marked
  // post arrived, and arrived once.
  EXPECT_EQ(messages_with(bob, dm, "hi bob").size(), 1u);
  // Nothing new: 0.
  poll_until({&alice}, [&] { return true; });
  // The wait before this has a condition that holds at once. It is there to let alice fetch what
  // is still on its way to her, so that this poll finds nothing.
  EXPECT_EQ(alice.ok_text("poll"), "0");

  // Sending to a thread that does not exist fails with the engine's text.
  EXPECT_EQ(alice.fail("send_message", args({{"id", std::string(32, '0')}, {"text", "x"}})),
            "no such conversation");

  // Leaving: bob's side forgets the conversation, alice's shows the line and no member.
  EXPECT_EQ(bob.fail("leave_conversation", args({{"id", "nope"}})), "no such conversation");
  EXPECT_EQ(bob.ok_text("leave_conversation", args({{"id", dm}})), "null");
  EXPECT_TRUE(bob.conversation(dm).is_null());
  // Reading a forgotten thread gives an empty list, where send_message and leave_conversation fail
  // with "no such conversation".
  EXPECT_EQ(bob.ok_text("get_messages", args({{"id", dm}})), "[]");
  poll_until({&alice}, [&] { return alice.conversation(dm)["members"].empty(); });
  // Only bob's side drops the thread. Alice keeps hers, and the line about his leaving must be
  // there exactly once.
  EXPECT_EQ(messages_with(alice, dm, "bob left the chat").size(), 1u);

  // Wiping: a fresh installation at once and after a restart.
  EXPECT_EQ(alice.ok_text("wipe_everything"), "null");
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":false,"nickname":""})");
  EXPECT_EQ(alice.ok_text("list_conversations"), "[]");
  EXPECT_EQ(alice.ok_text("list_spaces"), "[]");
  EXPECT_EQ(alice.ok_text("list_invites"), "[]");
  // The checks before this look at the running installation, those after it at what is read back
  // from storage. A wipe that cleared only one of the two would fail here.
  alice.restart();
  EXPECT_EQ(alice.ok_text("get_profile"), R"({"ready":false,"nickname":""})");
  EXPECT_EQ(alice.ok_text("list_conversations"), "[]");
}

TEST_F(StoriesTest, GroupWithTicketsAndVerifiedMembers) {
  Device& alice = device("alice", "alice");
  Device& bob = device("bob", "bob");
  Device& carol = device("carol", "carol");

  const Json made = alice.ok("create_group",
                             args({{"name", "Trio"}, {"members", Json::array({"bob", "carol"})}}));
  const Json conversation = made["conversation"];
  const std::string group = conversation["id"];
  // Three seats for two invited names: the creator takes one as well.
  EXPECT_EQ(conversation["maxSeats"], 3);
  // The names given to create_group are not members yet. The list stays empty, and the trust
  // "degraded", until the tickets are redeemed.
  EXPECT_EQ(conversation["members"], Json::array());
  EXPECT_EQ(conversation["trust"], "degraded");
  ASSERT_EQ(made["tickets"].size(), 2u);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::vector<std::string> fields =
        split(made["tickets"][k].get<std::string>().substr(13), '|');
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0], group);
    // Tickets are numbered from 1: ticket 0 carries "1" and ticket 1 carries "2". The field after
    // it repeats the seat count of 3.
    EXPECT_EQ(fields[1], std::to_string(k + 1));
    EXPECT_EQ(fields[2], "3");
    EXPECT_EQ(fields[5], "relay.test");
  }

  EXPECT_EQ(bob.ok("redeem_invite", args({{"link", made["tickets"][0]}, {"label", "alice"}})),
            group);
  EXPECT_EQ(carol.ok("redeem_invite", args({{"link", made["tickets"][1]}, {"label", "alice"}})),
            group);
  poll_until({&alice, &bob, &carol}, [&] {
    // Each device must list the two others. Bob and carol redeemed tickets from alice only, so
    // they have to learn of each other through the group, which is why all three poll.
    return alice.conversation(group)["members"].size() == 2 &&
           bob.conversation(group)["members"].size() == 2 &&
           carol.conversation(group)["members"].size() == 2;
  });
  // Members in the order their first contacts arrived.
  const Json joined = alice.conversation(group)["members"];
  EXPECT_TRUE(joined == Json::array({"bob", "carol"}) || joined == Json::array({"carol", "bob"}))
      << joined.dump();

  alice.ok("send_message", args({{"id", group}, {"text", "welcome"}}));
  poll_until({&bob, &carol}, [&] {
    return !messages_with(bob, group, "welcome").empty() &&
           !messages_with(carol, group, "welcome").empty();
  });
  EXPECT_EQ(messages_with(bob, group, "welcome")[0]["sender"], "alice");
  // Both answer; once alice shows their answers, what they sent before (the acknowledgements
  // of "welcome") is behind her, and nothing of theirs is in flight when she judges them.
  bob.ok("send_message", args({{"id", group}, {"text", "thanks from bob"}}));
  carol.ok("send_message", args({{"id", group}, {"text", "thanks from carol"}}));
  poll_until({&alice}, [&] {
    return !messages_with(alice, group, "thanks from bob").empty() &&
           !messages_with(alice, group, "thanks from carol").empty();
  });
  EXPECT_EQ(messages_with(alice, group, "welcome")[0]["delivered"], true);

  // Members, safety numbers (the same on both sides of a pair) and verification.
  const Json members = alice.ok("group_members", args({{"id", group}}));
  ASSERT_EQ(members.size(), 2u);
  for (const Json& m : members) {
    EXPECT_EQ(m["trust"], "encrypted-unverified");
    EXPECT_EQ(m["verified"], false);
  }
  // Two commands used below, safety_number and verify_safety_number, take no member and act on the
  // first one listed. The joining order varies between runs, so the later expectations depend on
  // this name.
  const std::string first = members[0]["name"];
  const std::string bob_key = member_named(alice, group, "bob")["id"];
  const std::string carol_key = member_named(alice, group, "carol")["id"];
  EXPECT_EQ(alice.ok("safety_number", args({{"id", group}})), members[0]["safetyNumber"]);
  EXPECT_EQ(member_named(bob, group, "alice")["safetyNumber"],
            member_named(alice, group, "bob")["safetyNumber"]);
  EXPECT_EQ(member_named(carol, group, "alice")["safetyNumber"],
            member_named(alice, group, "carol")["safetyNumber"]);
  // Without this, one number shared by all pairs would pass the two comparisons above.
  EXPECT_NE(member_named(alice, group, "carol")["safetyNumber"],
            member_named(alice, group, "bob")["safetyNumber"]);

  EXPECT_EQ(
      alice.ok_text("verify_member", args({{"id", group}, {"member", bob_key}, {"matched", true}})),
      R"("encrypted-verified")");
  EXPECT_EQ(member_named(alice, group, "bob")["verified"], true);
  EXPECT_EQ(member_named(alice, group, "bob")["trust"], "encrypted-verified");
  // The thread shows its lowest member.
  EXPECT_EQ(alice.conversation(group)["trust"], "encrypted-unverified");
  // The verdict goes to the first member; the answer is the thread's lowest trust.
  EXPECT_EQ(alice.ok_text("verify_safety_number", args({{"id", group}, {"matched", true}})),
            first == "carol" ? R"("encrypted-verified")" : R"("encrypted-unverified")");
  // With carol first, the verdict was hers and the whole group is now verified. With bob first, it
  // fell on someone already verified and carol is still unverified.
  EXPECT_EQ(member_named(alice, group, "carol")["verified"], first == "carol");
  EXPECT_EQ(alice.ok_text("verify_member",
                          args({{"id", group}, {"member", carol_key}, {"matched", false}})),
            R"("rekey-required")");
  EXPECT_EQ(alice.conversation(group)["trust"], "rekey-required");
  // One member in "rekey-required" blocks sending to the whole group, although bob is verified.
  EXPECT_EQ(alice.fail("send_message", args({{"id", group}, {"text", "blocked"}})),
            "sending is blocked by the conversation's trust state");
  // A member key has 64 characters. This one has 63 and is refused for its form.
  EXPECT_EQ(alice.fail("verify_member",
                       args({{"id", group}, {"member", std::string(63, 'a')}, {"matched", true}})),
            "malformed stored/received data");

  // A local name, trimmed.
  EXPECT_EQ(alice.ok_text("rename_member",
                          args({{"id", group}, {"member", carol_key}, {"name", "  Caroline \t"}})),
            "null");
  // Looked up under the trimmed new name, the member still has the same key: the rename touches
  // the label only.
  EXPECT_EQ(member_named(alice, group, "Caroline")["id"], carol_key);
  EXPECT_EQ(
      alice.fail("rename_member", args({{"id", group}, {"member", carol_key}, {"name", " \n "}})),
      "malformed stored/received data");

  // Re-keying answers the trust unchanged; carol's answer rebuilds her session.
  EXPECT_EQ(alice.ok_text("rekey", args({{"id", group}})), R"("rekey-required")");
  poll_until({&carol, &bob, &alice},
             [&] { return member_named(alice, group, "Caroline")["trust"] != "rekey-required"; });
  // The rebuilt session starts unverified, so carol's safety number has to be compared anew.
  EXPECT_EQ(member_named(alice, group, "Caroline")["trust"], "encrypted-unverified");
  // The same command was refused while she needed the re-key. It must now succeed, and the wait
  // after it shows that carol can read what was sent.
  alice.ok("send_message", args({{"id", group}, {"text", "after the re-key"}}));
  poll_until({&carol}, [&] { return !messages_with(carol, group, "after the re-key").empty(); });
}

TEST_F(StoriesTest, SecondDeviceLinkedRenamedVerifiedUnlinked) {
  // Both installations carry the nickname "alice": they stand for one user with two devices.
  Device& laptop = device("laptop", "alice");
  Device& desk = device("desk", "alice");

  EXPECT_EQ(laptop.ok_text("list_devices"), "[]");
  // Asked twice on purpose: the first call must leave nothing behind that a second call, or the
  // conversation list after it, would show.
  EXPECT_EQ(laptop.ok_text("list_devices"), "[]");
  EXPECT_EQ(laptop.ok_text("list_conversations"), "[]");

  const std::string code = laptop.ok("create_device_link", args({{"label", "desk"}}));
  ASSERT_TRUE(code.starts_with("zelk://link/"));
  const std::vector<std::string> fields = split(code.substr(12), '|');
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[1], "relay.test");

  // The label is acceptable, so the refusal is about the link being of another kind. The failed
  // try must not stop the real code from working right after.
  EXPECT_EQ(desk.fail("redeem_device_link", args({{"code", "zelk://invite/x|y"}, {"label", "l"}})),
            "malformed invite link");
  const std::string laptop_key =
      desk.ok("redeem_device_link", args({{"code", code}, {"label", "laptop"}}));
  ASSERT_EQ(laptop_key.size(), 64u);
  // The redeeming side lists the laptop straight away, without a poll. The laptop has to poll
  // before it learns of the desk.
  const Json on_desk = desk.ok("list_devices");
  ASSERT_EQ(on_desk.size(), 1u);
  EXPECT_EQ(on_desk[0]["id"], laptop_key);
  EXPECT_EQ(on_desk[0]["name"], "laptop");

  poll_until({&laptop}, [&] { return laptop.ok("list_devices").size() == 1; });
  const Json listed = laptop.ok("list_devices")[0];
  const std::string desk_key = listed["id"];
  EXPECT_EQ(listed["name"], "desk");
  EXPECT_EQ(listed["trust"], "encrypted-unverified");
  EXPECT_EQ(listed["verified"], false);
  EXPECT_EQ(listed["safetyNumber"], on_desk[0]["safetyNumber"]);
  // The self thread stays out of the conversation list.
  EXPECT_EQ(laptop.ok_text("list_conversations"), "[]");

  EXPECT_EQ(laptop.ok_text("verify_device", args({{"id", desk_key}, {"matched", true}})),
            R"("encrypted-verified")");
  EXPECT_EQ(laptop.ok("list_devices")[0]["verified"], true);
  // Two different refusals: a key one character short is malformed, while 64 characters that
  // belong to no linked device give "no such conversation".
  EXPECT_EQ(laptop.fail("verify_device", args({{"id", desk_key.substr(1)}, {"matched", true}})),
            "malformed stored/received data");
  EXPECT_EQ(laptop.fail("verify_device", args({{"id", std::string(64, 'e')}, {"matched", true}})),
            "no such conversation");

  EXPECT_EQ(laptop.ok_text("rename_device", args({{"id", desk_key}, {"name", "  Desk  "}})),
            "null");
  EXPECT_EQ(laptop.ok("list_devices")[0]["name"], "Desk");
  EXPECT_EQ(laptop.fail("rename_device", args({{"id", desk_key}, {"name", "   "}})),
            "malformed stored/received data");
  // After the restart, the trimmed name and the verdict must both come from storage.
  laptop.restart();
  EXPECT_EQ(laptop.ok("list_devices")[0]["name"], "Desk");
  EXPECT_EQ(laptop.ok("list_devices")[0]["verified"], true);

  EXPECT_EQ(laptop.ok_text("unlink_device", args({{"id", desk_key}})), "null");
  EXPECT_EQ(laptop.ok_text("list_devices"), "[]");
  // Unlinking is not repeatable: the second call finds no such device and fails. The restart after
  // it checks that the removal was stored.
  EXPECT_EQ(laptop.fail("unlink_device", args({{"id", desk_key}})), "no such conversation");
  laptop.restart();
  EXPECT_EQ(laptop.ok_text("list_devices"), "[]");
}

TEST_F(StoriesTest, SpaceWithChannelsRolesKickAndDeletion) {
  Device& alice = device("alice", "alice");
  Device& bob = device("bob", "bob");
  Device& carol = device("carol", "carol");

  EXPECT_EQ(alice.ok_text("list_spaces"), "[]");
  const Json space = alice.ok("create_space", args({{"name", "Club"}}));
  const std::string space_id = space["id"];
  // Alice created the space, so its owner is her own key. Bob's copy of the space is later checked
  // against it.
  const std::string alice_key = space["owner"];
  EXPECT_EQ(space["myRole"], "owner");
  EXPECT_EQ(space["channels"], Json::array());
  EXPECT_EQ(space["admins"], Json::array());
  EXPECT_EQ(alice.ok("list_spaces"), Json::array({space}));

  const Json channel =
      alice.ok("create_channel", args({{"spaceId", space_id}, {"name", " general "}}));
  const std::string channel_id = channel["id"];
  // Creation keeps the spaces around the name, whereas rename_channel further down trims " lobby "
  // to "lobby".
  EXPECT_EQ(channel["name"], " general ");
  EXPECT_EQ(channel["spaceId"], space_id);
  EXPECT_EQ(channel["spaceName"], "Club");
  EXPECT_EQ(channel["trust"], "degraded");
  // A new channel has a single seat, unlike a group, whose seats are counted from the names given
  // at creation.
  EXPECT_EQ(channel["maxSeats"], 1);

  // Bob joins the space's members, then is invited into the channel through the space.
  const std::string space_link =
      alice.ok("invite_to_space", args({{"spaceId", space_id}, {"label", "bob"}}));
  // The answer is the id of bob's thread for the space itself, not of a channel. Invitations into
  // channels arrive there as messages, so it is kept for the search below.
  const std::string root = bob.ok("redeem_space_invite", args({{"link", space_link},
                                                               {"spaceId", space_id},
                                                               {"spaceName", "Club"},
                                                               {"label", "alice"}}));
  poll_until({&alice}, [&] {
    return alice.ok("space_members", args({{"spaceId", space_id}})).size() == 1;
  });
  const Json bob_member = alice.ok("space_members", args({{"spaceId", space_id}}))[0];
  const std::string bob_key = bob_member["id"];
  EXPECT_EQ(bob_member["name"], "bob");
  const Json bobs_space = bob.ok("list_spaces")[0];
  EXPECT_EQ(bobs_space["myRole"], "member");
  EXPECT_EQ(bobs_space["owner"], alice_key);

  EXPECT_EQ(
      alice.ok_text("invite_member_to_channel", args({{"id", channel_id}, {"member", bob_key}})),
      "null");
  // A well-formed key that belongs to nobody in the space is refused as not authorized, not as
  // malformed or unknown.
  EXPECT_EQ(alice.fail("invite_member_to_channel",
                       args({{"id", channel_id}, {"member", std::string(64, 'c')}})),
            "not authorized for this action");
  // Declared outside the wait so that the message found in it outlives the lambda. It stays null
  // until an invitation has arrived.
  Json invitation;
  poll_until({&bob}, [&] {
    for (const Json& m : bob.ok("get_messages", args({{"id", root}}))) {
      if (m["kind"] == "space_channel_invite") invitation = m;
    }
    return !invitation.is_null();
  });
  EXPECT_EQ(invitation["spaceId"], space_id);
  EXPECT_NE(invitation["inviteLink"].get<std::string>().find("|relay.test|"), std::string::npos);
  // Link, space id and space name all come out of the received message, which shows that it holds
  // everything bob needs to join.
  EXPECT_EQ(bob.ok("redeem_channel_invite", args({{"link", invitation["inviteLink"]},
                                                  {"spaceId", invitation["spaceId"]},
                                                  {"spaceName", invitation["spaceName"]},
                                                  {"label", "alice"}})),
            channel_id);

  // Carol is invited into the channel straight away.
  const std::string carol_link =
      alice.ok("invite_to_channel", args({{"id", channel_id}, {"label", "carol"}}));
  // Carol never redeems a link to the space, so she passes its id and name herself. She becomes a
  // member of the channel without appearing in alice's space_members.
  EXPECT_EQ(carol.ok("redeem_channel_invite", args({{"link", carol_link},
                                                    {"spaceId", space_id},
                                                    {"spaceName", "Club"},
                                                    {"label", "alice"}})),
            channel_id);
  poll_until({&alice, &bob, &carol},
             [&] { return alice.conversation(channel_id)["members"].size() == 2; });
  // A space's channels take their members from the owner only: the others list the owner.
  EXPECT_EQ(carol.conversation(channel_id)["members"], Json::array({"alice"}));
  alice.ok("send_message", args({{"id", channel_id}, {"text", "welcome to the club"}}));
  poll_until({&bob, &carol}, [&] {
    return !messages_with(bob, channel_id, "welcome to the club").empty() &&
           !messages_with(carol, channel_id, "welcome to the club").empty();
  });
  const Json bobs_channels = bob.ok("space_channels", args({{"spaceId", space_id}}));
  ASSERT_EQ(bobs_channels.size(), 1u);
  EXPECT_EQ(bobs_channels[0]["id"], channel_id);

  // Promotion and demotion reach the channel's members; the admin role allows nothing locally.
  EXPECT_EQ(alice.ok_text("promote_member", args({{"spaceId", space_id}, {"member", bob_key}})),
            "null");
  EXPECT_EQ(alice.ok_text("promote_member", args({{"spaceId", space_id}, {"member", bob_key}})),
            "null");
  // The second promotion succeeded as well but must not add bob twice.
  EXPECT_EQ(alice.ok("list_spaces")[0]["admins"], Json::array({bob_key}));
  poll_until({&bob}, [&] { return bob.ok("list_spaces")[0]["myRole"] == "admin"; });
  EXPECT_EQ(bob.fail("create_channel", args({{"spaceId", space_id}, {"name", "mine"}})),
            "not authorized for this action");
  EXPECT_EQ(bob.fail("promote_member", args({{"spaceId", space_id}, {"member", bob_key}})),
            "not authorized for this action");
  EXPECT_EQ(alice.ok_text("demote_member", args({{"spaceId", space_id}, {"member", bob_key}})),
            "null");
  EXPECT_EQ(alice.ok("list_spaces")[0]["admins"], Json::array());
  poll_until({&bob}, [&] { return bob.ok("list_spaces")[0]["myRole"] == "member"; });
  // Both arguments are bad here, and the answer is about the space, so the space is looked up
  // before the member key is checked. The next call, with a real space, gets as far as the key.
  EXPECT_EQ(alice.fail("promote_member", args({{"spaceId", "short"}, {"member", "bad"}})),
            "no such conversation");
  EXPECT_EQ(alice.fail("promote_member", args({{"spaceId", space_id}, {"member", "bad"}})),
            "malformed stored/received data");

  // Renaming is local and trimmed.
  EXPECT_EQ(alice.ok_text("rename_space", args({{"spaceId", space_id}, {"name", "  Club 2 "}})),
            "null");
  // The channel's conversation shows the space's new name without having been renamed itself.
  EXPECT_EQ(alice.conversation(channel_id)["spaceName"], "Club 2");
  EXPECT_EQ(alice.ok_text("rename_channel", args({{"id", channel_id}, {"name", " lobby "}})),
            "null");
  EXPECT_EQ(alice.ok("list_spaces")[0]["channels"][0]["name"], "lobby");
  // The order is the other way round from promote_member: the space is unknown too, but the blank
  // name is what gets reported.
  EXPECT_EQ(alice.fail("rename_space", args({{"spaceId", "x"}, {"name", " "}})),
            "malformed stored/received data");

  // A kick removes carol from the channel, on her side too.
  std::string carol_key;
  // Carol is not among the space's members, so her key has to be found through the channel, as the
  // one that is not bob's.
  for (const Json& m : alice.ok("group_members", args({{"id", channel_id}}))) {
    if (m["id"] != bob_key) carol_key = m["id"];
  }
  EXPECT_EQ(alice.ok_text("kick_member", args({{"id", channel_id}, {"member", carol_key}})),
            "null");
  // The owner's list changes at once, while carol's side needs a poll before the conversation
  // disappears.
  EXPECT_EQ(alice.conversation(channel_id)["members"], Json::array({"bob"}));
  poll_until({&carol}, [&] { return carol.conversation(channel_id).is_null(); });

  // Deleting the channel takes it off the space on both sides.
  EXPECT_EQ(alice.ok_text("delete_channel", args({{"id", channel_id}})), "null");
  EXPECT_EQ(alice.ok_text("space_channels", args({{"spaceId", space_id}})), "[]");
  EXPECT_EQ(alice.ok("list_spaces")[0]["channels"], Json::array());
  EXPECT_TRUE(alice.conversation(channel_id).is_null());
  poll_until({&bob}, [&] { return bob.ok("list_spaces")[0]["channels"].empty(); });
  // Must follow the wait above: bob learns of the deletion only by polling, and then loses the
  // conversation together with the entry in the space.
  EXPECT_TRUE(bob.conversation(channel_id).is_null());
  alice.restart();
  EXPECT_EQ(alice.ok("list_spaces")[0]["name"], "Club 2");
  // Bob is the one left: losing the only channel does not end his membership of the space, and the
  // restart shows that it was stored.
  EXPECT_EQ(alice.ok("space_members", args({{"spaceId", space_id}})).size(), 1u);
}

}  // namespace
}  // namespace zelk::commands::test
