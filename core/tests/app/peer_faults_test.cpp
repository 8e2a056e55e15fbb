// Failures a peer causes, end to end with real parties against a real zelk-relay on loopback:
// a contact who fills its own inbox at the relay (the relay's inbox bound set low) and then
// sends bodies whose answers go to that inbox, in a group as well as in a one-to-one chat.
// Each such failure is that peer's: the poll still succeeds and every other contact's text
// arrives in the same poll. Also the bound on the posts one contact's bodies cause in a poll,
// across its conversations. Waiting for push delivery is a bounded loop; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/devices/devices.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/inbound/sender_share.h"
#include "app/members.h"
#include "app/messaging/send_message.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "base/random.h"
#include "records/thread.h"
#include "support/app_party.h"
#include "support/relay_server.h"
#include "transport/envelope.h"

namespace zelk::app {
namespace {

using test::connect;
using test::member_count;
using test::member_of;
using test::Party;
using test::poll_all_until;
using test::poll_until;
using test::posts_to;
using test::text_of;
using test::thread_of;

constexpr std::string_view kHost = "relay.test";
// Envelopes one inbox holds at this test's relay: far more than the victim ever receives here,
// few enough that a party fills its own inbox with a few dozen posts.
constexpr int kInboxMax = 80;

class PeerFaults : public test::PartiesTest {
 protected:
  void SetUp() override {
    test::RelayOptions options;
    options.tls = false;
    options.extra_args = {"--inbox-max-count", std::to_string(kInboxMax)};
    relay_ = test::RelayServer::start(options);
  }

  // `owner` posts to its own inbox until the relay refuses with "inbox full".
  void fill_inbox(Party& owner) {
    transport::Envelope junk;
    junk.route = random_id16();
    junk.from = owner.key();
    junk.to = owner.key();
    junk.kind = transport::EnvelopeKind::Ctrl;
    junk.ciphertext = Bytes{'{', '}'};
    for (int i = 0; i <= kInboxMax; ++i) {
      auto posted = owner->transport.post_envelope(junk);
      if (posted) continue;
      ASSERT_EQ(posted.error().status, 507) << posted.error().text;
      ASSERT_EQ(posted.error().reason, "inbox full");
      return;
    }
    FAIL() << "the inbox never filled";
  }
};

// The relay's default bounds: one contact's bodies by the hundred fit into the victim's inbox.
class PeerShares : public test::PartiesTest {};

bool shows_text(Party& party, const Id16& thread, const std::string& text) {
  const auto& messages = thread_of(party, thread).messages;
  return std::any_of(messages.begin(), messages.end(),
                     [&](const records::MessageDto& m) { return m.text == text; });
}

std::size_t queued_on(Party& to, const Id16& leg) {
  const Id16 route = channel_id(leg);
  const auto queued = to.queued();
  return static_cast<std::size_t>(
      std::count_if(queued.begin(), queued.end(),
                    [&](const transport::Envelope& e) { return e.route == route; }));
}

// A key larger than any a party draws in practice: the receiver of a roster naming it makes
// the introduction itself.
Key32 large_key() {
  Key32 key;
  key.bytes = random_bytes32();
  std::fill(key.bytes.begin(), key.bytes.begin() + 8, std::uint8_t{0xff});
  return key;
}

TEST_F(PeerFaults, AContactsFullInboxFailsOnlyItsOwnBodiesAndEveryTextArrivesInThatPoll) {
  Party& bob = party("bob");
  // Mallory and her second identity; the smaller key offers introductions in a group.
  Party& first = party("mallory");
  Party& second = party("accomplice");
  const test::ByKey keys = test::by_key(first, second);
  Party& mallory = *keys.smaller;
  Party& accomplice = *keys.larger;

  // Bob's group with both, not meshed yet: neither polls, so no introduction has been passed on.
  auto created = create_group(bob.app(), "club", {"Mallory", "Accomplice"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(mallory.app(), created->tickets[0], "Bob"));
  ASSERT_TRUE(redeem_invite(accomplice.app(), created->tickets[1], "Bob"));
  poll_until(bob, [&] { return member_count(bob, group) == 2; });
  // Room for more, so that a roster naming a stranger makes an introduction.
  test::edit_thread(bob, group).max_seats = 8;
  ASSERT_TRUE(save_thread(bob.app(), group));
  const Id16 group_leg = member_of(bob, group, mallory)->leg;
  const Id16 chat = connect(bob, "Mallory", mallory, "Bob");

  std::vector<Party*> friends;
  std::vector<Id16> chats;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "friend" + std::to_string(i);
    friends.push_back(&party(name));
    chats.push_back(connect(bob, name, *friends.back(), "Bob"));
  }
  fill_inbox(mallory);
  fill_inbox(accomplice);

  struct Case {
    const char* name;
    Id16 leg;  // the conversation Mallory sends it over
    MessageBody body;
    Party* refusing;  // whose full inbox Bob's answer goes to
  };
  const Case cases[] = {
      {"a mesh offer naming a member whose inbox is full, in a group", group_leg,
       MessageBody{MessageBody::MeshOffer{accomplice.key(), "zelk://invite/x"}}, &accomplice},
      {"a roster whose introduction goes back to a full inbox, in a group", group_leg,
       MessageBody{MessageBody::Roster{{{large_key(), "Stranger"}}}}, &mallory},
      {"a device announcement answered into a full inbox, in a one-to-one chat", chat,
       MessageBody{MessageBody::DeviceAnnounce{{large_key()}}}, &mallory},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int refused_before =
        relay_->stats().count("POST", "/inbox/" + c.refusing->key_hex(), 507);
    ASSERT_TRUE(send_to_conversation(mallory.app(), c.leg, c.body));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < friends.size(); ++i) {
      texts.push_back("text " + std::to_string(round) + "." + std::to_string(i));
      ASSERT_TRUE(send_message(friends[i]->app(), id_to_hex(chats[i]), texts.back()));
    }
    ++round;
    ASSERT_TRUE(test::eventually([&] {
      if (queued_on(bob, c.leg) == 0) return false;
      for (const Id16& id : chats) {
        if (queued_on(bob, id) == 0) return false;
      }
      return true;
    }));
    // One poll takes everything in: the answer the full inbox refuses is dropped on its own.
    auto polled = poll(bob.app());
    EXPECT_TRUE(polled) << text_of(polled.error());
    // What a failed poll left is taken up by the next, so that each case is judged on its own.
    if (!polled) {
      (void)poll(bob.app());
      continue;
    }
    EXPECT_EQ(*polled, friends.size());
    for (std::size_t i = 0; i < friends.size(); ++i) {
      EXPECT_TRUE(shows_text(bob, chats[i], texts[i])) << texts[i];
    }
    // The answer did go out, and the relay refused it.
    EXPECT_GT(relay_->stats().count("POST", "/inbox/" + c.refusing->key_hex(), 507),
              refused_before);
  }
}

// A contact floods Bob with bodies that each make Bob post: mesh offers in a group, and
// invites for Bob's second device in their one-to-one chat. One poll takes them all, and the
// posts they cause together stay within the contact's share of the poll; a repeated offer for
// the same introduction posts nothing new.
// A group send whose first member's inbox is full reaches every other member in the same
// command: the full inbox is that member's fault, and only its frame waits for later polls.
TEST_F(PeerFaults, AGroupSendPastAMembersFullInboxReachesTheOthersAtOnce) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  auto created = create_group(alice.app(), "club", {"Bob", "Carol"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  ASSERT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Alice"));
  poll_until(alice, [&] { return member_count(alice, group) == 2; });
  const bool bob_first = thread_of(alice, group).members.front().identity == bob.key();
  Party& full = bob_first ? bob : carol;
  Party& other = bob_first ? carol : bob;
  fill_inbox(full);

  auto sent = send_message(alice.app(), id_to_hex(group), "to all of you");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Transport) << text_of(sent.error());
  EXPECT_TRUE(shows_text(alice, group, "to all of you"));
  // The members' own copy of the group has the group's id.
  ASSERT_TRUE(poll(other.app()));
  EXPECT_TRUE(shows_text(other, group, "to all of you"))
      << "the member after the full inbox did not get the message in that command";
}

TEST_F(PeerShares, OneContactsBodiesCauseBoundedPostsInOnePoll) {
  Party& bob = party("bob");
  Party& laptop = party("bob-laptop");
  Party& first = party("mallory");
  Party& second = party("carol");
  const test::ByKey keys = test::by_key(first, second);
  Party& mallory = *keys.smaller;
  Party& carol = *keys.larger;
  test::link_devices(bob, "Laptop", laptop, "Phone");

  auto created = create_group(bob.app(), "club", {"Mallory", "Carol"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(mallory.app(), created->tickets[0], "Bob"));
  ASSERT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Bob"));
  poll_until(bob, [&] { return member_count(bob, group) == 2; });
  const Id16 group_leg = member_of(bob, group, mallory)->leg;
  const Id16 chat = connect(bob, "Mallory", mallory, "Bob");
  // Whatever the set-up made Bob send is out before counting.
  ASSERT_TRUE(poll(bob.app()));

  constexpr int kBodies = 300;
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_TRUE(send_to_conversation(
        mallory.app(), group_leg,
        MessageBody{MessageBody::MeshOffer{carol.key(), "zelk://invite/" + std::to_string(i)}}));
    ASSERT_TRUE(send_to_conversation(
        mallory.app(), chat,
        MessageBody{MessageBody::DeviceInvite{chat, laptop.key(), "zelk://invite/x"}}));
  }
  ASSERT_TRUE(test::eventually(
      [&] { return queued_on(bob, group_leg) >= kBodies && queued_on(bob, chat) >= kBodies; }));
  const int to_carol = posts_to(*relay_, carol);
  const int to_laptop = posts_to(*relay_, laptop);
  auto polled = poll(bob.app());
  ASSERT_TRUE(polled) << text_of(polled.error());
  EXPECT_EQ(queued_on(bob, group_leg), 0u);
  EXPECT_EQ(queued_on(bob, chat), 0u);
  // The offer for Carol is passed on once, however often it comes.
  EXPECT_EQ(posts_to(*relay_, carol) - to_carol, 1);
  const int relayed = posts_to(*relay_, laptop) - to_laptop;
  EXPECT_GT(relayed, 0);
  EXPECT_LE(static_cast<std::size_t>(relayed + 1), kRequestsPerSenderPerPoll);
}

}  // namespace
}  // namespace zelk::app
