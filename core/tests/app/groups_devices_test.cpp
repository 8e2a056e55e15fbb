// Groups, the member mesh and the user's own devices, end to end: three or four Apps in one
// process, each on its own store file and relay client, against a real zelk-relay on loopback.
// A group formed from one create_group, devices linked with codes (and a third through the
// second), mirrored copies, a contact's new device joining a conversation, the gates on rosters,
// mirrored copies and device links, and introduction links that only their invitee may redeem.
// Waiting for push delivery is a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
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
#include "app/messaging/send_message.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/trust/verification.h"
#include "app/views.h"
#include "base/hash.h"
#include "base/random.h"
#include "records/trust.h"
#include "session/safety_number.h"
#include "store/record_codecs.h"
#include "support/app_party.h"
#include "support/core_error_testing.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

using session::StateKind;
using test::connect;
using test::Party;
using test::poll_all_until;
using test::poll_until;
using test::RelayServer;
using test::text_of;
using test::wait_queued;

// This host goes into the links made here, and the tests parse those links again to check that it
// came through unchanged.
constexpr std::string_view kHost = "relay.test";
// The refusal checks compare whole CoreError values with these, so a call that fails for another
// reason fails the test as well.
const CoreError kNoSuch(CoreErrorKind::NoSuchConversation);
const CoreError kMalformedData(CoreErrorKind::MalformedData);
const CoreError kMalformedLink(CoreErrorKind::MalformedInviteLink);

using test::bootstrap_status;
using test::member_count;
using test::member_of;
using test::posts_to;
using test::thread_of;

// The direction counts as part of the match. A user's own message mirrored from another device is
// stored as "out", so callers that wait for such a copy must pass "out", because the default would
// never find it.
bool has_text(Party& party, const Id16& thread, std::string_view text,
              std::string_view direction = "in") {
  // A missing thread answers false instead of failing. Callers use this as a poll condition before
  // the first mirrored copy has created the thread on the receiving device.
  const records::Thread* found = party->threads.find(thread);
  if (found == nullptr) return false;
  return std::any_of(
      found->messages.begin(), found->messages.end(),
      [&](const records::MessageDto& m) { return m.text == text && m.direction == direction; });
}

// Finds the first message with this text, whatever its direction. Callers first wait until
// has_text holds. The reference points into the thread's own message vector, so read it before the
// party polls or sends again.
const records::MessageDto& message_with(Party& party, const Id16& thread, std::string_view text) {
  const auto& messages = thread_of(party, thread).messages;
  auto found = std::find_if(messages.begin(), messages.end(),
                            [&](const records::MessageDto& m) { return m.text == text; });
  EXPECT_NE(found, messages.end()) << text;
  return *found;
}

// Every member of the thread has an established conversation on its leg.
bool all_live(Party& party, const Id16& thread) {
  // A member whose leg has no conversation, such as one known only from a mirrored copy, makes
  // this false. A thread with no members passes the loop and answers true, so callers check
  // member_count beside it.
  for (const records::Member& member : thread_of(party, thread).members) {
    const session::Conversation* conversation = party->conversations.find(member.leg);
    if (conversation == nullptr || conversation->fsm.state.kind != StateKind::Established) {
      return false;
    }
  }
  return true;
}

// Builds keys whose order is known in advance: filled_key(0xff, 0xfe) and filled_key(0xff, 0xff)
// differ in their last byte alone. The roster test needs this, because which side makes an
// introduction depends on key order.
Key32 filled_key(std::uint8_t fill, std::uint8_t last) {
  Key32 key;
  key.bytes.fill(fill);
  key.bytes.back() = last;
  return key;
}

using test::by_key;

// The ticket `party` holds for an introduction of `identity`, or none.
std::optional<std::pair<Id16, Ticket>> ticket_for(Party& party, const Key32& identity) {
  // Tickets are keyed by invite id, so finding one by identity takes a scan. An open link's ticket
  // has no identity, and an empty optional equals no key, so those tickets are passed over.
  for (const auto& [invite_id, ticket] : party->tickets) {
    // The pair holds copies, so a test can go on using the invite id and ticket after the party
    // has used the ticket up and erased it.
    if (ticket.identity == identity) return std::pair{invite_id, ticket};
  }
  return std::nullopt;
}

// Adds nothing of its own: the named parties and the relay they share come from the base fixture.
class GroupsDevices : public test::PartiesTest {};

using test::link_devices;

// A group made by Alice with one link per name; Bob and Carol redeem theirs.
struct Club {
  Id16 group;
  // In the order the names were given: tickets[0] is Bob's and tickets[1] is Carol's. Redeeming
  // them the other way round would swap the nicknames Alice gives the two.
  std::vector<SecretText> tickets;
};

// Returns before Alice has polled, so she has not yet taken either redemption in and Bob and Carol
// do not know each other. Tests that watch single steps of the meeting start from here; the others
// use form_club.
Club start_club(Party& alice, Party& bob, Party& carol) {
  auto created = create_group(alice.app(), "club", {"Bob", "Carol"}, kHost);
  // GoogleTest evaluates the streamed text only when the check fails, so error() is not called on
  // a result that holds a value. The same form is used throughout these tests.
  EXPECT_TRUE(created) << text_of(created.error());
  // ASSERT macros return void and cannot be used in a function that returns a value, so a failed
  // creation is recorded above and an empty Club is handed back before the result is dereferenced.
  if (!created) return {};
  Club club{*hex_decode_16(created->conversation.id), created->tickets};
  EXPECT_TRUE(redeem_invite(bob.app(), club.tickets[0], "Alice"));
  EXPECT_TRUE(redeem_invite(carol.app(), club.tickets[1], "Alice"));
  return club;
}

// start_club, then every member polls until each knows the other two.
Id16 form_club(Party& alice, Party& bob, Party& carol) {
  const Club club = start_club(alice, bob, carol);
  // All three must keep polling in one loop, because each step waits on another member: Alice
  // admits both, one of them makes a link, Alice passes it on, the other redeems it, and the first
  // accepts. member_count leaves out the party itself, so two means a full club.
  poll_all_until({&alice, &bob, &carol}, [&] {
    return member_count(alice, club.group) == 2 && member_count(bob, club.group) == 2 &&
           member_count(carol, club.group) == 2;
  });
  return club.group;
}

TEST_F(GroupsDevices, CreatingAGroupMakesALinkPerName) {
  Party& alice = party("alice");
  auto created = create_group(alice.app(), "club", {"Bob", "Carol"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  EXPECT_EQ(created->conversation.name, "club");
  EXPECT_TRUE(created->conversation.is_group);
  // The creator takes a seat too: two names and Alice make three.
  EXPECT_EQ(created->conversation.max_seats, 3u);
  EXPECT_TRUE(created->conversation.members.empty());
  // The trust shown while nobody has joined. Once all members have live conversations the same
  // summary reads "encrypted-unverified", as EveryMemberOfAGroupTalksToEveryOther checks.
  EXPECT_EQ(created->conversation.trust, "degraded");
  ASSERT_EQ(created->tickets.size(), 2u);
  struct Seat {
    std::uint32_t seat;
    const char* label;
  };
  constexpr Seat kSeats[] = {{1, "Bob"}, {2, "Carol"}};
  for (const Seat& s : kSeats) {
    SCOPED_TRACE(s.label);
    // Seats in links count from 1 while the tickets vector counts from 0, so seat 2, Carol's, is
    // tickets[1].
    auto link = parse_group_link(created->tickets[s.seat - 1]);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->thread_id, group);
    EXPECT_EQ(link->seat, s.seat);
    EXPECT_EQ(link->seat_count, 3u);
    EXPECT_EQ(link->inviter, alice->own_identity());
    EXPECT_EQ(link->name, "club");
    // A group link wraps an ordinary invite link. The invite id inside it is the key under which
    // Alice keeps the ticket, which is how a later redemption finds its group and nickname.
    auto embedded = parse_invite_link(link->invite_link);
    ASSERT_TRUE(embedded);
    EXPECT_EQ(embedded->relay_host, kHost);
    ASSERT_TRUE(alice->tickets.contains(embedded->invite_id));
    // No identity is set, so the ticket is not bound to one person: whoever redeems the link gets
    // the label as nickname. Introduction tickets, in contrast, name their invitee.
    EXPECT_EQ(alice->tickets.at(embedded->invite_id), (Ticket{group, s.label, std::nullopt}));
  }
  // Counting, instead of only looking for the id, also catches a thread that was registered twice.
  EXPECT_EQ(std::count(alice->meta.threads.begin(), alice->meta.threads.end(), id_to_hex(group)),
            1);
}

TEST_F(GroupsDevices, GroupOfThreeMeetsThroughItsCreator) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Club club = start_club(alice, bob, carol);
  const Id16 group = club.group;
  // Alice alone is polled here. The two redemptions already wait for her, so she can admit both
  // members before either of them has polled and begun an introduction.
  EXPECT_EQ(poll_until(alice, [&] { return member_count(alice, group) == 2; }), 0u);
  EXPECT_TRUE(alice->tickets.empty());
  EXPECT_EQ(member_of(alice, group, bob)->nickname, "Bob");
  EXPECT_EQ(member_of(alice, group, carol)->nickname, "Carol");
  EXPECT_EQ(thread_of(alice, group).max_seats, 3u);

  // The member with the smaller key makes the introduction and hands it to the creator.
  const auto [smaller, larger] = by_key(bob, carol);
  const std::string larger_name = larger == &bob ? "Bob" : "Carol";
  const std::string smaller_name = smaller == &bob ? "Bob" : "Carol";
  poll_until(*smaller, [&] { return !(*smaller)->offered.empty(); });
  EXPECT_EQ((*smaller)->offered.size(), 1u);
  // The entry is the pair of thread and identity, so the same person can be introduced separately
  // in different threads.
  EXPECT_TRUE((*smaller)->offered.contains({group, (*larger)->own_identity()}));
  auto offered = ticket_for(*smaller, (*larger)->own_identity());
  ASSERT_TRUE(offered);
  // For a group introduction the member it goes through, here Alice, stands in the last field and
  // the fourth stays empty. An introduction of a contact's other device fills the fourth field
  // instead, as ContactLearnsANewDeviceAndReachesIt shows.
  EXPECT_EQ(offered->second, (Ticket{group, larger_name, (*larger)->own_identity(), std::nullopt,
                                     alice->own_identity()}));

  // The other one waits for it.
  wait_queued(*larger, 1);
  // One poll after the wait is enough, and the wait is what gives the next checks their meaning:
  // something has been taken in and still no offer was made. If the larger key offered as well,
  // the pair would end up with two links.
  ASSERT_TRUE(poll(larger->app()));
  EXPECT_TRUE((*larger)->offered.empty());
  EXPECT_TRUE((*larger)->tickets.empty());
  EXPECT_EQ(member_count(*larger, group), 1u);

  // The creator relays the introduction, the other member redeems it, the first one accepts.
  poll_until(alice, [&] { return !larger->queued().empty(); });
  poll_until(*larger, [&] { return member_count(*larger, group) == 2; });
  poll_until(*smaller, [&] { return member_count(*smaller, group) == 2; });
  // Accepting the invitee uses the ticket up. The entry in offered is a separate record and is not
  // checked here.
  EXPECT_TRUE((*smaller)->tickets.empty());
  struct Known {
    Party* on;
    Party* who;
    std::string nickname;
  };
  // Bob and Carol never named each other; each knows the other by the label Alice chose when she
  // made the group.
  const Known known[] = {
      {larger, smaller, smaller_name},
      {smaller, larger, larger_name},
      {&bob, &alice, "Alice"},
      {&carol, &alice, "Alice"},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.on->name() + " knows " + k.who->name());
    EXPECT_EQ(member_of(*k.on, group, *k.who)->nickname, k.nickname);
  }
}

TEST_F(GroupsDevices, EveryMemberOfAGroupTalksToEveryOther) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Id16 group = form_club(alice, bob, carol);

  // Group texts name their sender.
  struct Said {
    Party* from;
    std::string name;
    std::string text;
  };
  const Said said[] = {{&bob, "Bob", "bob to the club"},
                       {&carol, "Carol", "carol to the club"},
                       {&alice, "Alice", "alice to the club"}};
  for (const Said& s : said) {
    SCOPED_TRACE(s.text);
    auto sent = send_message(s.from->app(), id_to_hex(group), s.text);
    ASSERT_TRUE(sent) << text_of(sent.error());
    // The sender's own copy carries no sender name. The name is filled in by each receiver from
    // the nickname it has for the member, as the check on got.sender below shows.
    EXPECT_FALSE(sent->sender);
    for (Party* receiver : {&alice, &bob, &carol}) {
      // The sender gets no incoming copy of its own text, so waiting for one would run the loop to
      // its bound.
      if (receiver == s.from) continue;
      poll_until(*receiver, [&] { return has_text(*receiver, group, s.text); });
      const records::MessageDto& got = message_with(*receiver, group, s.text);
      EXPECT_EQ(got.sender, s.name);
      EXPECT_EQ(got.kind, "text");
    }
  }
  for (Party* p : {&alice, &bob, &carol}) {
    SCOPED_TRACE(p->name());
    EXPECT_EQ(member_count(*p, group), 2u);
    EXPECT_TRUE(all_live(*p, group));
    EXPECT_EQ(thread_summary(p->app(), thread_of(*p, group)).trust, "encrypted-unverified");
  }
  // The creator made no introduction herself; she only passed on the link that the member with the
  // smaller key had made.
  EXPECT_TRUE(alice->offered.empty());
  EXPECT_TRUE((*by_key(bob, carol).larger)->offered.empty());

  // The mesh survives a restart.
  for (Party* p : {&alice, &bob, &carol}) {
    SCOPED_TRACE(p->name());
    // The party is reopened from its store file, so members and established conversations found
    // afterwards must have been written to the store and not only kept in memory. References taken
    // from the party before this call must not be used after it.
    p->restart();
    EXPECT_EQ(member_count(*p, group), 2u);
    EXPECT_TRUE(all_live(*p, group));
  }
}

// With four, each member's introductions come from whichever member told it first: every pair
// still meets, each member under the name the creator gave it.
TEST_F(GroupsDevices, AGroupOfFourMeshes) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& dave = party("dave");
  auto created = create_group(alice.app(), "four", {"Bob", "Carol", "Dave"}, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  ASSERT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Alice"));
  ASSERT_TRUE(redeem_invite(dave.app(), created->tickets[2], "Alice"));
  Party* const everyone[] = {&alice, &bob, &carol, &dave};
  const std::pair<Party*, std::string> named[] = {
      {&alice, "Alice"}, {&bob, "Bob"}, {&carol, "Carol"}, {&dave, "Dave"}};
  // Three is everyone but the party itself. The condition also asks for live conversations,
  // because a member may be listed before its conversation is established, and the text sent below
  // needs the direct legs.
  poll_all_until({&alice, &bob, &carol, &dave}, [&] {
    return std::all_of(std::begin(everyone), std::end(everyone), [&](Party* p) {
      return member_count(*p, group) == 3 && all_live(*p, group);
    });
  });
  for (Party* p : everyone) {
    SCOPED_TRACE(p->name());
    std::vector<std::string> names;
    for (const records::Member& m : thread_of(*p, group).members) names.push_back(m.nickname);
    // The order in which members met differs from run to run, so the names are sorted before they
    // are compared. The expected list needs no sorting because named is already alphabetical: for
    // Carol it gives Alice, Bob, Dave.
    std::sort(names.begin(), names.end());
    std::vector<std::string> others;
    for (const auto& [member, name] : named) {
      if (member != p) others.push_back(name);
    }
    EXPECT_EQ(names, others);
    // The list of awaited introductions must be present and empty: present because the thread
    // keeps such a list, empty because every introduction it waited for has arrived. The first
    // check guards the dereference in the second.
    ASSERT_TRUE(thread_of(*p, group).expected);
    EXPECT_TRUE(thread_of(*p, group).expected->empty());
  }
  // Dave sends, not the creator, so delivery to Bob and Carol depends on conversations that came
  // from introductions and not from Alice's own links.
  ASSERT_TRUE(send_message(dave.app(), id_to_hex(group), "dave to all"));
  for (Party* p : {&alice, &bob, &carol}) {
    poll_until(*p, [&] { return has_text(*p, group, "dave to all"); });
    EXPECT_EQ(message_with(*p, group, "dave to all").sender, "Dave");
  }
}

TEST_F(GroupsDevices, GroupMembersAndAnInvitationIntoTheGroup) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Id16 group = form_club(alice, bob, carol);

  auto members = group_members(alice.app(), id_to_hex(group));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  for (const MemberDto& dto : *members) {
    // An id that is not Bob's is taken for Carol's here, and the comparison of the full id just
    // below fails if it belongs to neither.
    Party& who = dto.id == bob.key_hex() ? bob : carol;
    SCOPED_TRACE(who.name());
    EXPECT_EQ(dto.id, who.key_hex());
    EXPECT_EQ(dto.name, &who == &bob ? "Bob" : "Carol");
    // The expected number is computed from the two identity keys directly, so the list must use
    // each member's own key and not, say, the same one for both.
    EXPECT_EQ(dto.safety_number,
              session::compute_safety_number(alice->own_identity(), who->own_identity()));
    EXPECT_EQ(dto.trust, "encrypted-unverified");
    EXPECT_FALSE(dto.verified);
  }

  // An invitation sent into the group reaches both members as an invitation message.
  const std::string other_link = "zelk://group/elsewhere";
  auto invited = send_group_invite(alice.app(), id_to_hex(group), other_link, "chess");
  ASSERT_TRUE(invited) << text_of(invited.error());
  EXPECT_EQ(invited->text, "Invited to chess");
  EXPECT_EQ(invited->kind, "group_invite");
  // The invitation's n is its send time and not a message counter. Nothing has come back yet at
  // this point, so recv_ts is zero and delivered is false.
  EXPECT_EQ(invited->n, invited->ts);
  EXPECT_EQ(invited->recv_ts, 0u);
  EXPECT_FALSE(invited->delivered);
  EXPECT_EQ(invited->invite_link, other_link);
  EXPECT_EQ(thread_of(alice, group).messages.back(), *invited);
  EXPECT_EQ(thread_of(alice, group).last_preview, "Invited to chess");
  for (Party* p : {&bob, &carol}) {
    SCOPED_TRACE(p->name());
    // The thread may hold no messages before the invitation arrives, and back() on an empty vector
    // is undefined, so emptiness is tested first.
    poll_until(*p, [&] {
      const auto& messages = thread_of(*p, group).messages;
      return !messages.empty() && messages.back().kind == "group_invite";
    });
    EXPECT_EQ(thread_of(*p, group).messages.back().invite_link, other_link);
    EXPECT_EQ(thread_of(*p, group).messages.back().sender, "Alice");
  }
}

TEST_F(GroupsDevices, DeviceLinkedWithACode) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  EXPECT_TRUE(list_devices(laptop.app()).empty());
  // Each device starts with its own user id. Linking replaces the desktop's id with the laptop's,
  // which the comparison after the redemption confirms.
  EXPECT_NE(laptop->meta.user_id, desktop->meta.user_id);

  auto code = create_device_link(laptop.app(), "Desktop", kHost);
  ASSERT_TRUE(code) << text_of(code.error());
  auto parsed = parse_device_link(*code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_id, laptop->meta.user_id.bytes);
  EXPECT_EQ(parse_invite_link(parsed->invite_link)->relay_host, kHost);
  const Id16 self = self_thread_id(laptop.app());
  // The self thread's id is a hash of a fixed label and the user id. Devices that share the user
  // id therefore arrive at the same thread id on their own, and a device that takes over another's
  // user id moves to that user's self thread.
  EXPECT_EQ(self, blake2b_128({text_bytes("zelk-self"), ByteView(laptop->meta.user_id.bytes)}));
  const records::Thread& made = thread_of(laptop, self);
  EXPECT_TRUE(made.is_self);
  EXPECT_TRUE(made.is_group);
  EXPECT_EQ(made.name, "My devices");
  EXPECT_EQ(made.max_seats, 64u);
  EXPECT_TRUE(made.members.empty());
  EXPECT_EQ(std::count(laptop->meta.threads.begin(), laptop->meta.threads.end(), id_to_hex(self)),
            1);
  // Making a code is enough to create the self thread and one open ticket in it; the thread has no
  // members until the other device's redemption is taken in.
  ASSERT_EQ(laptop->tickets.size(), 1u);
  EXPECT_EQ(laptop->tickets.begin()->second, (Ticket{self, "Desktop", std::nullopt}));

  auto redeemed = redeem_device_link(desktop.app(), *code, "Laptop");
  ASSERT_TRUE(redeemed) << text_of(redeemed.error());
  EXPECT_EQ(*redeemed, laptop.key_hex());
  // The desktop changes over at once, before the laptop has polled. The laptop learns of the
  // desktop only in the poll below, and until then only one side lists the other.
  EXPECT_EQ(desktop->meta.user_id, laptop->meta.user_id);
  EXPECT_EQ(self_thread_id(desktop.app()), self);
  EXPECT_TRUE(is_own_device(desktop.app(), laptop->own_identity()));
  EXPECT_EQ(poll_until(laptop, [&] { return member_count(laptop, self) == 1; }), 0u);
  EXPECT_TRUE(laptop->tickets.empty());

  // The same code again answers the device it linked to, with no request, also after a restart;
  // on a device it did not link, the used-up code is still refused.
  for (const char* when : {"at once", "after a restart"}) {
    SCOPED_TRACE(when);
    // Both kinds of request that a redemption could make are added up, the fetch of the invite and
    // the post to an inbox, so an unchanged sum shows that the answer came from what the desktop
    // already knows.
    const int requests =
        relay_->stats().count("POST", "/inbox/") + relay_->stats().count("GET", "/bootstrap/");
    auto again = redeem_device_link(desktop.app(), *code, "Laptop again");
    ASSERT_TRUE(again) << text_of(again.error());
    EXPECT_EQ(*again, laptop.key_hex());
    EXPECT_EQ(
        relay_->stats().count("POST", "/inbox/") + relay_->stats().count("GET", "/bootstrap/"),
        requests);
    EXPECT_EQ(member_count(desktop, self), 1u);
    // The name given with the repeated code, "Laptop again", is not taken; the device keeps the
    // one from the first redemption.
    EXPECT_EQ(member_of(desktop, self, laptop)->nickname, "Laptop");
    // Restarting at the end of the round makes the second round the "after a restart" case.
    desktop.restart();
  }

  // Each lists the other under the name it was given there.
  struct Listed {
    Party* on;
    Party* other;
    std::string name;
  };
  for (const Listed& l :
       {Listed{&laptop, &desktop, "Desktop"}, Listed{&desktop, &laptop, "Laptop"}}) {
    const std::vector<MemberDto> devices = list_devices(l.on->app());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, l.other->key_hex());
    EXPECT_EQ(devices[0].name, l.name);
    EXPECT_EQ(devices[0].trust, "encrypted-unverified");
    // The self thread is no conversation of the list.
    for (const ConversationDto& listed : list_conversations(l.on->app())) {
      EXPECT_NE(listed.id, id_to_hex(self));
    }
  }

  // A message sent from the laptop appears on the desktop.
  Party& bob = party("bob");
  const Id16 chat = connect(laptop, "Bob", bob, "Alice");
  auto sent = send_message(laptop.app(), id_to_hex(chat), "sent from the laptop");
  ASSERT_TRUE(sent) << text_of(sent.error());
  // The laptop is not polled between the send and this wait, so the copy must have been posted by
  // send_message itself. It arrives as "out", since it is the user's own message, and leaves the
  // unread count at zero.
  EXPECT_EQ(poll_until(desktop, [&] { return has_text(desktop, chat, sent->text, "out"); }), 0u);
  const records::Thread& mirrored = thread_of(desktop, chat);
  EXPECT_EQ(mirrored.name, "Bob");
  EXPECT_FALSE(mirrored.is_group);
  ASSERT_EQ(mirrored.members.size(), 1u);
  EXPECT_EQ(mirrored.members[0].identity, bob->own_identity());
  EXPECT_EQ(mirrored.members[0].nickname, "Bob");
  // The desktop has no conversation with Bob, only a copy of the thread. His entry gets a leg id
  // derived from the thread and his identity, so every copy yields the same id, and the check
  // below confirms that no conversation stands behind it.
  const Id16 shadow = blake2b_128(
      {text_bytes("zelk-shadow"), ByteView(chat.bytes), ByteView(bob->own_identity().bytes)});
  EXPECT_EQ(mirrored.members[0].leg, shadow);
  EXPECT_FALSE(desktop->conversations.contains(shadow));
  const records::MessageDto& copy = mirrored.messages.back();
  // A mirrored copy has no counter of its own on this device, so n is zero. It keeps the sending
  // device's timestamp and counts as delivered from the start.
  EXPECT_EQ(copy.n, 0u);
  EXPECT_EQ(copy.ts, sent->ts);
  EXPECT_EQ(copy.kind, "text");
  EXPECT_TRUE(copy.delivered);
  EXPECT_FALSE(copy.sender);
  EXPECT_EQ(mirrored.unread, 0u);
  EXPECT_EQ(mirrored.last_preview, sent->text);

  // What the devices share survives a restart.
  laptop.restart();
  desktop.restart();
  EXPECT_EQ(desktop->meta.user_id, laptop->meta.user_id);
  EXPECT_EQ(list_devices(laptop.app()).size(), 1u);
  EXPECT_EQ(list_devices(desktop.app()).size(), 1u);
  EXPECT_TRUE(has_text(desktop, chat, sent->text, "out"));

  // Unlinking is local: the laptop forgets the desktop and no longer copies anything to it.
  ASSERT_TRUE(unlink_device(laptop.app(), desktop.key_hex()));
  EXPECT_TRUE(list_devices(laptop.app()).empty());
  // The laptop has already dropped its entry for the desktop, so the leg is read on the desktop.
  // Both ends of a conversation use the same id.
  const Id16 leg = member_of(desktop, self, laptop)->leg;
  EXPECT_FALSE(laptop->conversations.contains(leg));
  // The result has two layers: the outer one says the store could be read, the inner one whether a
  // record exists. Both are checked, so a failed read cannot pass for a deleted record.
  auto record = store::get_blob(laptop->store, store::kConversationsPrefix, id_to_hex(leg));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_value());
  EXPECT_EQ(laptop->meta.user_id, desktop->meta.user_id);
  // Copies to own devices are posted during the send, so comparing the count right after
  // send_message is enough to show that none went out.
  const int posts = posts_to(*relay_, desktop);
  ASSERT_TRUE(send_message(laptop.app(), id_to_hex(chat), "not copied"));
  EXPECT_EQ(posts_to(*relay_, desktop), posts);
  EXPECT_EQ(list_devices(desktop.app()).size(), 1u);
}

TEST_F(GroupsDevices, ThirdDeviceJoinsThroughTheSecond) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& phone = party("phone");
  link_devices(laptop, "Desktop", desktop, "Laptop");
  // The desktop's code carries the shared user id, so the phone joins the same self thread,
  // and meets the laptop through the desktop.
  link_devices(desktop, "Phone", phone, "Desktop");
  EXPECT_EQ(phone->meta.user_id, laptop->meta.user_id);
  const Id16 self = self_thread_id(laptop.app());
  EXPECT_EQ(self_thread_id(phone.app()), self);
  // The laptop and the phone never exchange a code. They meet only through an introduction that
  // the desktop passes on, so all three have to poll until each lists the other two.
  poll_all_until({&laptop, &desktop, &phone}, [&] {
    return member_count(laptop, self) == 2 && member_count(desktop, self) == 2 &&
           member_count(phone, self) == 2;
  });
  for (Party* p : {&laptop, &desktop, &phone}) {
    EXPECT_TRUE(all_live(*p, self));
    EXPECT_EQ(list_devices(p->app()).size(), 2u);
  }
  EXPECT_EQ(member_of(phone, self, desktop)->nickname, "Desktop");
  EXPECT_EQ(member_of(desktop, self, phone)->nickname, "Phone");
  // Introduced devices are named as the device that introduced them named them.
  EXPECT_EQ(member_of(laptop, self, phone)->nickname, "Phone");
  EXPECT_EQ(member_of(phone, self, laptop)->nickname, "Laptop");
}

TEST_F(GroupsDevices, ContactLearnsANewDeviceAndReachesIt) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  link_devices(laptop, "Desktop", desktop, "Laptop");

  // Redeeming Bob's invite tells Bob about the desktop; Bob invites it through the laptop.
  const Id16 chat = connect(bob, "Alice", laptop, "Bob");
  poll_until(bob, [&] { return !bob->offered.empty(); });
  EXPECT_TRUE(bob->offered.contains({chat, desktop->own_identity()}));
  auto ticket = ticket_for(bob, desktop->own_identity());
  ASSERT_TRUE(ticket);
  // The fourth field names the device that the introduction goes through, the laptop. The nickname
  // is the one Bob already uses for the laptop, so both devices appear to him as Alice.
  EXPECT_EQ(ticket->second,
            (Ticket{chat, "Alice", desktop->own_identity(), laptop->own_identity()}));

  poll_until(laptop, [&] { return !desktop.queued().empty(); });
  // Being listed is not enough: a mirrored copy can list Bob on the desktop with a leg that has no
  // conversation. Only a leg found among the conversations shows that the desktop redeemed his
  // link.
  poll_until(desktop, [&] {
    auto bob_there = member_of(desktop, chat, bob);
    return bob_there && desktop->conversations.contains(bob_there->leg);
  });
  const records::Thread& joined = thread_of(desktop, chat);
  EXPECT_EQ(joined.name, "Bob");
  EXPECT_FALSE(joined.is_group);
  EXPECT_EQ(joined.members.size(), 1u);
  EXPECT_EQ(member_of(desktop, chat, bob)->nickname, "Bob");
  EXPECT_EQ(std::count(desktop->meta.threads.begin(), desktop->meta.threads.end(), id_to_hex(chat)),
            1);

  poll_until(bob, [&] { return member_count(bob, chat) == 2; });
  EXPECT_TRUE(bob->tickets.empty());
  EXPECT_EQ(member_of(bob, chat, laptop)->nickname, "Alice");
  EXPECT_EQ(member_of(bob, chat, desktop)->nickname, "Alice");
  // Two devices of Alice and Bob himself make three seats. The chat is still a one-to-one thread,
  // which is why texts in it name no sender although Bob has two members there.
  EXPECT_EQ(thread_of(bob, chat).max_seats, 3u);
  EXPECT_TRUE(all_live(bob, chat));

  // Later messages reach the new device directly (the laptop is not polled meanwhile, so no
  // copy of it can stand in) and the old one.
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(chat), "to every device"));
  poll_until(desktop, [&] { return has_text(desktop, chat, "to every device"); });
  poll_until(laptop, [&] { return has_text(laptop, chat, "to every device"); });

  // The new device answers the contact; its other device gets the copy.
  ASSERT_TRUE(send_message(desktop.app(), id_to_hex(chat), "from the desktop"));
  poll_until(bob, [&] { return has_text(bob, chat, "from the desktop"); });
  EXPECT_FALSE(message_with(bob, chat, "from the desktop").sender);
  poll_until(laptop, [&] { return has_text(laptop, chat, "from the desktop", "out"); });

  // The rosters and announcements that followed named only known devices: nobody offered more.
  ASSERT_TRUE(poll(laptop.app()));
  ASSERT_TRUE(poll(desktop.app()));
  EXPECT_TRUE(laptop->offered.empty());
  EXPECT_TRUE(desktop->offered.empty());
  // The entry stays after the desktop has joined. It is the record that this introduction was
  // already made, so a later roster naming the desktop does not lead to another.
  EXPECT_EQ(bob->offered.size(), 1u);
  // Own devices are not listed as members of a chat with a contact; each device's thread holds Bob
  // alone.
  EXPECT_EQ(member_count(laptop, chat), 1u);
  EXPECT_EQ(member_count(desktop, chat), 1u);
}

// A contact who reaches both of the user's devices sends each message to both, and each device
// also gets the other one's mirrored copy of what it received. Whichever device takes its
// message in first, each message is shown once on each device and counted once as unread.
TEST_F(GroupsDevices, AMessageToBothDevicesIsShownOnceOnEach) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  link_devices(laptop, "Desktop", desktop, "Laptop");
  const Id16 chat = connect(bob, "Alice", laptop, "Bob");
  poll_until(bob, [&] { return !bob->offered.empty(); });
  poll_until(laptop, [&] { return !desktop.queued().empty(); });
  poll_until(desktop, [&] {
    auto bob_there = member_of(desktop, chat, bob);
    return bob_there && desktop->conversations.contains(bob_there->leg);
  });
  poll_until(bob, [&] { return member_count(bob, chat) == 2 && all_live(bob, chat); });
  // What the joining left in flight (announcements, rosters) is taken in first.
  for (int i = 0; i < 3; ++i) {
    for (Party* p : {&bob, &laptop, &desktop}) ASSERT_TRUE(poll(p->app()));
  }

  // Counts the copies instead of asking whether one exists, because a message shown twice is the
  // failure this test looks for.
  auto shown = [&](Party& p, std::string_view text) {
    const auto& messages = thread_of(p, chat).messages;
    return std::count_if(messages.begin(), messages.end(), [&](const records::MessageDto& m) {
      return m.text == text && m.direction == "in";
    });
  };
  struct Order {
    const char* text;
    Party* first;
    Party* second;
  };
  for (const Order& o : {Order{"first to the laptop", &laptop, &desktop},
                         Order{"first to the desktop", &desktop, &laptop}}) {
    SCOPED_TRACE(o.text);
    // Unread counts carry over from one round to the next, so each round compares against the
    // value from before its own message.
    const std::uint32_t unread_first = thread_of(*o.first, chat).unread;
    const std::uint32_t unread_second = thread_of(*o.second, chat).unread;
    const std::size_t queued_second = o.second->queued().size();
    ASSERT_TRUE(send_message(bob.app(), id_to_hex(chat), o.text));
    // The first device shows it and copies it to the second, which then holds Bob's envelope
    // and the copy; taking them in, it may copy its own to the first (when it takes in Bob's
    // envelope before the copy).
    poll_until(*o.first, [&] { return shown(*o.first, o.text) > 0; });
    const std::size_t queued_first = o.first->queued().size();
    // Two more than before: Bob's own envelope and the first device's copy of it. Waiting for both
    // means that the single poll below meets the duplicate whichever of them it takes in first.
    wait_queued(*o.second, queued_second + 2);
    const int posts_to_first = posts_to(*relay_, *o.first);
    ASSERT_TRUE(poll(o.second->app()));
    // Whether the second device copies back depends on which of the two it met first, so the
    // number is measured. If it posted one envelope the wait below asks for one more in the first
    // device's queue, and if it posted none it asks for no more.
    const auto copies = static_cast<std::size_t>(posts_to(*relay_, *o.first) - posts_to_first);
    wait_queued(*o.first, queued_first + copies);
    // A last poll on each side takes in whatever the exchange left behind, so that a late
    // duplicate would show up before the counts are compared.
    ASSERT_TRUE(poll(o.first->app()));
    ASSERT_TRUE(poll(o.second->app()));
    for (Party* p : {o.first, o.second}) {
      SCOPED_TRACE(p->name());
      EXPECT_EQ(shown(*p, o.text), 1);
    }
    EXPECT_EQ(thread_of(*o.first, chat).unread, unread_first + 1);
    EXPECT_EQ(thread_of(*o.second, chat).unread, unread_second + 1);
  }
}

// One of the user's devices whose conversation waits for a re-key gets no mirrored copies, and
// stops nothing else: the user's polls still show what contacts send, and sends still go out.
TEST_F(GroupsDevices, ADeviceThatWaitsForARekeyHoldsUpNoDelivery) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  link_devices(laptop, "Desktop", desktop, "Laptop");
  const Id16 chat = connect(bob, "Alice", laptop, "Bob");
  // Passing false reports that the safety numbers did not match, which puts the conversation
  // between the two devices into the state that waits for a re-key. The rest of the test means
  // nothing without that state, hence the ASSERT.
  ASSERT_EQ(verify_device(laptop.app(), desktop.key_hex(), false),
            session::TrustState::RekeyRequired);

  // Showing Bob's text on the laptop also calls for a copy to the desktop, which cannot be sent in
  // this state. The poll must still deliver the text, and the send below meets the same obstacle
  // on its way out.
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(chat), "to the laptop"));
  poll_until(laptop, [&] {
    const auto& messages = thread_of(laptop, chat).messages;
    return !messages.empty() && messages.back().text == "to the laptop";
  });
  auto sent = send_message(laptop.app(), id_to_hex(chat), "from the laptop");
  ASSERT_TRUE(sent) << text_of(sent.error());
  poll_until(bob, [&] {
    const auto& messages = thread_of(bob, chat).messages;
    return !messages.empty() && messages.back().text == "from the laptop";
  });
}

TEST_F(GroupsDevices, MirroredCopiesAndDeviceLinksFromOthersAreIgnored) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  link_devices(laptop, "Desktop", desktop, "Laptop");
  const Id16 chat = connect(laptop, "Bob", bob, "Alice");

  // Bob forges what only the laptop's own devices may send; a genuine link of Mallory's would
  // let her in if the laptop took it.
  auto invite = create_invite(mallory.app(), "anyone", kHost);
  ASSERT_TRUE(invite);
  const Id16 mallory_invite = *hex_decode_16(invite->id);

  MessageBody::SelfSync copy;
  copy.is_group = false;
  copy.thread_name = "forged";
  copy.max_seats = 2;
  copy.members = {MemberEntry{mallory->own_identity(), "Mallory"}};
  copy.direction = "in";
  copy.text = "forged copy";
  copy.kind = "text";
  copy.msg_ts = 1;
  // Copied before the origin thread is set, so the two bodies are equal in everything but that
  // field: one names a thread the laptop has never seen, the other its chat with Bob.
  MessageBody::SelfSync into_chat = copy;
  copy.origin_thread = random_id16();
  into_chat.origin_thread = chat;

  struct Case {
    const char* name;
    MessageBody body;
  };
  const Case cases[] = {
      {"copy of a new thread", MessageBody{copy}},
      {"copy into an existing thread", MessageBody{into_chat}},
      {"device link to a new thread",
       MessageBody{MessageBody::DeviceLink{random_id16(), mallory->own_identity(), "Mallory",
                                           std::string(invite->link)}}},
      {"device link into an existing thread",
       MessageBody{MessageBody::DeviceLink{chat, mallory->own_identity(), "Mallory",
                                           std::string(invite->link)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t threads = laptop->threads.size();
    const std::size_t conversations = laptop->conversations.size();
    // A full copy of the thread, not a reference, so the comparison after the poll covers members,
    // messages, unread count and every other compared field.
    const records::Thread before = thread_of(laptop, chat);
    ASSERT_TRUE(send_to_conversation(bob.app(), chat, c.body));
    wait_queued(laptop, 1);
    auto polled = poll(laptop.app());
    ASSERT_TRUE(polled) << text_of(polled.error());
    // The poll succeeds, counts nothing and leaves the queue empty: a message of this kind from a
    // contact is dropped for good and not kept to be tried again by later polls.
    EXPECT_EQ(*polled, 0u);
    EXPECT_TRUE(laptop.queued().empty());
    EXPECT_EQ(laptop->threads.size(), threads);
    EXPECT_EQ(laptop->conversations.size(), conversations);
    EXPECT_EQ(thread_of(laptop, chat), before);
  }
  // The request count is read before the status is asked for, so that the question itself cannot
  // add to it. Status 200 means the invite is still open; once an invite has been used the relay
  // answers 404.
  EXPECT_EQ(relay_->stats().count("GET", "/bootstrap/" + id_to_hex(mallory_invite)), 0);
  EXPECT_EQ(bootstrap_status(*relay_, mallory_invite), 200);

  // The same copy from the laptop's own device is taken.
  const Id16 leg = member_of(desktop, self_thread_id(desktop.app()), laptop)->leg;
  // The body is the one refused from Bob. Sent over the conversation with an own device it creates
  // the thread and counts as unread, so the sender alone made the difference.
  ASSERT_TRUE(send_to_conversation(desktop.app(), leg, MessageBody{copy}));
  poll_until(laptop, [&] { return laptop->threads.contains(copy.origin_thread); });
  EXPECT_EQ(thread_of(laptop, copy.origin_thread).unread, 1u);
  EXPECT_EQ(thread_of(laptop, copy.origin_thread).messages.back().text, "forged copy");
}

TEST_F(GroupsDevices, DeviceInviteIsRelayedOnlyToOwnDevicesForSharedThreads) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& bob = party("bob");
  Party& carol = party("carol");
  link_devices(laptop, "Desktop", desktop, "Laptop");
  const Id16 with_bob = connect(laptop, "Bob", bob, "Alice");
  const Id16 with_carol = connect(laptop, "Carol", carol, "Alice");
  // The ids are random and the link leads to no invite. That is enough here, because the targets
  // are not polled and only the laptop's passing it on is checked.
  const std::string link = "zelk://invite/relay.test|" + id_to_hex(random_id16()) + "|" +
                           id_to_hex(random_id16()) + "|" + hex_encode_32(filled_key(5, 5));

  struct Case {
    const char* name;
    Id16 origin;
    Party* target;
    bool relayed;
  };
  // Each of the first three cases breaks one condition: the sender must be in the named thread,
  // the thread must be known, and the target must be an own device. The last case meets all of
  // them and is the only one passed on.
  const Case cases[] = {
      {"a thread bob is not in", with_carol, &desktop, false},
      {"an unknown thread", random_id16(), &desktop, false},
      {"a contact instead of a device", with_bob, &carol, false},
      {"the own device, for bob's thread", with_bob, &desktop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts are counted for the target's inbox alone, so anything the laptop sends back to Bob
    // during the same poll does not disturb the result.
    const int posts = posts_to(*relay_, *c.target);
    ASSERT_TRUE(send_to_conversation(
        bob.app(), with_bob,
        MessageBody{MessageBody::DeviceInvite{c.origin, (*c.target)->own_identity(), link}}));
    wait_queued(laptop, 1);
    ASSERT_TRUE(poll(laptop.app()));
    EXPECT_EQ(posts_to(*relay_, *c.target) - posts, c.relayed ? 1 : 0);
  }
}

TEST_F(GroupsDevices, IntroductionLinkOnlyAdmitsItsInvitee) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& mallory = party("mallory");

  auto created = create_group(alice.app(), "club", {"Bob", "Carol"}, kHost);
  ASSERT_TRUE(created);
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Alice"));
  ASSERT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Alice"));
  poll_until(alice, [&] { return member_count(alice, group) == 2; });

  const auto [smaller, larger] = by_key(bob, carol);
  poll_until(*smaller, [&] { return !(*smaller)->offered.empty(); });
  auto ticket = ticket_for(*smaller, (*larger)->own_identity());
  ASSERT_TRUE(ticket);
  const Id16 invite_id = ticket->first;
  const session::PendingEntry* pending = (*smaller)->pending_invites.find(invite_id);
  ASSERT_NE(pending, nullptr);
  // Copied out of the pending entry, because the entry belongs to the party and goes away when the
  // invite is used, while the id is still needed at the end of the test.
  const Id16 conversation_id = pending->conversation_id;
  // The link as the creator sees it when it relays the offer.
  const std::string link =
      format_invite_link(InviteLink{"", conversation_id, invite_id, LinkSecret(pending->secret)});
  // A copy of Alice's entry from before the attempts. Alice is a member already, and if her try
  // were accepted it could give her entry a new leg; comparing the whole entry later would show
  // that.
  const records::Member creator = *member_of(*smaller, group, alice);

  // The relaying member and an outsider who got hold of the link both try it first.
  for (Party* interloper : {&alice, &mallory}) {
    auto redeemed = accept_first_contact(interloper->app(), link);
    // Redeeming succeeds on the interloper's side, since it only takes the link and posts a first
    // message. The refusal happens when the inviter polls and compares the sender with the
    // identity in the ticket.
    ASSERT_TRUE(redeemed) << text_of(redeemed.error());
    EXPECT_EQ(redeemed->inviter, (*smaller)->own_identity());
  }
  // One message from Alice and one from Mallory. Both must have arrived before the single poll, or
  // the checks could pass with one attempt still on its way.
  wait_queued(*smaller, 2);
  auto refused = poll(smaller->app());
  ASSERT_TRUE(refused) << text_of(refused.error());
  EXPECT_TRUE(smaller->queued().empty());
  ASSERT_EQ(member_count(*smaller, group), 1u);
  EXPECT_EQ(thread_of(*smaller, group).members[0], creator);
  EXPECT_FALSE((*smaller)->conversations.contains(conversation_id));
  // A refused attempt must not use the link up. The pending entry, the ticket and the relay's copy
  // all have to survive, because the real invitee needs each of them afterwards.
  EXPECT_TRUE((*smaller)->pending_invites.contains(invite_id));
  EXPECT_TRUE((*smaller)->tickets.contains(invite_id));
  EXPECT_EQ(bootstrap_status(*relay_, invite_id), 200);

  // The invitee still gets in.
  wait_queued(*larger, 1);
  ASSERT_TRUE(poll(larger->app()));
  poll_until(alice, [&] { return !larger->queued().empty(); });
  poll_until(*larger, [&] { return member_count(*larger, group) == 2; });
  poll_until(*smaller, [&] { return member_count(*smaller, group) == 2; });
  // The invitee's leg is the conversation id that the link carried from the start, so it was this
  // link that let the member in and not a second one.
  EXPECT_EQ(member_of(*smaller, group, *larger)->leg, conversation_id);
  EXPECT_FALSE(member_of(*smaller, group, mallory));
  EXPECT_EQ(member_of(*smaller, group, alice)->leg, creator.leg);
  EXPECT_FALSE((*smaller)->tickets.contains(invite_id));
  // Only now, after the named invitee was admitted, are the ticket and the relay's copy of the
  // invite gone.
  EXPECT_EQ(bootstrap_status(*relay_, invite_id), 404);
}

TEST_F(GroupsDevices, RosterEntriesThatMakeNoIntroduction) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 chat = connect(alice, "Bob", bob, "Alice");
  // Only a group meshes: Bob takes the chat for one, with seats to spare.
  test::edit_thread(bob, chat).is_group = true;
  // With free seats, a full thread cannot be the reason that a later case makes no introduction.
  test::edit_thread(bob, chat).max_seats = 16;
  // A device of Bob's own, known to Bob only.
  const Key32 bobs_device = filled_key(0xff, 0xfe);
  const Id16 self = ensure_self_thread(bob.app());
  test::edit_thread(bob, self).members.push_back({bobs_device, "tablet", random_id16(), 0, false});
  const Key32 stranger = filled_key(0xff, 0xff);
  // The device's key is larger than Bob's, so key order alone would have Bob introduce it. That
  // leaves the device being his own as the reason he does not.
  ASSERT_LT(bob->own_identity(), bobs_device);

  struct Case {
    const char* name;
    Key32 entry;
    bool in_space;
    // A running total over the table and not a count for each case.
    std::size_t offers;  // introductions Bob has made after the roster
  };
  // The cases share one thread and build on each other. The first makes the only introduction and
  // the rest must leave the total at 1. The space case comes last because the space id stays on
  // the thread, and its key is a new, larger one, so nothing but the space holds it back.
  const Case cases[] = {
      {"a stranger with a larger key", stranger, false, 1},
      {"the same stranger again", stranger, false, 1},
      {"a stranger with a smaller key", filled_key(0x00, 0x01), false, 1},
      {"bob himself", bob->own_identity(), false, 1},
      {"a member already", alice->own_identity(), false, 1},
      {"one of bob's own devices", bobs_device, false, 1},
      {"a larger stranger in a space thread", filled_key(0xff, 0xfd), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_space) test::edit_thread(bob, chat).space_id = random_id16();
    const int posts = posts_to(*relay_, alice);
    const std::size_t offers_before = bob->offered.size();
    ASSERT_TRUE(send_to_conversation(
        alice.app(), chat, MessageBody{MessageBody::Roster{{MemberEntry{c.entry, "Someone"}}}}));
    wait_queued(bob, 1);
    ASSERT_TRUE(poll(bob.app()));
    EXPECT_EQ(bob->offered.size(), c.offers);
    EXPECT_EQ(bob->tickets.size(), c.offers);
    // Only a new introduction sends a mesh offer back.
    EXPECT_EQ(posts_to(*relay_, alice) - posts, bob->offered.size() > offers_before ? 1 : 0);
  }
  EXPECT_TRUE(bob->offered.contains({chat, stranger}));
  // The nickname is the one from the roster entry, and Alice is recorded as the member the
  // introduction goes through.
  EXPECT_EQ(ticket_for(bob, stranger)->second,
            (Ticket{chat, "Someone", stranger, std::nullopt, alice->own_identity()}));
}

TEST_F(GroupsDevices, MeshLinkIsTakenOnlyFromTheIdentityItNames) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  const Id16 chat = connect(alice, "Bob", bob, "Alice");
  // Bob takes the chat for a group that expects, from Alice, the introduction each case names.
  test::edit_thread(bob, chat).is_group = true;

  struct Case {
    const char* name;
    Key32 from;
    bool admitted;
  };
  const Case cases[] = {
      {"names someone else", filled_key(0x42, 0x42), false},
      {"names the link's author", mallory->own_identity(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an invite of its own, so its conversation id is new and nothing from the
    // refused case can count for or against the admitted one.
    auto invite = create_invite(mallory.app(), "Bob", kHost);
    ASSERT_TRUE(invite);
    const Id16 conversation_id = parse_invite_link(invite->link)->conversation_id;
    // Both cases expect exactly the identity that the message will name, coming through Alice. The
    // check on expected introductions is thus met each time, and only the comparison with the
    // link's real author can tell the cases apart.
    test::edit_thread(bob, chat).expected =
        std::vector<records::ExpectedMember>{{c.from, alice->own_identity()}};
    ASSERT_TRUE(send_to_conversation(
        alice.app(), chat,
        MessageBody{MessageBody::MeshLink{c.from, "Mallory", std::string(invite->link)}}));
    wait_queued(bob, 1);
    auto polled = poll(bob.app());
    ASSERT_TRUE(polled) << text_of(polled.error());
    EXPECT_EQ(bob->conversations.contains(conversation_id), c.admitted);
    // Looks in the store as well as in memory: a refused link must leave no conversation record
    // behind that a restart would load.
    auto record =
        store::get_blob(bob->store, store::kConversationsPrefix, id_to_hex(conversation_id));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->has_value(), c.admitted);
    auto member = member_of(bob, chat, mallory);
    EXPECT_EQ(member.has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(member->nickname, "Mallory");
      EXPECT_EQ(member->leg, conversation_id);
      // Bob, Alice and Mallory: admitting a member gives the thread a seat for it.
      EXPECT_EQ(thread_of(bob, chat).max_seats, 3u);
    }
  }
}

TEST_F(GroupsDevices, GroupOperationRefusals) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 chat = connect(alice, "Bob", bob, "Alice");

  // No names: a group of one seat, no links, listed and stored.
  auto lonely = create_group(alice.app(), "alone", {}, kHost);
  ASSERT_TRUE(lonely) << text_of(lonely.error());
  EXPECT_TRUE(lonely->tickets.empty());
  // The single seat is the creator's own.
  EXPECT_EQ(lonely->conversation.max_seats, 1u);
  const Id16 empty_group = *hex_decode_16(lonely->conversation.id);
  EXPECT_EQ(
      std::count(alice->meta.threads.begin(), alice->meta.threads.end(), lonely->conversation.id),
      1);

  // A group with Bob in it, made from the one-to-one member.
  records::Thread group = new_group_thread(random_id16(), "pair", 2);
  // Bob's entry is copied with its leg, so the group refers to the conversation that the
  // one-to-one chat already uses.
  group.members.push_back(thread_of(alice, chat).members.at(0));
  records::MessageDto said;
  said.direction = "in";
  said.text = "earlier";
  said.sender = "Bob";
  group.messages.push_back(said);
  // This name begins with "Bob" but is not Bob's nickname. It must stay as it is when Bob is
  // renamed, which shows that senders are matched by the whole name.
  said.sender = "Bobby Tables";
  group.messages.push_back(said);
  // The id is copied first because the thread is moved into the map on the next line and should
  // not be read after that.
  const Id16 group_id = group.id;
  alice->threads.put(group_id, std::move(group));
  ASSERT_TRUE(register_thread(alice.app(), group_id));

  const int posts = posts_to(*relay_, bob);
  // Empty, malformed, unknown, and a real group with nobody in it. Sending into the last is
  // refused like the others, since there is no conversation to send on, but listing its members
  // succeeds with an empty list.
  for (const std::string& id :
       {std::string(), std::string("xyz"), id_to_hex(random_id16()), id_to_hex(empty_group)}) {
    SCOPED_TRACE(id);
    auto sent = send_group_invite(alice.app(), id, "zelk://group/x", "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), kNoSuch);
    auto members = group_members(alice.app(), id);
    if (id == id_to_hex(empty_group)) {
      ASSERT_TRUE(members);
      EXPECT_TRUE(members->empty());
    } else {
      ASSERT_FALSE(members);
      EXPECT_EQ(members.error(), kNoSuch);
    }
  }
  EXPECT_EQ(posts_to(*relay_, bob), posts);

  struct Rename {
    const char* name;
    std::string thread;
    std::string member;
    std::string new_name;
    std::optional<CoreError> error;  // none: succeeds
    std::string stored;              // the member's nickname afterwards
  };
  const std::string direct = id_to_hex(chat);
  const std::string grouped = id_to_hex(group_id);
  const std::string bob_hex = bob.key_hex();
  // The order of checks shows in the errors. A blank name gives MalformedData even when the thread
  // id is bad too, while a bad thread id with a good name gives NoSuchConversation. A malformed
  // member key is told apart from a well-formed key that is not in the thread.
  const Rename renames[] = {
      {"spaces only", direct, bob_hex, " \t ", kMalformedData, "Bob"},
      {"spaces before a bad id", "zz", "zz", "\u3000", kMalformedData, "Bob"},
      {"bad thread id", "zz", bob_hex, "x", kNoSuch, "Bob"},
      {"bad member", direct, "zz", "x", kMalformedData, "Bob"},
      {"unknown thread", id_to_hex(random_id16()), bob_hex, "x", kNoSuch, "Bob"},
      {"unknown member", direct, hex_encode_32(filled_key(1, 1)), "x", kNoSuch, "Bob"},
      {"one-to-one, trimmed", direct, bob_hex, "  Bobby \n", std::nullopt, "Bobby"},
      {"group, unicode spaces", grouped, bob_hex, "\u3000Robert\u00a0\u2009", std::nullopt,
       "Robert"},
  };
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.name);
    auto renamed = rename_member(alice.app(), r.thread, r.member, r.new_name);
    EXPECT_EQ(test::error_of(renamed), r.error);
    // Cases that name no usable thread are checked against the chat, to show that a refused rename
    // left Bob's nickname there alone.
    const Id16 id = r.thread == grouped ? group_id : chat;
    EXPECT_EQ(member_of(alice, id, bob)->nickname, r.stored);
  }
  // A one-to-one thread takes the name, a group keeps its own; the senders follow the rename.
  EXPECT_EQ(thread_of(alice, chat).name, "Bobby");
  EXPECT_EQ(thread_of(alice, group_id).name, "pair");
  EXPECT_EQ(thread_of(alice, group_id).messages[0].sender, "Robert");
  EXPECT_EQ(thread_of(alice, group_id).messages[1].sender, "Bobby Tables");
  alice.restart();
  EXPECT_EQ(member_of(alice, group_id, bob)->nickname, "Robert");
  EXPECT_EQ(thread_of(alice, chat).name, "Bobby");
}

// A device that redeems its own code would link itself to itself; it is refused and nothing
// changes, also once a restart has taken the open code out of memory.
TEST_F(GroupsDevices, ADevicesOwnCodeIsRefusedOnThatDevice) {
  Party& laptop = party("laptop");
  auto code = create_device_link(laptop.app(), "Phone", kHost);
  ASSERT_TRUE(code);
  const auto user = laptop->meta.user_id;
  const std::size_t threads = laptop->threads.size();
  const CoreError refused(CoreErrorKind::NotAuthorized);
  for (const char* when : {"while the code is open", "after a restart"}) {
    SCOPED_TRACE(when);
    // The count covers every inbox, so the refusal must come before anything is posted.
    const int posts = relay_->stats().count("POST", "/inbox/");
    auto redeemed = redeem_device_link(laptop.app(), *code, "Laptop");
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error(), refused);
    EXPECT_EQ(laptop->meta.user_id, user);
    EXPECT_EQ(laptop->threads.size(), threads);
    EXPECT_EQ(relay_->stats().count("POST", "/inbox/"), posts);
    // The second round runs after this restart, when the refusal can rest only on what the device
    // loads from its store.
    laptop.restart();
  }
}

TEST_F(GroupsDevices, DeviceOperationRefusals) {
  Party& laptop = party("laptop");
  Party& desktop = party("desktop");
  Party& phone = party("phone");
  const auto original_user = desktop->meta.user_id;

  // Without a self thread.
  EXPECT_TRUE(list_devices(desktop.app()).empty());
  const std::string someone = hex_encode_32(filled_key(7, 7));
  struct Refusal {
    const char* name;
    std::function<std::expected<void, CoreError>()> call;
    CoreError error;
  };
  const Refusal refusals[] = {
      {"unlink a bad id", [&] { return unlink_device(desktop.app(), "not hex"); }, kMalformedData},
      {"unlink without devices", [&] { return unlink_device(desktop.app(), someone); }, kNoSuch},
      {"rename to spaces", [&] { return rename_device(desktop.app(), someone, "  "); },
       kMalformedData},
      {"rename without devices", [&] { return rename_device(desktop.app(), someone, "x"); },
       kNoSuch},
      {"verify without devices",
       [&]() -> std::expected<void, CoreError> {
         // Verifying returns a trust state where the other calls return nothing. The wrapper drops
         // the state and keeps the error, so that all calls fit one table.
         auto verified = verify_device(desktop.app(), someone, true);
         if (!verified) return std::unexpected(verified.error());
         return {};
       },
       kNoSuch},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto result = r.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.error);
  }
  // Refused operations must not create the self thread as a side effect; the device list stays
  // empty because there is no thread, not because the thread is empty.
  EXPECT_FALSE(desktop->threads.contains(self_thread_id(desktop.app())));

  // Codes that do not parse, and one whose invite is used up, leave the user id alone.
  auto code = create_device_link(laptop.app(), "Phone", kHost);
  ASSERT_TRUE(code);
  ASSERT_TRUE(redeem_device_link(phone.app(), *code, "Laptop"));
  // The laptop has to take the phone's redemption in before the invite counts as used up, which
  // the last of the bad codes relies on.
  poll_until(laptop, [&] { return is_own_device(laptop.app(), phone->own_identity()); });
  const std::string fields = code->substr(std::string_view("zelk://link/").size());
  struct BadCode {
    const char* name;
    std::string code;
    CoreError error;
  };
  // After the prefix the code holds 64 hex digits of user id, a separator and the invite fields.
  // substr(65) drops id and separator, leaving the fields of an invite link. substr(64) keeps the
  // separator, so "00" in front of it makes a user id of two digits instead of 64.
  const BadCode bad_codes[] = {
      {"empty", "", kMalformedLink},
      {"prefix only", "zelk://link/", kMalformedLink},
      {"invite link", "zelk://invite/" + fields.substr(65), kMalformedLink},
      {"short user id", "zelk://link/00" + fields.substr(64), kMalformedLink},
      {"used up", *code, kMalformedData},
  };
  for (const BadCode& b : bad_codes) {
    SCOPED_TRACE(b.name);
    auto redeemed = redeem_device_link(desktop.app(), b.code, "Laptop");
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error(), b.error);
    // The used-up code parses and carries a valid user id, so this also shows that the desktop
    // takes over an id only when the redemption succeeds.
    EXPECT_EQ(desktop->meta.user_id, original_user);
    EXPECT_TRUE(desktop->threads.empty());
  }

  // ensure_self_thread makes one thread and keeps what is there.
  const Id16 first = ensure_self_thread(desktop.app());
  // The changed name is a mark: if the second call replaced the thread with a fresh one, the name
  // would be "My devices" again.
  test::edit_thread(desktop, first).name = "kept";
  EXPECT_EQ(ensure_self_thread(desktop.app()), first);
  EXPECT_EQ(desktop->threads.size(), 1u);
  EXPECT_EQ(thread_of(desktop, first).name, "kept");

  // Renaming and verifying a device, and unlinking a device listed twice on one leg.
  const std::string phone_hex = phone.key_hex();
  ASSERT_TRUE(rename_device(laptop.app(), phone_hex, " Pocket "));
  EXPECT_EQ(list_devices(laptop.app()).at(0).name, "Pocket");
  // Renaming a device leaves the thread's name alone, unlike renaming the contact in a one-to-one
  // chat, because the self thread is a group.
  EXPECT_EQ(thread_of(laptop, self_thread_id(laptop.app())).name, "My devices");
  auto verified = verify_device(laptop.app(), phone_hex, true);
  ASSERT_TRUE(verified) << text_of(verified.error());
  EXPECT_EQ(*verified, session::TrustState::EncryptedVerified);
  EXPECT_TRUE(list_devices(laptop.app()).at(0).verified);
  records::Thread& self = test::edit_thread(laptop, self_thread_id(laptop.app()));
  // A copy and not a reference, since push_back may move the vector's elements.
  records::Member twin = self.members.at(0);
  // The twin differs from the phone in identity and shares its leg. Unlinking removes the
  // conversation behind that leg, so both entries have to go with it, and the empty list at the
  // end confirms this.
  twin.identity = filled_key(9, 9);
  self.members.push_back(twin);
  // An unknown key is tried while both entries are there, so the error comes from the key not
  // being listed and not from a missing thread.
  auto unknown = unlink_device(laptop.app(), hex_encode_32(filled_key(8, 8)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kNoSuch);
  ASSERT_TRUE(unlink_device(laptop.app(), phone_hex));
  EXPECT_TRUE(list_devices(laptop.app()).empty());
}

}  // namespace
}  // namespace zelk::app
