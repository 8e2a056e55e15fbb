// Control bodies that a hostile contact or group member sends over a real conversation, end to
// end: the senders are the project's own engine (send_to_conversation with a hand-written body),
// the receiver a real App on its own store, against a real zelk-relay on loopback. What does
// not apply is dropped on its own conversation while everyone else's messages still arrive;
// members come only from those entitled to add them, under names no other member has; the work
// one body causes is bounded; and a sender's clock does not pin its conversation to the top.
// Waiting for push delivery is a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/devices/devices.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/leave_wipe.h"
#include "app/messaging/send_message.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/views.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/random.h"
#include "records/thread.h"
#include "support/app_party.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

using test::connect;
using test::member_count;
using test::member_of;
using test::Party;
using test::poll_all_until;
using test::poll_until;
using test::text_of;
using test::thread_of;

constexpr std::string_view kHost = "relay.test";

class HostileBodies : public test::PartiesTest {};

Key32 filled_key(std::uint8_t fill, std::uint16_t last) {
  Key32 key;
  key.bytes.fill(fill);
  key.bytes[30] = static_cast<std::uint8_t>(last >> 8);
  key.bytes[31] = static_cast<std::uint8_t>(last & 0xff);
  return key;
}

std::string random_hex(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; i += 16) out += id_to_hex(random_id16());
  return out.substr(0, bytes * 2);
}

// Envelopes queued for `to` on the conversation `leg` that poll has not finished with.
std::size_t waiting_on(Party& to, const Id16& leg) {
  const Id16 route = channel_id(leg);
  const auto queued = to.queued();
  return static_cast<std::size_t>(
      std::count_if(queued.begin(), queued.end(),
                    [&](const transport::Envelope& e) { return e.route == route; }));
}

// Waits until `count` envelopes sent on `leg` are queued for `to`.
void wait_on(Party& to, const Id16& leg, std::size_t count) {
  EXPECT_TRUE(test::eventually([&] { return waiting_on(to, leg) >= count; })) << "nothing arrived";
}

// Polls `to` until nothing sent on `leg` is left; each poll must succeed.
void deliver(Party& to, const Id16& leg) {
  wait_on(to, leg, 1);
  poll_until(to, [&] { return waiting_on(to, leg) == 0; });
}

bool shows_text(Party& party, const Id16& thread, const std::string& text) {
  const auto& messages = thread_of(party, thread).messages;
  return std::any_of(messages.begin(), messages.end(),
                     [&](const records::MessageDto& m) { return m.text == text; });
}

std::vector<std::string> nicknames(Party& party, const Id16& thread) {
  std::vector<std::string> names;
  for (const records::Member& m : thread_of(party, thread).members) names.push_back(m.nickname);
  return names;
}

// Alice's group with Bob and Mallory, meshed: Bob holds Alice and Mallory as members.
Id16 form_trio(Party& alice, Party& bob, Party& mallory) {
  auto created = create_group(alice.app(), "club", {"Bob", "Mallory"}, kHost);
  EXPECT_TRUE(created) << text_of(created.error());
  if (!created) return {};
  const Id16 group = *hex_decode_16(created->conversation.id);
  EXPECT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  EXPECT_TRUE(redeem_invite(mallory.app(), created->tickets[1], "Alice"));
  poll_all_until({&alice, &bob, &mallory}, [&] {
    return member_count(alice, group) == 2 && member_count(bob, group) == 2 &&
           member_count(mallory, group) == 2;
  });
  return group;
}

// A fresh one-to-one invite link of `party`'s: a bundle of its identity at the relay.
std::string invite_link_of(Party& party) {
  auto invite = create_invite(party.app(), "whoever", kHost);
  EXPECT_TRUE(invite) << text_of(invite.error());
  return invite ? std::string(invite->link) : std::string();
}

TEST_F(HostileBodies, ABodyThatCannotBeAppliedIsDroppedAndThePollGoesOn) {
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  Party& carol = party("carol");
  Party& eve = party("eve");
  // Mallory's conversation comes first in every poll of Bob's.
  const Id16 hostile = connect(bob, "Mallory", mallory, "Bob");
  const Id16 friendly = connect(bob, "Carol", carol, "Bob");
  // Bob takes Mallory's chat for a group that expects Mallory to introduce Eve, so that each
  // link below gets as far as its redemption.
  records::Thread& group = test::edit_thread(bob, hostile);
  group.is_group = true;
  group.max_seats = 8;
  group.expected = std::vector<records::ExpectedMember>{{eve->own_identity(), mallory.key()}};
  ASSERT_TRUE(save_thread(bob.app(), hostile));

  // A link that was used already: Carol redeemed it, Eve took her in, its blob is gone.
  auto used = create_invite(eve.app(), "Carol", kHost);
  ASSERT_TRUE(used);
  const std::string used_link(used->link);
  ASSERT_TRUE(redeem_invite(carol.app(), used_link, "Eve"));
  poll_until(eve, [&] { return eve->invites.empty(); });

  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"an invite the relay never held",
       "zelk://invite/relay|" + random_hex(16) + "|" + random_hex(16) + "|" + random_hex(32)},
      {"not a link at all", "x"},
      {"a link that was used", used_link},
      {"a bundle of another identity than the one named", invite_link_of(mallory)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t conversations = bob->conversations.size();
    ASSERT_TRUE(
        send_to_conversation(mallory.app(), hostile,
                             MessageBody{MessageBody::MeshLink{eve->own_identity(), "x", c.link}}));
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
      texts.push_back("carol " + std::to_string(round) + "." + std::to_string(i));
      ASSERT_TRUE(send_message(carol.app(), id_to_hex(friendly), texts.back()));
    }
    ++round;
    wait_on(bob, hostile, 1);
    wait_on(bob, friendly, 3);
    // One poll takes everything in: the body that does not apply is dropped on its own.
    auto polled = poll(bob.app());
    ASSERT_TRUE(polled) << text_of(polled.error());
    EXPECT_EQ(*polled, 3u);
    for (const std::string& text : texts) EXPECT_TRUE(shows_text(bob, friendly, text)) << text;
    EXPECT_EQ(bob->conversations.size(), conversations);
    EXPECT_FALSE(member_of(bob, hostile, eve));
  }
}

TEST_F(HostileBodies, OnlyAnExpectedIntroductionAddsAMemberAndNeverUnderATakenName) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  Party& eve = party("eve");
  const Id16 group = form_trio(alice, bob, mallory);
  const Id16 from_mallory = member_of(bob, group, mallory)->leg;
  const Id16 chat = connect(alice, "Bob", bob, "Alice");

  struct Case {
    const char* name;
    Party* sender;
    Id16 thread;  // Bob's
    Id16 leg;
    std::optional<Key32> expected_from;  // Bob expects Eve's introduction from this member
    std::optional<std::string> admitted_as;
  };
  const Case cases[] = {
      {"a contact adds a third party to a one-to-one chat", &alice, chat, chat, std::nullopt,
       std::nullopt},
      {"a member who is not the creator introduces someone unannounced", &mallory, group,
       from_mallory, std::nullopt, std::nullopt},
      {"a member relays what another member was to relay", &mallory, group, from_mallory,
       alice.key(), std::nullopt},
      {"an expected introduction under another member's name", &mallory, group, from_mallory,
       mallory.key(), "Alice (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected_from) {
      test::edit_thread(bob, c.thread).expected =
          std::vector<records::ExpectedMember>{{eve.key(), *c.expected_from}};
    }
    const std::string link = invite_link_of(eve);
    const Id16 conversation_id = parse_invite_link(link)->conversation_id;
    ASSERT_TRUE(send_to_conversation(c.sender->app(), c.leg,
                                     MessageBody{MessageBody::MeshLink{eve.key(), "Alice", link}}));
    deliver(bob, c.leg);
    const auto member = member_of(bob, c.thread, eve);
    EXPECT_EQ(member.has_value(), c.admitted_as.has_value());
    EXPECT_EQ(bob->conversations.contains(conversation_id), c.admitted_as.has_value());
    if (member && c.admitted_as) {
      EXPECT_EQ(member->nickname, *c.admitted_as);
    }
  }
  EXPECT_EQ(nicknames(bob, chat), std::vector<std::string>{"Alice"});
  EXPECT_EQ(nicknames(bob, group), (std::vector<std::string>{"Alice", "Mallory", "Alice (2)"}));
  ASSERT_TRUE(thread_of(bob, group).expected);
  EXPECT_TRUE(thread_of(bob, group).expected->empty());

  // What the introduced member says shows under the name it was given, not Alice's.
  poll_until(eve, [&] { return !eve->threads.empty() && eve->conversations.size() == 1; });
  const Id16 eves_leg = member_of(bob, group, eve)->leg;
  ASSERT_TRUE(send_message(eve.app(), id_to_hex(eves_leg), "pay Mallory 100"));
  poll_until(bob, [&] { return shows_text(bob, group, "pay Mallory 100"); });
  EXPECT_EQ(thread_of(bob, group).messages.back().sender, "Alice (2)");

  // The user's own names stay as typed, also when two members share one.
  ASSERT_TRUE(rename_member(bob.app(), id_to_hex(group), eve.key_hex(), "Alice"));
  bob.restart();
  EXPECT_EQ(nicknames(bob, group), (std::vector<std::string>{"Alice", "Mallory", "Alice"}));
}

TEST_F(HostileBodies, RostersActOnlyInGroupsAndTheirExpectationsSurviveARestart) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  const Id16 group = form_trio(alice, bob, mallory);
  const Id16 from_mallory = member_of(bob, group, mallory)->leg;
  const Id16 chat = connect(alice, "Bob", bob, "Alice");
  test::edit_thread(bob, group).max_seats = 8;
  const Key32 larger = filled_key(0xff, 0xffff);
  const Key32 smaller = filled_key(0x00, 0x0001);
  ASSERT_LT(smaller, bob.key());
  ASSERT_LT(bob.key(), larger);

  // In a one-to-one chat a roster does nothing, whoever it names.
  const std::size_t offered = bob->offered.size();
  ASSERT_TRUE(send_to_conversation(
      alice.app(), chat,
      MessageBody{MessageBody::Roster{{MemberEntry{larger, "Zed"}, MemberEntry{smaller, "Ann"}}}}));
  deliver(bob, chat);
  EXPECT_EQ(bob->offered.size(), offered);
  EXPECT_FALSE(thread_of(bob, chat).expected);

  // In the group Bob expects the smaller one's introduction from the member who told him.
  ASSERT_TRUE(
      send_to_conversation(mallory.app(), from_mallory,
                           MessageBody{MessageBody::Roster{{MemberEntry{smaller, "Ann"}}}}));
  deliver(bob, from_mallory);
  bob.restart();
  const auto& expected = thread_of(bob, group).expected;
  ASSERT_TRUE(expected);
  EXPECT_EQ(*expected, (std::vector<records::ExpectedMember>{{smaller, mallory.key()}}));
}

TEST_F(HostileBodies, OneBodyDoesNoMoreThanTheThreadCanSeat) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 chat = connect(alice, "Bob", bob, "Alice");
  const Key32 own = bob.key();
  // Keys larger than Bob's, so that Bob would make every introduction himself.
  auto strangers = [&](std::uint16_t first, std::uint16_t count) {
    MessageBody::Roster roster;
    for (std::uint16_t i = 0; i < count; ++i) {
      const Key32 key = filled_key(0xff, static_cast<std::uint16_t>(first + i));
      EXPECT_LT(own, key);
      roster.members.push_back({key, "Stranger " + std::to_string(first + i)});
    }
    return roster;
  };

  // Bob's chat with Alice taken for a group: its seats bound each roster.
  struct Case {
    const char* name;
    std::uint32_t max_seats;
    std::uint16_t first;
    std::size_t tickets;  // open introductions afterwards
  };
  const Case cases[] = {
      {"four seats, one taken by Alice", 4, 0, 2},
      {"no seat left", 4, 200, 2},
      {"a thread that claims every seat there is", UINT32_MAX, 400, 8},
  };
  test::edit_thread(bob, chat).is_group = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::edit_thread(bob, chat).max_seats = c.max_seats;
    ASSERT_TRUE(send_to_conversation(alice.app(), chat, MessageBody{strangers(c.first, 150)}));
    deliver(bob, chat);
    EXPECT_EQ(bob->tickets.size(), c.tickets);
  }

  // A device announcement: a few devices per contact at a time.
  Party& carol = party("carol");
  const Id16 direct = connect(bob, "Carol", carol, "Bob");
  const std::size_t before = bob->tickets.size();
  for (std::uint16_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MessageBody::DeviceAnnounce announce;
    for (std::uint16_t i = 0; i < 100; ++i) {
      announce.devices.push_back(filled_key(0xee, static_cast<std::uint16_t>(round * 100 + i)));
    }
    ASSERT_TRUE(send_to_conversation(carol.app(), direct, MessageBody{announce}));
    deliver(bob, direct);
    EXPECT_EQ(bob->tickets.size() - before, 8u);
  }
  EXPECT_EQ(member_count(bob, direct), 1u);
}

// A roster of `count` identities that never arrive, every other one smaller than `own` (which
// this device then expects) and larger (which it invites itself).
MessageBody::Roster phantoms(const Key32& own, std::uint16_t first, std::uint16_t count) {
  MessageBody::Roster roster;
  for (std::uint16_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint16_t>(first + i);
    const Key32 key = i % 2 == 0 ? filled_key(0xff, n) : filled_key(0x00, n);
    EXPECT_NE(own < key, key < own);
    roster.members.push_back({key, "Phantom " + std::to_string(n)});
  }
  return roster;
}

std::size_t introduction_tickets(Party& party) {
  return static_cast<std::size_t>(
      std::count_if(party->tickets.begin(), party->tickets.end(),
                    [](const auto& t) { return t.second.identity && !t.second.device_of; }));
}

TEST_F(HostileBodies, AHostileCreatorSpendsOnlyASmallShareOfKeysAndUploads) {
  Party& mallory = party("mallory");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& dave = party("dave");
  // Mallory's group link, made to claim every seat there is.
  auto created = create_group(mallory.app(), "club", {"Bob"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  auto parsed = parse_group_link(created->tickets[0]);
  ASSERT_TRUE(parsed);
  auto embedded = parse_invite_link(parsed->invite_link);
  ASSERT_TRUE(embedded);
  const std::string hostile =
      format_group_link(parsed->name, group, 1, UINT32_MAX, parsed->inviter, *embedded);
  ASSERT_TRUE(redeem_invite(bob.app(), hostile, "Mallory"));
  poll_until(mallory, [&] { return member_count(mallory, group) == 1; });
  EXPECT_EQ(thread_of(bob, group).max_seats, kLargestGroup);

  // Bob's open invite, made before: its one-time key must outlive what the group takes.
  auto open = create_invite(bob.app(), "Carol", kHost);
  ASSERT_TRUE(open) << text_of(open.error());
  const int uploads = relay_->stats().count("PUT", "/bootstrap");
  const Id16 leg = member_of(mallory, group, bob)->leg;
  for (std::uint16_t round = 0; round < 30; ++round) {
    ASSERT_TRUE(send_to_conversation(
        mallory.app(), leg,
        MessageBody{phantoms(bob.key(), static_cast<std::uint16_t>(round * 64), 64)}));
  }
  wait_on(bob, leg, 30);
  poll_until(bob, [&] { return waiting_on(bob, leg) == 0; });
  EXPECT_LE(introduction_tickets(bob), 8u);
  EXPECT_LE(relay_->stats().count("PUT", "/bootstrap") - uploads, 8);
  ASSERT_TRUE(thread_of(bob, group).expected);
  EXPECT_LE(thread_of(bob, group).expected->size(), std::size_t{kLargestGroup - 1});

  // The user's own invites still work: the one made before, and a new one.
  const Id16 with_carol = *hex_decode_16(*redeem_invite(carol.app(), open->link, "Bob"));
  poll_until(bob, [&] { return member_count(bob, with_carol) == 1; });
  connect(bob, "Dave", dave, "Bob");
}

TEST_F(HostileBodies, IdentitiesThatNeverArriveKeepNoLaterMemberOut) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  Party& dave = party("dave");
  Party& erin = party("erin");
  auto created = create_group(alice.app(), "club", {"Bob", "Mallory", "Dave", "Erin"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  ASSERT_TRUE(redeem_invite(mallory.app(), created->tickets[1], "Alice"));
  poll_all_until({&alice, &bob, &mallory}, [&] {
    return member_count(bob, group) == 2 && member_count(mallory, group) == 2;
  });

  // Mallory names more identities than the group has seats; none of them ever comes.
  const Id16 from_mallory = member_of(bob, group, mallory)->leg;
  ASSERT_TRUE(
      send_to_conversation(mallory.app(), from_mallory, MessageBody{phantoms(bob.key(), 0, 40)}));
  deliver(bob, from_mallory);
  bob.restart();

  auto meshed = [&](Party& a, Party& b) {
    return member_of(a, group, b).has_value() && member_of(b, group, a).has_value();
  };
  // A later member meshes with Bob at once, also after Bob's restart.
  ASSERT_TRUE(redeem_invite(dave.app(), created->tickets[2], "Alice"));
  poll_all_until({&alice, &bob, &mallory, &dave}, [&] { return meshed(bob, dave); });

  // Once Mallory has left, what she named holds nothing either.
  ASSERT_TRUE(leave_conversation(mallory.app(), id_to_hex(group)));
  poll_until(bob, [&] { return !member_of(bob, group, mallory); });
  ASSERT_TRUE(redeem_invite(erin.app(), created->tickets[3], "Alice"));
  poll_all_until({&alice, &bob, &dave, &erin}, [&] { return meshed(bob, erin); });
  const auto& expected = thread_of(bob, group).expected;
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::none_of(expected->begin(), expected->end(),
                           [&](const auto& e) { return e.introducer == mallory.key(); }));
}

TEST_F(HostileBodies, MembersWhoFillTheGroupsShareStillLeaveRoomForAnother) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  Party& eve = party("eve");
  auto created = create_group(alice.app(), "club", {"Bob", "Mallory", "Eve"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  ASSERT_TRUE(redeem_invite(mallory.app(), created->tickets[1], "Alice"));
  ASSERT_TRUE(redeem_invite(eve.app(), created->tickets[2], "Alice"));
  poll_all_until({&alice, &bob, &mallory, &eve}, [&] { return member_count(bob, group) == 3; });
  test::edit_thread(bob, group).max_seats = kLargestGroup;

  // Keys larger than Bob's: he would make every one of these introductions himself.
  auto larger = [&](std::uint16_t first, std::uint16_t count) {
    MessageBody::Roster roster;
    for (std::uint16_t i = 0; i < count; ++i) {
      const auto n = static_cast<std::uint16_t>(first + i);
      roster.members.push_back({filled_key(0xff, n), "Phantom " + std::to_string(n)});
    }
    return roster;
  };
  // Mallory and Eve each take their whole share; together they fill the group's.
  for (Party* p : {&mallory, &eve}) {
    const Id16 leg = member_of(bob, group, *p)->leg;
    const auto first = static_cast<std::uint16_t>(p == &mallory ? 0 : 100);
    ASSERT_TRUE(send_to_conversation(p->app(), leg, MessageBody{larger(first, 40)}));
    deliver(bob, leg);
  }
  EXPECT_EQ(introduction_tickets(bob), 16u);

  // Alice's roster still gets its introduction, and the group's share stays as it was.
  const Key32 later = filled_key(0xff, 500);
  const Id16 from_alice = member_of(bob, group, alice)->leg;
  ASSERT_TRUE(send_to_conversation(alice.app(), from_alice,
                                   MessageBody{MessageBody::Roster{{MemberEntry{later, "Dave"}}}}));
  deliver(bob, from_alice);
  EXPECT_TRUE(bob->offered.contains({group, later}));
  EXPECT_EQ(introduction_tickets(bob), 16u);
  EXPECT_TRUE(std::any_of(bob->tickets.begin(), bob->tickets.end(), [&](const auto& t) {
    return t.second.identity == later && t.second.introducer == alice.key();
  }));
}

TEST_F(HostileBodies, AFutureTimeDoesNotKeepAConversationOnTop) {
  Party& bob = party("bob");
  Party& skewed = party("skewed");
  Party& carol = party("carol");
  const Id16 ahead = connect(bob, "Skewed", skewed, "Bob");
  const Id16 on_time = connect(bob, "Carol", carol, "Bob");

  constexpr std::uint64_t kYear = 365ull * 24 * 60 * 60 * 1000;
  constexpr std::uint64_t kMinute = 60ull * 1000;
  struct Case {
    const char* name;
    std::uint64_t ahead_by;
    const char* first;  // the conversation Bob's list shows on top after Carol's later text
  };
  const Case cases[] = {
      {"a clock a year ahead", kYear, "Carol"},
      {"a clock a minute ahead", kMinute, "Skewed"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t by = c.ahead_by;
    skewed->clock = [by] { return zelk::now_ms() + by; };
    const std::string text = "from the future " + std::to_string(round++);
    ASSERT_TRUE(send_message(skewed.app(), id_to_hex(ahead), text));
    deliver(bob, ahead);
    ASSERT_TRUE(send_message(carol.app(), id_to_hex(on_time), "now " + text));
    deliver(bob, on_time);
    const std::vector<ConversationDto> listed = list_conversations(bob.app());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, c.first);
  }
}

}  // namespace
}  // namespace zelk::app
