// Spaces, channels and roles end to end: an owner and two members, three Apps in one process,
// each on its own store file and relay client, against a real zelk-relay on loopback. The owner
// builds a space, invites the members into it and into channels (through the root thread, a
// link handed over, and an invitation message), names and removes an admin, kicks, deletes
// channels; the members' devices follow from what they receive. Local changes need the owner
// role; space bodies from anyone the receiving device does not entitle are ignored. Waiting for
// push delivery is a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core_error.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/send_message.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/spaces/space_invites.h"
#include "app/spaces/spaces.h"
#include "app/views.h"
#include "base/hash.h"
#include "base/random.h"
#include "records/space.h"
#include "records/thread.h"
#include "session/state_machine.h"
#include "store/record_codecs.h"
#include "support/app_party.h"
#include "support/core_error_testing.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

using records::Role;
using test::connect;
using test::eventually;
using test::Party;
using test::poll_until;
using test::RelayServer;
using test::text_of;

// The host handed to each call here that makes a link or an invitation. The relay the tests count
// posts on is the fixture's `relay_`.
constexpr std::string_view kHost = "relay.test";
// Refusals are compared as whole errors, not just as failures, so a call that is refused for
// another reason than the expected one fails its test. That matters most in the tables below,
// where two things are wrong with some calls and the error tells which was looked at first.
const CoreError kNoSuch(CoreErrorKind::NoSuchConversation);
const CoreError kMalformedData(CoreErrorKind::MalformedData);
const CoreError kNotAuthorized(CoreErrorKind::NotAuthorized);
const CoreError kBlocked = test::session_refusal(session::SessionErrorKind::SendingBlocked);

using test::error_of;

using test::has_thread;
using test::member_of;
using test::posts_to;
using test::space_of;
using test::thread_of;

// Answers for one device only: whether `party`'s own copy of the thread lists `other`. Two devices
// may disagree until the messages between them are handled, which is why the tests poll on this
// rather than ask once.
bool is_member(Party& party, const Id16& thread, Party& other) {
  return member_of(party, thread, other).has_value();
}

// Names in stored order, since the tests compare whole lists. This reads the space's own list, so
// it still names a channel whose thread is gone from the device; `summary_names` over
// `space_channels` leaves such a channel out. After a kick the two differ: {"general", "random"}
// here, {"random"} there.
std::vector<std::string> channel_names(const records::Space& space) {
  std::vector<std::string> names;
  for (const records::ChannelRef& channel : space.channels) names.push_back(channel.name);
  return names;
}

std::vector<std::string> summary_names(const std::vector<ConversationDto>& summaries) {
  std::vector<std::string> names;
  for (const ConversationDto& summary : summaries) names.push_back(summary.name);
  return names;
}

// The latest invitation card that arrived in the thread, or none.
std::optional<records::MessageDto> invitation_in(Party& party, const Id16& thread) {
  // A thread the device does not have yet counts as no card, so this can serve as the condition of
  // a poll that starts before the thread exists.
  const records::Thread* found = party->threads.find(thread);
  if (found == nullptr) return std::nullopt;
  const auto& messages = found->messages;
  // Walks from the newest message back, so a later card wins over an earlier one. Only incoming
  // cards count: whoever sent one keeps a card of the same kind with direction "out". The result
  // is a copy and stays valid while later polls add messages.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind == "space_channel_invite" && it->direction == "in") return *it;
  }
  return std::nullopt;
}

// Who is in which thread, by thread id: what a space body could change of the threads.
std::map<std::string, std::vector<records::Member>> membership(Party& party) {
  std::map<std::string, std::vector<records::Member>> members;
  // Only the member lists are kept. A new message in a thread therefore does not count as a
  // difference, while a thread added or removed, or a member changed in one, does. The ordered map
  // makes two snapshots comparable with ==.
  for (const auto& [id, thread] : party->threads) members[id_to_hex(id)] = thread.members;
  return members;
}

// Waits until something sent on the conversation `leg` is queued for `to`, then polls `to`
// until all of it is handled.
void deliver(Party& to, const Id16& leg) {
  // Envelopes carry a route and not the leg itself, so the leg is turned into its route before the
  // queue is searched. Other traffic queued for the same party is not counted.
  const Id16 route = channel_id(leg);
  auto waiting = [&] {
    const auto queued = to.queued();
    return std::count_if(queued.begin(), queued.end(),
                         [&](const transport::Envelope& e) { return e.route == route; });
  };
  // The arrival has to be seen first. Without this wait, `waiting() == 0` would hold at once when
  // the message is still on its way, and the caller would check a device that has handled nothing.
  // Tests use this where a body is expected to change nothing, as there is then no effect to poll
  // for.
  EXPECT_TRUE(eventually([&] { return waiting() > 0; })) << "nothing arrived";
  poll_until(to, [&] { return waiting() == 0; });
}

// What the owner built and who joined what: Bob is in both channels, Carol in "general".
struct World {
  // The id as the owner made it, and the key the owner's device keeps the space under. Another
  // device may keep a space with this id under a different key, see `key_of`. `space_hex` is the
  // same id in the form the app calls take.
  Id16 space;
  std::string space_hex;
  Id16 root;
  Id16 general;
  Id16 random;
  Id16 direct;  // the owner's one-to-one conversation with Carol
};

// Holds what a test has built in `w_`, which the helpers read: `w_.space_hex` must be set before
// `new_channel`, and `w_.root` as well before `join_space`. A test that does not run `build` fills
// in what it needs itself.
class Spaces : public test::PartiesTest {
 protected:
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failure is recorded
  // with EXPECT and an empty id is returned in place of the channel's.
  Id16 new_channel(Party& owner, const std::string& name) {
    auto channel = create_channel(owner.app(), w_.space_hex, name);
    EXPECT_TRUE(channel) << text_of(channel.error());
    return channel ? *hex_decode_16(channel->id) : Id16{};
  }

  // `member` redeems a space link of the owner's and is in the root thread on both sides.
  void join_space(Party& owner, const std::string& label, Party& member) {
    // `label` is the owner's name for the new member and "Owner" the member's name for the owner;
    // they turn up later in `space_members` and in a channel's member names. Fatal failures end
    // only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto link = invite_to_space(owner.app(), w_.space_hex, label, kHost);
    ASSERT_TRUE(link) << text_of(link.error());
    auto joined = redeem_space_invite(member.app(), *link, w_.space_hex, "Guild", "Owner");
    ASSERT_TRUE(joined) << text_of(joined.error());
    EXPECT_EQ(*joined, id_to_hex(w_.root));
    // The member's side is finished when the redeem call returns, but the owner learns of the new
    // member only from what it receives. Without this poll a following step on the owner's device
    // could still find the member missing.
    poll_until(owner, [&] { return is_member(owner, w_.root, member); });
  }

  // `member` joins from an invitation card that arrived in `thread`.
  void join_from_card(Party& owner, Party& member, const Id16& thread, const Id16& channel) {
    // The card travels as a message in `thread`, which is the root thread for Bob and the
    // one-to-one conversation for Carol. Both ways end in the same kind of card, so the rest of
    // this helper is shared.
    poll_until(member, [&] { return invitation_in(member, thread).has_value(); });
    const std::optional<records::MessageDto> card = invitation_in(member, thread);
    ASSERT_TRUE(card && card->invite_link && card->space_id && card->space_name);
    EXPECT_EQ(*card->space_id, w_.space_hex);
    // Link, space id and space name are taken from the card and not from `w_`, which shows that
    // the card alone carries enough to join.
    auto joined = redeem_channel_invite(member.app(), *card->invite_link, *card->space_id,
                                        *card->space_name, "Owner");
    ASSERT_TRUE(joined) << text_of(joined.error());
    EXPECT_EQ(*joined, id_to_hex(channel));
    poll_until(owner, [&] { return is_member(owner, channel, member); });
  }

  // The order counts. Channels are listed as made, "general" before "random", and members as they
  // joined, Bob before Carol; later tests compare against both orders. Joining the root thread
  // comes before the channel invitations, because `invite_member_to_channel` refuses a key that is
  // not in the root thread.
  void build(Party& owner, Party& bob, Party& carol) {
    auto space = create_space(owner.app(), "Guild");
    ASSERT_TRUE(space) << text_of(space.error());
    w_.space_hex = space->id;
    w_.space = *hex_decode_16(space->id);
    w_.root = *space_of(owner, w_.space).root_thread_id;
    w_.general = new_channel(owner, "general");
    w_.random = new_channel(owner, "random");
    ASSERT_NO_FATAL_FAILURE(join_space(owner, "Bob", bob));
    ASSERT_NO_FATAL_FAILURE(join_space(owner, "Carol", carol));

    // Bob into "general" through the root thread, into "random" with a link handed over.
    ASSERT_TRUE(invite_member_to_channel(owner.app(), id_to_hex(w_.general), bob.key_hex(), kHost));
    ASSERT_NO_FATAL_FAILURE(join_from_card(owner, bob, w_.root, w_.general));
    // Here the link is handed from one app to the other directly, without any message, so there is
    // no card to wait for and the ids and names are passed in by hand.
    auto random_link = invite_to_channel(owner.app(), id_to_hex(w_.random), "Bob", kHost);
    ASSERT_TRUE(random_link) << text_of(random_link.error());
    ASSERT_TRUE(redeem_channel_invite(bob.app(), *random_link, w_.space_hex, "Guild", "Owner"));
    poll_until(owner, [&] { return is_member(owner, w_.random, bob); });

    // Carol into "general" through an invitation message in a one-to-one conversation.
    w_.direct = connect(owner, "Carol", carol, "Owner", kHost);
    auto general_link = invite_to_channel(owner.app(), id_to_hex(w_.general), "Carol", kHost);
    ASSERT_TRUE(general_link) << text_of(general_link.error());
    auto sent = send_channel_invite(owner.app(), id_to_hex(w_.direct), w_.space_hex, *general_link,
                                    "general");
    ASSERT_TRUE(sent) << text_of(sent.error());
    ASSERT_NO_FATAL_FAILURE(join_from_card(owner, carol, w_.direct, w_.general));
  }

  World w_;
};

// Checks the same space from three devices, then restarts each one to see that the picture comes
// from the store and not just from memory.
TEST_F(Spaces, OwnerBuildsASpaceAndMembersJoinIt) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));

  // One expected value is narrowed step by step: first the owner's view, then Bob's with only the
  // role changed, then Carol's with "random" dropped as well. Its admins are left empty
  // throughout, as nobody has been promoted.
  SpaceDto expected;
  expected.id = w_.space_hex;
  expected.name = "Guild";
  expected.my_role = "owner";
  expected.channels = {{id_to_hex(w_.general), "general"}, {id_to_hex(w_.random), "random"}};
  expected.owner = owner.key_hex();
  EXPECT_EQ(list_spaces(owner.app()), std::vector<SpaceDto>{expected});
  auto members = space_members(owner.app(), w_.space_hex);
  ASSERT_TRUE(members);
  // The owner is not counted among the members, so the two are Bob and Carol, in the order they
  // joined. The same holds for the thread of "general" below, which has two members on the owner's
  // device although three people use it.
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].id, bob.key_hex());
  EXPECT_EQ((*members)[0].name, "Bob");
  EXPECT_EQ((*members)[1].name, "Carol");
  EXPECT_EQ((*members)[1].trust, "encrypted-unverified");
  EXPECT_EQ(thread_of(owner, w_.general).members.size(), 2u);

  // Each member knows the space from what it joined, with the role Member.
  expected.my_role = "member";
  EXPECT_EQ(list_spaces(bob.app()), std::vector<SpaceDto>{expected});
  EXPECT_EQ(space_of(bob, w_.space).root_thread_id, w_.root);
  // Removes "random", the last entry. Carol was invited into "general" only, and a device lists
  // just the channels it has joined until a role update brings it the full list.
  expected.channels.pop_back();
  EXPECT_EQ(list_spaces(carol.app()), std::vector<SpaceDto>{expected});
  EXPECT_EQ(space_of(carol, w_.space).root_thread_id, w_.root);

  auto bob_channels = space_channels(bob.app(), w_.space_hex);
  ASSERT_TRUE(bob_channels);
  EXPECT_EQ(summary_names(*bob_channels), (std::vector<std::string>{"general", "random"}));
  const ConversationDto& general = bob_channels->front();
  EXPECT_TRUE(general.is_group);
  // Bob sees only the owner, although Carol is in "general" too. A member's device holds a leg to
  // the owner and none to the other members, which is also why a kick of Bob changes nothing in
  // Carol's copy.
  EXPECT_EQ(general.members, std::vector<std::string>{"Owner"});
  EXPECT_EQ(general.space_id, w_.space_hex);
  EXPECT_EQ(general.space_name, "Guild");
  EXPECT_EQ(general.trust, "encrypted-unverified");

  // The root thread is the space's and not a conversation of its own.
  EXPECT_TRUE(thread_of(bob, w_.root).is_space_root);
  const auto listed = list_conversations(bob.app());
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(),
                           [&](const ConversationDto& c) { return c.id == id_to_hex(w_.root); }));

  // Who sent the invitation message keeps it as an outgoing card.
  const records::MessageDto& sent = thread_of(owner, w_.direct).messages.back();
  EXPECT_EQ(sent.text, "Invited to #general in Guild");
  EXPECT_EQ(sent.kind, "space_channel_invite");
  EXPECT_EQ(sent.direction, "out");
  EXPECT_EQ(sent.space_id, w_.space_hex);

  // All of it was stored.
  for (Party* p : {&owner, &bob, &carol}) {
    // Both lists are taken as values before the restart, so they do not depend on the state that
    // is replaced. Comparing whole lists covers names, roles, order and trust in one step.
    const auto before = list_spaces(p->app());
    const auto channels = space_channels(p->app(), w_.space_hex);
    p->restart();
    EXPECT_EQ(list_spaces(p->app()), before);
    EXPECT_EQ(space_channels(p->app(), w_.space_hex), channels);
  }
}

// A role change goes out as a body that carries the space's name, owner, admins and channel list.
// The test follows one promotion, a repeated one and a demotion, counting posts on the relay as
// well as looking at the devices.
TEST_F(Spaces, PromotionReachesEveryDeviceAndDemotionUndoesIt) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));

  // Threads in which Bob is known only under a leg without a conversation, as in threads
  // mirrored from another device: the role update must not be lost on one of them.
  for (int i = 0; i < 8; ++i) {
    records::Thread decoy = new_group_thread(random_id16(), "mirrored", 4);
    decoy.members.push_back(records::Member{bob->own_identity(), "Bob", random_id16(), 0, false});
    owner->threads.put(decoy.id, std::move(decoy));
  }

  // Building the space has already caused posts to both members, so counts are taken as
  // differences from here. Bob's count is expected to rise by 1 with the first promotion and to
  // stand at 2 after the repeated one.
  const int bob_posts = posts_to(*relay_, bob);
  const int carol_posts = posts_to(*relay_, carol);
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), true));
  // Bob is in two channels and is told once.
  EXPECT_EQ(posts_to(*relay_, bob) - bob_posts, 1);
  EXPECT_EQ(posts_to(*relay_, carol) - carol_posts, 1);

  const std::vector<Key32> admins{bob->own_identity()};
  EXPECT_EQ(space_of(owner, w_.space).admins, admins);
  // The owner's copy changes within the call, but each member's device follows only when it
  // handles the update, so each is polled until its own copy shows the change.
  poll_until(bob, [&] { return space_of(bob, w_.space).my_role == Role::Admin; });
  poll_until(carol, [&] { return space_of(carol, w_.space).admins == admins; });
  const std::vector<std::string> all{"general", "random"};
  for (Party* p : {&bob, &carol}) {
    SCOPED_TRACE(p->app().meta.nickname);
    const records::Space& space = space_of(*p, w_.space);
    EXPECT_EQ(space.owner, owner->own_identity());
    EXPECT_EQ(space.name, "Guild");
    // The update names the space's whole channel list, not just the channels the receiver is in.
    // Knowing a name does not make Carol a member of "random"; she has no thread for it.
    EXPECT_EQ(channel_names(space), all);  // Carol now learns of "random" too
    EXPECT_EQ(space.root_thread_id, w_.root);
  }
  // The update tells each receiver its own role apart from the list of admins: Carol's list now
  // names Bob, while her own role stays as it was.
  EXPECT_EQ(space_of(carol, w_.space).my_role, Role::Member);
  EXPECT_EQ(space_to_dto(space_of(bob, w_.space)).my_role, "admin");

  // Promoting again changes nothing but is sent all the same.
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), true));
  EXPECT_EQ(space_of(owner, w_.space).admins, admins);
  EXPECT_EQ(posts_to(*relay_, bob) - bob_posts, 2);

  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), false));
  EXPECT_TRUE(space_of(owner, w_.space).admins.empty());
  // Role and admin list are separate fields, and the poll waits for both to change. If only the
  // role were checked, an admin list that still named Bob would go unnoticed.
  poll_until(bob, [&] {
    return space_of(bob, w_.space).my_role == Role::Member &&
           space_of(bob, w_.space).admins.empty();
  });
  poll_until(carol, [&] { return space_of(carol, w_.space).admins.empty(); });

  // Repeats the checks on what was stored. The root thread is included because role updates
  // rewrite the space and must not lose its pointer to it.
  bob.restart();
  EXPECT_EQ(space_of(bob, w_.space).my_role, Role::Member);
  EXPECT_TRUE(space_of(bob, w_.space).admins.empty());
  EXPECT_EQ(space_of(bob, w_.space).root_thread_id, w_.root);
}

TEST_F(Spaces, KickRemovesTheChannelOnTheKickedSideAndTheMemberElsewhere) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  // The legs are read before the kick: afterwards Bob's entry is gone from the thread and his leg
  // could no longer be looked up. The same id names the conversation on both devices, so it serves
  // for checks on either side.
  const Id16 bob_leg = member_of(owner, w_.general, bob)->leg;
  const Id16 carol_leg = member_of(owner, w_.general, carol)->leg;
  const records::Thread carol_general = thread_of(carol, w_.general);

  ASSERT_TRUE(kick_member(owner.app(), id_to_hex(w_.general), bob.key_hex()));
  EXPECT_FALSE(is_member(owner, w_.general, bob));
  EXPECT_TRUE(is_member(owner, w_.general, carol));
  // The kick ends the conversation that belonged to this channel. Bob's leg in "random" is a
  // different one, so he stays a member there.
  EXPECT_FALSE(owner->conversations.contains(bob_leg));
  EXPECT_TRUE(is_member(owner, w_.random, bob));

  poll_until(bob, [&] { return !has_thread(bob, w_.general); });
  EXPECT_FALSE(bob->conversations.contains(bob_leg));
  // The list of thread ids in `meta` is kept apart from the threads themselves, so it is checked
  // on its own. An id left behind would name a thread that no longer exists.
  EXPECT_EQ(std::count(bob->meta.threads.begin(), bob->meta.threads.end(), id_to_hex(w_.general)),
            0);
  EXPECT_TRUE(has_thread(bob, w_.random));
  // A kick leaves the channel list as it was.
  EXPECT_EQ(channel_names(space_of(bob, w_.space)),
            (std::vector<std::string>{"general", "random"}));
  auto listed = space_channels(bob.app(), w_.space_hex);
  ASSERT_TRUE(listed);
  // The channel is still named in Bob's space but has no thread on his device, so it is missing
  // from the summaries.
  EXPECT_EQ(summary_names(*listed), std::vector<std::string>{"random"});

  // Carol's channel holds only the owner, so the kick of Bob leaves it as it is.
  deliver(carol, carol_leg);
  EXPECT_EQ(thread_of(carol, w_.general).members, carol_general.members);

  for (Party* p : {&owner, &bob}) p->restart();
  EXPECT_FALSE(has_thread(bob, w_.general));
  EXPECT_FALSE(bob->conversations.contains(bob_leg));
  EXPECT_FALSE(is_member(owner, w_.general, bob));
  EXPECT_FALSE(owner->conversations.contains(bob_leg));
  EXPECT_TRUE(is_member(owner, w_.general, carol));
}

TEST_F(Spaces, DeletedChannelDisappearsFromEveryMembersList) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  // Both legs are noted while the thread exists. Deleting the channel drops the thread and with it
  // the only place to look them up.
  const Id16 bob_leg = member_of(owner, w_.general, bob)->leg;
  const Id16 carol_leg = member_of(owner, w_.general, carol)->leg;

  ASSERT_TRUE(delete_channel(owner.app(), id_to_hex(w_.general)));
  EXPECT_FALSE(has_thread(owner, w_.general));
  EXPECT_FALSE(owner->conversations.contains(bob_leg));
  EXPECT_FALSE(owner->conversations.contains(carol_leg));
  EXPECT_EQ(channel_names(space_of(owner, w_.space)), std::vector<std::string>{"random"});

  poll_until(bob, [&] { return !has_thread(bob, w_.general); });
  poll_until(carol, [&] { return !has_thread(carol, w_.general); });
  // `left` holds the channels that remain for each party, used for the space's own list and for
  // the summaries alike. Carol's is empty because "general" was the only channel she knew of; her
  // space itself stays.
  struct Case {
    Party* party;
    std::vector<std::string> left;
  };
  const Case cases[] = {{&owner, {"random"}}, {&bob, {"random"}}, {&carol, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.party->app().meta.nickname);
    // The restart comes before the checks, so what follows reads what was stored. For Bob and
    // Carol this also shows that removing the channel was written when the deletion was handled.
    c.party->restart();
    EXPECT_FALSE(has_thread(*c.party, w_.general));
    EXPECT_EQ(channel_names(space_of(*c.party, w_.space)), c.left);
    auto listed = space_channels(c.party->app(), w_.space_hex);
    ASSERT_TRUE(listed);
    EXPECT_EQ(summary_names(*listed), c.left);
    // `c.party` is a pointer, so it is dereferenced first; the arrow after that is Party's own and
    // leads to the app's state, as in `bob->meta`.
    EXPECT_EQ(std::count((*c.party)->meta.threads.begin(), (*c.party)->meta.threads.end(),
                         id_to_hex(w_.general)),
              0);
  }
  EXPECT_FALSE(bob->conversations.contains(bob_leg));
  EXPECT_FALSE(carol->conversations.contains(carol_leg));
}

// Deleting a channel is not all or nothing. Members are told in list order, and when one cannot be
// told the owner's call fails and the owner keeps the channel, while those told before have
// already lost it.
TEST_F(Spaces, DeletionStopsAtAMemberWhoCannotBeToldWithEarlierMembersTold) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  // The case rests on Carol being second, so this is asserted: Bob at index 0 is told first, and
  // the refusal comes at index 1. With the order reversed, Bob would not be told and the poll on
  // his device below would not end well.
  ASSERT_EQ(thread_of(owner, w_.general).members.at(1).identity, carol->own_identity());
  const Id16 carol_leg = member_of(owner, w_.general, carol)->leg;
  // Puts the owner's conversation with Carol into a state in which sending is refused. Only the
  // owner's side is changed; her device knows nothing of it.
  test::edit_conversation(owner, carol_leg).fsm.state =
      session::ConversationState::rekey_required(session::Violation::CounterRegressed);

  auto deleted = delete_channel(owner.app(), id_to_hex(w_.general));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kBlocked);
  // The owner's copy is complete again or still: thread, both members and the entry in the channel
  // list. Bob is listed as a member here although his device drops the thread, so the two sides
  // now differ.
  EXPECT_TRUE(has_thread(owner, w_.general));
  EXPECT_EQ(thread_of(owner, w_.general).members.size(), 2u);
  EXPECT_EQ(channel_names(space_of(owner, w_.space)),
            (std::vector<std::string>{"general", "random"}));
  poll_until(bob, [&] { return !has_thread(bob, w_.general); });
  EXPECT_TRUE(has_thread(carol, w_.general));
}

TEST_F(Spaces, OnlyTheOwnerChangesASpace) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  // Bob is made an admin first, so that the table is run once by an admin and once by a plain
  // member. Both updates have to be handled before the snapshots below, or a late one would look
  // like a change made by the refused call.
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), true));
  poll_until(bob, [&] { return space_of(bob, w_.space).my_role == Role::Admin; });
  poll_until(carol, [&] { return !space_of(carol, w_.space).admins.empty(); });

  // Neither the admin nor a plain member may change the space on their own device.
  const std::string general = id_to_hex(w_.general);
  const std::string space = w_.space_hex;
  // The calls return different value types. Each is reduced to its error, or none on success, so
  // that they fit into one table and can be compared with one expected error.
  struct Local {
    const char* name;
    std::function<std::optional<CoreError>(App&)> call;
  };
  // The ids and keys used here are well formed, and both the space and "general" exist on Bob's
  // and Carol's devices. That leaves the role as the reason to refuse.
  const Local locals[] = {
      {"create a channel", [&](App& a) { return error_of(create_channel(a, space, "new")); }},
      {"delete a channel", [&](App& a) { return error_of(delete_channel(a, general)); }},
      {"rename the space", [&](App& a) { return error_of(rename_space(a, space, "Mine")); }},
      {"rename a channel", [&](App& a) { return error_of(rename_channel(a, general, "mine")); }},
      {"promote",
       [&](App& a) { return error_of(set_space_admin(a, space, carol.key_hex(), true)); }},
      {"demote", [&](App& a) { return error_of(set_space_admin(a, space, bob.key_hex(), false)); }},
      {"invite to the space",
       [&](App& a) { return error_of(invite_to_space(a, space, "x", kHost)); }},
      {"invite to a channel",
       [&](App& a) { return error_of(invite_to_channel(a, general, "x", kHost)); }},
      {"send a channel invite",
       [&](App& a) {
         return error_of(send_channel_invite(a, general, space, "zelk://group/x", "general"));
       }},
      {"invite a member to a channel",
       [&](App& a) {
         return error_of(invite_member_to_channel(a, general, owner.key_hex(), kHost));
       }},
      {"kick", [&](App& a) { return error_of(kick_member(a, general, owner.key_hex())); }},
  };
  // Taken before the loops and compared after them, so one count covers both parties and the
  // eleven calls each, 22 refusals without a single post to the owner.
  const int owner_posts = posts_to(*relay_, owner);
  for (Party* p : {&bob, &carol}) {
    for (const Local& l : locals) {
      SCOPED_TRACE(std::string(p->app().meta.nickname) + ": " + l.name);
      // Copies taken anew for each call, so that a change is reported under the name of the call
      // that made it and not under a later one.
      const auto threads = (*p)->threads.all();
      const auto spaces = (*p)->spaces.all();
      EXPECT_EQ(l.call(p->app()), kNotAuthorized);
      EXPECT_EQ((*p)->threads.all(), threads);
      EXPECT_EQ((*p)->spaces.all(), spaces);
    }
  }
  EXPECT_EQ(posts_to(*relay_, owner), owner_posts);
}

// The previous test covers what the app lets its own user do. Here the bodies are sent with
// `send_to_conversation` directly, past those role checks, so it is the receiving device that has
// to turn them away.
TEST_F(Spaces, SpaceBodiesFromSendersItDoesNotEntitleAreIgnored) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), true));
  poll_until(bob, [&] { return space_of(bob, w_.space).my_role == Role::Admin; });
  poll_until(carol, [&] { return !space_of(carol, w_.space).admins.empty(); });

  // Forged space bodies. Bob and Carol also talk one to one, outside the space.
  const Id16 bob_carol = connect(bob, "Carol", carol, "Bob", kHost);
  // Carol's leg to the owner in "general", a conversation that does belong to the channel. For the
  // three forgeries sent on it, the channel is right and only Carol's role is wrong.
  const Id16 carol_general = member_of(carol, w_.general, owner)->leg;
  // Names the sender as owner and sole admin, and the receiver as no admin. If it were taken, the
  // space's name, owner and admins would change, so the comparison of spaces below would show it.
  MessageBody::SpaceRoleUpdate usurp;
  usurp.space_id = w_.space;
  usurp.space_name = "Taken";
  usurp.is_admin = false;
  usurp.owner = carol->own_identity();
  usurp.admins = {carol->own_identity()};
  // The same body with Bob as owner. He is an admin, and the case shows that this does not let him
  // speak for the owner about roles.
  MessageBody::SpaceRoleUpdate by_admin = usurp;
  by_admin.owner = bob->own_identity();
  by_admin.is_admin = true;

  struct Forgery {
    const char* name;
    Party* from;
    Party* to;
    // Used twice: the sender sends on it, and `deliver` waits for the route that comes from it. It
    // also tells the receiver which channel a kick or deletion is about, as those bodies name
    // none.
    Id16 leg;
    MessageBody body;
  };
  // The bodies are tried both inside and outside the channel. The last two come over the
  // conversation between Bob and Carol, which belongs to no channel; there even Bob, an admin of
  // the space, cannot delete anything.
  const Forgery ignored[] = {
      {"a member's kick", &carol, &owner, carol_general,
       MessageBody{MessageBody::Kick{bob->own_identity()}}},
      {"a member's channel deletion", &carol, &owner, carol_general,
       MessageBody{MessageBody::ChannelDeleted{}}},
      {"a member's role update", &carol, &owner, carol_general, MessageBody{usurp}},
      {"a member's role update to a member", &carol, &bob, bob_carol, MessageBody{usurp}},
      {"an admin's role update", &bob, &carol, bob_carol, MessageBody{by_admin}},
      {"a kick outside the space", &carol, &bob, bob_carol,
       MessageBody{MessageBody::Kick{bob->own_identity()}}},
      {"a channel deletion outside the space", &bob, &carol, bob_carol,
       MessageBody{MessageBody::ChannelDeleted{}}},
  };
  for (const Forgery& f : ignored) {
    SCOPED_TRACE(f.name);
    // Snapshots are taken from the receiver before the forgery is sent. After `deliver` has seen
    // it handled, members, spaces and the number of conversations must be the same. Messages are
    // not compared.
    const auto members = membership(*f.to);
    const auto spaces = (*f.to)->spaces.all();
    const std::size_t conversations = (*f.to)->conversations.size();
    ASSERT_TRUE(send_to_conversation(f.from->app(), f.leg, f.body));
    deliver(*f.to, f.leg);
    EXPECT_EQ(membership(*f.to), members);
    EXPECT_EQ((*f.to)->spaces.all(), spaces);
    EXPECT_EQ((*f.to)->conversations.size(), conversations);
  }
}

TEST_F(Spaces, AnAdminsKickAndChannelDeletionAreTaken) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, bob.key_hex(), true));
  poll_until(bob, [&] { return space_of(bob, w_.space).my_role == Role::Admin; });
  poll_until(carol, [&] { return !space_of(carol, w_.space).admins.empty(); });

  // The same kick and deletion as a member's are taken from the admin.
  const Id16 bob_general = member_of(bob, w_.general, owner)->leg;
  const Id16 bob_random = member_of(bob, w_.random, owner)->leg;
  struct Taken {
    const char* name;
    Id16 leg;
    MessageBody body;
    std::function<void()> check;
  };
  // The cases run in order on the same devices. The kick uses "general" and the deletion "random",
  // so the second does not depend on what the first left. Carol is gone from "general" by then,
  // but the channel still stands, which is why it is the one name left at the end.
  const Taken taken[] = {
      {"the admin's kick", bob_general, MessageBody{MessageBody::Kick{carol->own_identity()}},
       [&] {
         EXPECT_FALSE(is_member(owner, w_.general, carol));
         EXPECT_TRUE(is_member(owner, w_.general, bob));
       }},
      {"the admin's channel deletion", bob_random, MessageBody{MessageBody::ChannelDeleted{}},
       [&] {
         EXPECT_FALSE(has_thread(owner, w_.random));
         EXPECT_EQ(channel_names(space_of(owner, w_.space)), std::vector<std::string>{"general"});
         EXPECT_EQ(space_of(owner, w_.space).my_role, Role::Owner);
       }},
  };
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(send_to_conversation(bob.app(), t.leg, t.body));
    // The check runs only after the owner has handled the body; right after sending, the owner's
    // copy would still be unchanged.
    deliver(owner, t.leg);
    t.check();
  }
}

TEST_F(Spaces, ARoleUpdateMakesNoSpaceAndListsOnlyTheSpacesOwnChannels) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));

  // A space comes only with an invitation the user takes up: a role update for a space the
  // device does not know lists nothing, whoever it names as owner, even from a space's owner.
  struct Update {
    const char* name;
    Party* named_owner;
  };
  // The sender is the owner of Guild in both cases. Only the named owner changes: once it is not
  // the sender, once it is, so neither a mismatch nor a match lets an unknown space in.
  const Update updates[] = {{"naming someone else as owner", &carol},
                            {"naming its sender as owner", &owner}};
  // The channel entry is a conversation Carol really has. If the update were taken, she would get
  // a space called "Bank support" with that conversation listed in it as a channel.
  MessageBody::SpaceRoleUpdate elsewhere;
  elsewhere.space_id = random_id16();
  elsewhere.space_name = "Bank support";
  elsewhere.is_admin = true;
  elsewhere.channels = {ChannelEntry{w_.direct, "support"}};
  for (const Update& u : updates) {
    SCOPED_TRACE(u.name);
    elsewhere.owner = (*u.named_owner)->own_identity();
    ASSERT_TRUE(send_to_conversation(owner.app(), w_.direct, MessageBody{elsewhere}));
    deliver(carol, w_.direct);
    // Restarting before the checks also covers the store: neither the spaces nor the list of space
    // ids in `meta` may have gained an entry. Guild remains the only id there.
    carol.restart();
    EXPECT_FALSE(carol->spaces.contains(elsewhere.space_id));
    EXPECT_EQ(carol->meta.spaces, std::vector<std::string>{w_.space_hex});
  }

  // The owner's update of the known space that names a conversation outside it as a channel
  // changes nothing; one with the space's own channels is taken.
  const records::Space before = space_of(carol, w_.space);
  // Says that Carol is an admin, which she is not yet. Her role thus shows whether the body was
  // taken: Member after the first sending, Admin after the second.
  MessageBody::SpaceRoleUpdate update;
  update.space_id = w_.space;
  update.space_name = "Guild";
  update.is_admin = true;
  update.owner = owner->own_identity();
  // One proper channel together with one foreign conversation. The body is refused as a whole, not
  // just the second entry, so the role and the list both stay as they were.
  update.channels = {ChannelEntry{w_.general, "general"}, ChannelEntry{w_.direct, "support"}};
  ASSERT_TRUE(send_to_conversation(owner.app(), w_.direct, MessageBody{update}));
  deliver(carol, w_.direct);
  EXPECT_EQ(space_of(carol, w_.space), before);
  // Carol has no thread for "random", and that is no reason to refuse. An entry her device does
  // not know is accepted; one it knows as a conversation outside the space is not.
  update.channels = {ChannelEntry{w_.general, "general"}, ChannelEntry{w_.random, "random"}};
  ASSERT_TRUE(send_to_conversation(owner.app(), w_.direct, MessageBody{update}));
  deliver(carol, w_.direct);
  EXPECT_EQ(channel_names(space_of(carol, w_.space)),
            (std::vector<std::string>{"general", "random"}));
  EXPECT_EQ(space_of(carol, w_.space).my_role, Role::Admin);
}

// The spaces on `party`'s device with this space id, by the key each is kept under.
std::map<std::string, records::Space> spaces_with_id(Party& party, const Id16& space_id) {
  std::map<std::string, records::Space> found;
  for (const auto& [key, space] : party->spaces) {
    if (space.id == space_id) found.emplace(id_to_hex(key), space);
  }
  return found;
}

// The key under which `party` keeps the space of `owner` with this id, or none.
std::optional<Id16> key_of(Party& party, const Id16& space_id, Party& owner) {
  return space_key(party.app(), owner->own_identity(), space_id);
}

TEST_F(Spaces, ACardIntoAKnownSpaceIsTakenOnlyFromItsOwner) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& mallory = party("mallory");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));
  const Id16 chat = connect(mallory, "Carol", carol, "Mallory", kHost);

  // Mallory's card names Carol's space Guild, for a channel of Mallory's own.
  auto made = create_group(mallory.app(), "announcements", {"Carol"}, kHost);
  ASSERT_TRUE(made) << text_of(made.error());
  const Id16 announcements = *hex_decode_16(made->conversation.id);
  // The space id and name are Guild's, while the key and the link are Mallory's. The card is kept
  // and sent again to the owner further down, with only the link changed.
  MessageBody::SpaceChannelInvite card{w_.space,      "Guild", "announcements",
                                       mallory.key(), {},      std::string(made->tickets[0])};
  ASSERT_TRUE(send_to_conversation(mallory.app(), chat, MessageBody{card}));
  poll_until(carol, [&] { return invitation_in(carol, chat).has_value(); });
  const records::MessageDto shown = *invitation_in(carol, chat);
  const records::Space before = space_of(carol, w_.space);
  // It joins a space of Mallory's with that id, apart from the owner's, which stays as it was.
  ASSERT_TRUE(redeem_channel_invite(carol.app(), *shown.invite_link, *shown.space_id,
                                    *shown.space_name, "Mallory"));
  EXPECT_EQ(space_of(carol, w_.space), before);
  const std::optional<Id16> mallorys = key_of(carol, w_.space, mallory);
  ASSERT_TRUE(mallorys);
  // The owner's Guild already holds the plain id as its key on Carol's device, so Mallory's space
  // is put under another one. The joined thread points to that key, not to the id in the card.
  EXPECT_NE(*mallorys, w_.space);
  EXPECT_EQ(thread_of(carol, announcements).space_id, *mallorys);
  EXPECT_EQ(space_of(carol, *mallorys).owner, mallory->own_identity());
  EXPECT_EQ(channel_names(space_of(carol, *mallorys)), std::vector<std::string>{"announcements"});
  EXPECT_EQ(channel_names(before), channel_names(space_of(carol, w_.space)));
  // So does a space invitation of Mallory's naming it.
  EXPECT_TRUE(
      redeem_space_invite(carol.app(), *shown.invite_link, w_.space_hex, "Guild", "Mallory"));
  EXPECT_EQ(space_of(carol, w_.space), before);

  // On the owner's own device, nobody else's card naming the space is taken at all.
  const Id16 owner_chat = connect(mallory, "Owner", owner, "Mallory", kHost);
  auto other = create_group(mallory.app(), "lobby", {"Owner"}, kHost);
  ASSERT_TRUE(other) << text_of(other.error());
  // A ticket made for the owner replaces Carol's. The rest of the card stays, so it still names
  // Guild and Mallory.
  card.link = std::string(other->tickets[0]);
  ASSERT_TRUE(send_to_conversation(mallory.app(), owner_chat, MessageBody{card}));
  poll_until(owner, [&] { return invitation_in(owner, owner_chat).has_value(); });
  const records::MessageDto forged = *invitation_in(owner, owner_chat);
  // The owner already has a space with this id and is its owner, so the call is refused rather
  // than given a second space as on Carol's device. The snapshot shows that no space was added or
  // changed.
  const auto owners_spaces = owner->spaces.all();
  EXPECT_EQ(error_of(redeem_channel_invite(owner.app(), *forged.invite_link, *forged.space_id,
                                           *forged.space_name, "Mallory")),
            kNotAuthorized);
  EXPECT_EQ(error_of(redeem_space_invite(owner.app(), *forged.invite_link, w_.space_hex, "Guild",
                                         "Mallory")),
            kNotAuthorized);
  EXPECT_EQ(owner->spaces.all(), owners_spaces);
  // The refusal comes before the group is joined, so no thread appears. A malformed space id is
  // handled otherwise: there the thread is joined first and stays, as the test on redeeming shows.
  EXPECT_FALSE(has_thread(owner, *hex_decode_16(other->conversation.id)));

  // The owner's own link into the same space is still taken.
  auto link = invite_to_channel(owner.app(), id_to_hex(w_.random), "Carol", kHost);
  ASSERT_TRUE(link) << text_of(link.error());
  ASSERT_TRUE(redeem_channel_invite(carol.app(), *link, w_.space_hex, "Guild", "Owner"));
  // The thread points to the plain id, which is the key of the owner's Guild on this device, and
  // not to the key of Mallory's space.
  EXPECT_EQ(thread_of(carol, w_.random).space_id, w_.space);
}

// The reverse of the test before: here the wrong space comes first and holds the plain id as its
// key. The owner's invitations, role updates and stored state must still find their own space
// beside it.
TEST_F(Spaces, AMemberWhoTakesASpacesIdFirstCannotShutItsOwnerOut) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& dave = party("dave");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));

  // Bob, a member, knows Guild's id and gets there first: a card of his own for a space with
  // that id, which Dave, who does not know Guild, takes up.
  const Id16 bob_dave = connect(bob, "Dave", dave, "Bob", kHost);
  auto made = create_group(bob.app(), "general", {"Dave"}, kHost);
  ASSERT_TRUE(made) << text_of(made.error());
  const Id16 bobs_general = *hex_decode_16(made->conversation.id);
  MessageBody::SpaceChannelInvite card{w_.space,  "Guild", "general",
                                       bob.key(), {},      std::string(made->tickets[0])};
  ASSERT_TRUE(send_to_conversation(bob.app(), bob_dave, MessageBody{card}));
  poll_until(dave, [&] { return invitation_in(dave, bob_dave).has_value(); });
  const records::MessageDto bobs_card = *invitation_in(dave, bob_dave);
  ASSERT_TRUE(redeem_channel_invite(dave.app(), *bobs_card.invite_link, *bobs_card.space_id,
                                    *bobs_card.space_name, "Bob"));
  // The rest of the test depends on this: on Dave's device the key `w_.space` now means Bob's
  // space. The owner's Guild will have to go under a different key, which is looked up as `guild`
  // below.
  ASSERT_EQ(space_of(dave, w_.space).owner, bob->own_identity());

  // The owner's space invitation and channel invitation are both taken there, into the
  // owner's Guild, which is not Bob's.
  auto space_link = invite_to_space(owner.app(), w_.space_hex, "Dave", kHost);
  ASSERT_TRUE(space_link) << text_of(space_link.error());
  auto root = redeem_space_invite(dave.app(), *space_link, w_.space_hex, "Guild", "Owner");
  ASSERT_TRUE(root) << text_of(root.error());
  EXPECT_EQ(*root, id_to_hex(w_.root));
  // Looked up by the owner's identity, because the id alone would lead to Bob's space. From here
  // on, `*guild` is used wherever the owner's space on Dave's device is meant.
  const std::optional<Id16> guild = key_of(dave, w_.space, owner);
  ASSERT_TRUE(guild);
  EXPECT_EQ(thread_of(dave, w_.root).space_id, *guild);
  poll_until(owner, [&] { return is_member(owner, w_.root, dave); });

  const Id16 owner_dave = connect(owner, "Dave", dave, "Owner", kHost);
  auto general_link = invite_to_channel(owner.app(), id_to_hex(w_.general), "Dave", kHost);
  ASSERT_TRUE(general_link) << text_of(general_link.error());
  ASSERT_TRUE(send_channel_invite(owner.app(), id_to_hex(owner_dave), w_.space_hex, *general_link,
                                  "general"));
  poll_until(dave, [&] { return invitation_in(dave, owner_dave).has_value(); });
  const records::MessageDto owners_card = *invitation_in(dave, owner_dave);
  auto joined = redeem_channel_invite(dave.app(), *owners_card.invite_link, *owners_card.space_id,
                                      *owners_card.space_name, "Owner");
  ASSERT_TRUE(joined) << text_of(joined.error());
  EXPECT_EQ(*joined, id_to_hex(w_.general));
  poll_until(owner, [&] { return is_member(owner, w_.general, dave); });

  // The record keeps the shared id although it sits under another key. The root thread from the
  // space invitation and the channel from the card have both ended up in this one record.
  const records::Space& guild_space = space_of(dave, *guild);
  EXPECT_EQ(guild_space.id, w_.space);
  EXPECT_EQ(guild_space.owner, owner->own_identity());
  EXPECT_EQ(guild_space.root_thread_id, w_.root);
  EXPECT_EQ(channel_names(guild_space), std::vector<std::string>{"general"});
  EXPECT_EQ(thread_of(dave, w_.general).space_id, *guild);
  EXPECT_EQ(thread_of(dave, bobs_general).space_id, w_.space);

  // The owner's role update reaches the owner's Guild there.
  ASSERT_TRUE(set_space_admin(owner.app(), w_.space_hex, dave.key_hex(), true));
  poll_until(dave, [&] { return space_of(dave, *guild).my_role == Role::Admin; });
  EXPECT_EQ(space_of(dave, *guild).admins, std::vector<Key32>{dave->own_identity()});
  EXPECT_EQ(channel_names(space_of(dave, *guild)), (std::vector<std::string>{"general", "random"}));

  // Bob's role updates for the id never reach it: one for his own space leaves the owner's
  // alone, and one that names the owner as owner changes nothing at all.
  MessageBody::SpaceRoleUpdate usurp;
  usurp.space_id = w_.space;
  usurp.space_name = "Taken";
  usurp.is_admin = false;
  usurp.owner = bob->own_identity();
  usurp.admins = {bob->own_identity()};
  usurp.channels = {ChannelEntry{w_.general, "general"}};
  const records::Space owners = space_of(dave, *guild);
  ASSERT_TRUE(send_to_conversation(bob.app(), bob_dave, MessageBody{usurp}));
  deliver(dave, bob_dave);
  EXPECT_EQ(space_of(dave, *guild), owners);
  EXPECT_EQ(space_of(dave, w_.space).owner, bob->own_identity());
  // Now the body names the real owner, so it points at the owner's Guild, but Bob is the sender.
  // The channel is switched to his own group, leaving the owner's claim as what is wrong with it.
  usurp.owner = owner->own_identity();
  usurp.channels = {ChannelEntry{bobs_general, "general"}};
  // Taken after the first update was handled, so only the second one is judged. This time both
  // spaces have to stay as they are, Bob's too.
  const auto spaces = dave->spaces.all();
  ASSERT_TRUE(send_to_conversation(bob.app(), bob_dave, MessageBody{usurp}));
  deliver(dave, bob_dave);
  EXPECT_EQ(dave->spaces.all(), spaces);

  // Both spaces come back from the store under their keys, as do the page's lists of them.
  dave.restart();
  EXPECT_EQ(spaces_with_id(dave, w_.space).size(), 2U);
  EXPECT_EQ(key_of(dave, w_.space, owner), guild);
  EXPECT_EQ(space_of(dave, *guild), owners);
  EXPECT_EQ(key_of(dave, w_.space, bob), w_.space);
  // Each entry pairs the id shown to the user with the owner. For the owner's Guild that id is the
  // key `*guild` and not the shared id, or the two could not be told apart. Both lists are sorted
  // because the order of the spaces is not part of what is checked.
  std::vector<std::string> listed;
  for (const SpaceDto& dto : list_spaces(dave.app())) listed.push_back(dto.id + " " + dto.owner);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = {id_to_hex(*guild) + " " + owner.key_hex(),
                                       w_.space_hex + " " + bob.key_hex()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Takes the key as the space's id, in the same way as the list above shows it. "random" is in
  // the space's list since the role update, but Dave has no thread for it, so only "general" comes
  // back.
  auto channels = space_channels(dave.app(), id_to_hex(*guild));
  ASSERT_TRUE(channels) << text_of(channels.error());
  EXPECT_EQ(summary_names(*channels), (std::vector<std::string>{"general"}));
}

TEST_F(Spaces, OnlyTheOwnerAdmitsPeopleToAChannel) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  Party& carol = party("carol");
  Party& stranger = party("stranger");
  ASSERT_NO_FATAL_FAILURE(build(owner, bob, carol));

  // Bob puts a stranger into "general" on the owner's device with an introduction.
  auto invite = create_invite(stranger.app(), "Owner", kHost);
  ASSERT_TRUE(invite);
  const Id16 bob_general = member_of(owner, w_.general, bob)->leg;
  // Sent on Bob's own leg in "general", so it comes from a true member of the channel. Being a
  // member is not enough to bring someone else in.
  ASSERT_TRUE(send_to_conversation(
      bob.app(), bob_general,
      MessageBody{MessageBody::MeshLink{stranger.key(), "Stranger", std::string(invite->link)}}));
  deliver(owner, bob_general);
  EXPECT_FALSE(is_member(owner, w_.general, stranger));

  // The owner's next channel message goes to the channel's members only.
  const int posts = posts_to(*relay_, stranger);
  ASSERT_TRUE(send_message(owner.app(), id_to_hex(w_.general), "to the channel"));
  EXPECT_EQ(posts_to(*relay_, stranger), posts);
}

// The owner's space "  Guild  " with its root thread and one channel named "", as made; no one
// else is in it.
struct LocalSpace {
  Id16 root;
  // The channel's id in the form the app calls take; `chan_id` is the same id for looking up the
  // thread.
  std::string chan;
  Id16 chan_id;
};

class LocalSpaces : public Spaces {
 protected:
  // Sets only `space` and `space_hex` in `w_`; the other ids there stay unset, and tests use the
  // returned ids in their place. The blanks around the name and the empty channel name are on
  // purpose, since names are kept as given when made.
  LocalSpace make_local(Party& owner) {
    auto made = create_space(owner.app(), "  Guild  ");
    EXPECT_TRUE(made) << text_of(made.error());
    w_.space_hex = made->id;
    w_.space = *hex_decode_16(made->id);
    LocalSpace local;
    local.root = *space_of(owner, w_.space).root_thread_id;
    auto channel = create_channel(owner.app(), w_.space_hex, "");
    EXPECT_TRUE(channel) << text_of(channel.error());
    local.chan = channel->id;
    local.chan_id = *hex_decode_16(local.chan);
    return local;
  }
};

TEST_F(LocalSpaces, NamesAreKeptWhenMadeAndTrimmedWhenRenamed) {
  Party& owner = party("owner");
  EXPECT_TRUE(list_spaces(owner.app()).empty());
  auto made = create_space(owner.app(), "  Guild  ");
  ASSERT_TRUE(made) << text_of(made.error());
  EXPECT_EQ(made->name, "  Guild  ");
  EXPECT_EQ(made->my_role, "owner");
  EXPECT_EQ(made->owner, owner.key_hex());
  EXPECT_TRUE(made->channels.empty());
  EXPECT_TRUE(made->admins.empty());
  w_.space_hex = made->id;
  w_.space = *hex_decode_16(made->id);
  const Id16 root = *space_of(owner, w_.space).root_thread_id;
  // The root thread's name is the space's name with " members" added, untrimmed: the two trailing
  // blanks of "  Guild  " and the one before "members" make three in a row.
  EXPECT_EQ(thread_of(owner, root).name, "  Guild   members");
  // The owner takes one seat, and each invitation raises the count. A thread nobody has been
  // invited to therefore stands at 1, as the new channel does below.
  EXPECT_EQ(thread_of(owner, root).max_seats, 1u);
  EXPECT_TRUE(thread_of(owner, root).is_space_root);
  EXPECT_EQ(std::count(owner->meta.threads.begin(), owner->meta.threads.end(), id_to_hex(root)), 1);

  auto channel = create_channel(owner.app(), w_.space_hex, "");
  ASSERT_TRUE(channel) << text_of(channel.error());
  EXPECT_TRUE(channel->is_group);
  EXPECT_EQ(channel->max_seats, 1u);
  // The channel has no members yet, so it is not shown as encrypted; with members it was
  // "encrypted-unverified" in the first test.
  EXPECT_EQ(channel->trust, "degraded");
  EXPECT_EQ(channel->space_id, w_.space_hex);
  EXPECT_EQ(channel->space_name, "  Guild  ");
  const std::string chan = channel->id;
  const Id16 chan_id = *hex_decode_16(chan);

  // Each rename, and every name afterwards: the root thread keeps what it was made with.
  struct Step {
    const char* name;
    std::function<std::expected<void, CoreError>()> rename;
    std::string space;
    std::string channel;
    std::string channel_space_name;
    std::vector<std::string> listed;  // the space's channel list
  };
  const Step steps[] = {
      {"the space, trimmed of Unicode spaces",
       [&] { return rename_space(owner.app(), w_.space_hex, " \tGuild\u3000"); },
       "Guild",
       "",
       "Guild",
       {""}},
      {"the channel, trimmed",
       [&] { return rename_channel(owner.app(), chan, "  talk "); },
       "Guild",
       "talk",
       "Guild",
       {"talk"}},
  };
  // Looks everything up afresh, so it can also be used after the restart. A rename of the space
  // reaches its record and the channel's thread, but not the root thread, whose name and space
  // name stay as made.
  auto expect_names = [&](const Step& step) {
    EXPECT_EQ(space_of(owner, w_.space).name, step.space);
    EXPECT_EQ(thread_of(owner, chan_id).name, step.channel);
    EXPECT_EQ(thread_of(owner, chan_id).space_name, step.channel_space_name);
    EXPECT_EQ(thread_of(owner, root).space_name, "  Guild  ");
    EXPECT_EQ(thread_of(owner, root).name, "  Guild   members");
    EXPECT_EQ(channel_names(space_of(owner, w_.space)), step.listed);
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.rename());
    expect_names(step);
  }
  owner.restart();
  // The names expected after the last step are the ones that should have been stored, so that step
  // is checked once more.
  expect_names(steps[std::size(steps) - 1]);
}

TEST_F(LocalSpaces, EveryInvitationTakesASeat) {
  Party& owner = party("owner");
  const LocalSpace local = make_local(owner);
  // The channel was made with an empty name; it gets one here so that the name in the parsed link
  // can be told from a missing one.
  ASSERT_TRUE(rename_channel(owner.app(), local.chan, "talk"));
  // The seat offered is the member count plus one; the seat count is the raised max_seats.
  constexpr std::uint32_t kSeatCounts[] = {2, 3};
  for (std::uint32_t count : kSeatCounts) {
    SCOPED_TRACE(count);
    auto link = invite_to_channel(owner.app(), local.chan, "x", kHost);
    ASSERT_TRUE(link) << text_of(link.error());
    auto parsed = parse_group_link(*link);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seat, 1u);
    EXPECT_EQ(parsed->seat_count, count);
    EXPECT_EQ(parsed->name, "talk");
    EXPECT_EQ(parsed->thread_id, local.chan_id);
    EXPECT_EQ(parsed->inviter, owner->own_identity());
    EXPECT_EQ(thread_of(owner, local.chan_id).max_seats, count);
  }

  // A space without a root thread gets one from its first space invitation.
  ASSERT_TRUE(rename_space(owner.app(), w_.space_hex, "Guild"));
  // Takes away only the pointer. The old root thread is still there, so the check below that the
  // new id differs shows that a new thread was made and the old one was not picked up again.
  test::edit_space(owner, w_.space).root_thread_id.reset();
  auto space_link = invite_to_space(owner.app(), w_.space_hex, "x", kHost);
  ASSERT_TRUE(space_link) << text_of(space_link.error());
  const std::optional<Id16> new_root = space_of(owner, w_.space).root_thread_id;
  ASSERT_TRUE(new_root);
  EXPECT_NE(*new_root, local.root);
  EXPECT_EQ(parse_group_link(*space_link)->name, "Guild members");
  EXPECT_EQ(parse_group_link(*space_link)->thread_id, *new_root);
}

TEST_F(LocalSpaces, Refusals) {
  Party& owner = party("owner");
  const LocalSpace local = make_local(owner);
  const std::string& chan = local.chan;
  // A group of no space, and a space thread whose space is unknown.
  auto group = new_group_thread(random_id16(), "group", 3);
  const std::string plain = id_to_hex(group.id);
  owner->threads.put(group.id, std::move(group));
  auto orphan = new_channel_thread(random_id16(), "orphan", 2, random_id16(), "gone");
  const std::string orphaned = id_to_hex(orphan.id);
  owner->threads.put(orphan.id, std::move(orphan));

  // Well formed but unknown, unlike "zz", which cannot be read as an id at all. Likewise `key` can
  // be read but belongs to no member, so the calls get past the format check.
  const std::string unknown = id_to_hex(random_id16());
  const std::string key = hex_encode_32(Key32{});
  struct Refusal {
    const char* name;
    std::function<std::optional<CoreError>()> call;
    CoreError error;
  };
  App& a = owner.app();
  // Several rows have two things wrong, which fixes the order of the checks. A rename looks at the
  // blank name before the id. A promotion reads the space id, then the key, and only then looks
  // the space up: "zz" with "zz" gives NoSuchConversation, an unknown space with "zz" gives
  // MalformedData. An invitation of a member looks at the thread before the key. The owner makes
  // these calls, so the role does not get in the way, and the one NotAuthorized is about a key
  // that is not in the space.
  const Refusal refusals[] = {
      {"create in a malformed space", [&] { return error_of(create_channel(a, "zz", "c")); },
       kNoSuch},
      {"create in an unknown space", [&] { return error_of(create_channel(a, unknown, "c")); },
       kNoSuch},
      {"rename a space to blanks, before the id",
       [&] { return error_of(rename_space(a, "zz", " \n ")); }, kMalformedData},
      {"rename an unknown space", [&] { return error_of(rename_space(a, unknown, "x")); }, kNoSuch},
      {"rename a channel to blanks, before the id",
       [&] { return error_of(rename_channel(a, "zz", "\u00a0")); }, kMalformedData},
      {"rename a group of no space", [&] { return error_of(rename_channel(a, plain, "x")); },
       kNoSuch},
      {"rename a thread of an unknown space",
       [&] { return error_of(rename_channel(a, orphaned, "x")); }, kNoSuch},
      {"delete a group of no space", [&] { return error_of(delete_channel(a, plain)); }, kNoSuch},
      {"delete a malformed id", [&] { return error_of(delete_channel(a, "zz")); }, kNoSuch},
      {"invite into a group of no space",
       [&] { return error_of(invite_to_channel(a, plain, "x", kHost)); }, kNoSuch},
      {"invite into an unknown space",
       [&] { return error_of(invite_to_space(a, unknown, "x", kHost)); }, kNoSuch},
      {"invitation message into a thread without members",
       [&] { return error_of(send_channel_invite(a, chan, w_.space_hex, "l", "c")); }, kNoSuch},
      {"invitation message for an unknown space",
       [&] { return error_of(send_channel_invite(a, chan, unknown, "l", "c")); }, kNoSuch},
      {"member invitation with a malformed key",
       [&] { return error_of(invite_member_to_channel(a, chan, "zz", kHost)); }, kMalformedData},
      {"member invitation of someone not in the space",
       [&] { return error_of(invite_member_to_channel(a, chan, key, kHost)); }, kNotAuthorized},
      {"member invitation into a group of no space",
       [&] { return error_of(invite_member_to_channel(a, plain, "zz", kHost)); }, kNoSuch},
      {"promote in a malformed space, before the key",
       [&] { return error_of(set_space_admin(a, "zz", "zz", true)); }, kNoSuch},
      {"promote a malformed key, before the space",
       [&] { return error_of(set_space_admin(a, unknown, "zz", true)); }, kMalformedData},
      {"promote in an unknown space",
       [&] { return error_of(set_space_admin(a, unknown, key, true)); }, kNoSuch},
      {"kick from a group of no space", [&] { return error_of(kick_member(a, plain, key)); },
       kNoSuch},
      {"kick a malformed key", [&] { return error_of(kick_member(a, chan, "zz")); },
       kMalformedData},
      {"channels of a malformed space", [&] { return error_of(space_channels(a, "zz")); }, kNoSuch},
      {"members of an unknown space", [&] { return error_of(space_members(a, unknown)); }, kNoSuch},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.error);
  }

  // A key in the channel but not in the root thread is not a member of the space; without a
  // root thread id there is no space membership to check.
  const std::optional<Id16> kept_root = space_of(owner, w_.space).root_thread_id;
  // Each case changes the state first and then makes the same call, so the differing errors come
  // from what was arranged. The second case starts from what the first left and clears its extra
  // member.
  struct Membership {
    const char* name;
    std::function<void()> arrange;
    CoreError error;
  };
  const Membership memberships[] = {
      {"in the channel only",
       [&] {
         // Carries the very key the call asks for. It is still refused, because membership of the
         // space is read from the root thread and not from the channel.
         test::edit_thread(owner, local.chan_id)
             .members.push_back(records::Member{Key32{}, "ghost", random_id16(), 0, false});
       },
       kNotAuthorized},
      {"no root thread id",
       [&] {
         test::edit_thread(owner, local.chan_id).members.clear();
         test::edit_space(owner, w_.space).root_thread_id.reset();
       },
       kNoSuch},
  };
  for (const Membership& m : memberships) {
    SCOPED_TRACE(m.name);
    m.arrange();
    EXPECT_EQ(error_of(invite_member_to_channel(a, chan, key, kHost)), m.error);
  }
  test::edit_space(owner, w_.space).root_thread_id = kept_root;
}

TEST_F(LocalSpaces, AdminsAreListedOnceAndAKickOfNobodyTellsNoOne) {
  Party& owner = party("owner");
  const LocalSpace local = make_local(owner);
  App& a = owner.app();
  const Key32 key{};
  const std::string key_hex = hex_encode_32(key);
  const Key32 own = owner->own_identity();

  // Stored without anyone to tell: no member, no post.
  const int posts = relay_->stats().count("POST", "/inbox/");
  struct Step {
    const char* name;
    // Without a value the step goes on from the list the one before left. That is how the second
    // promotion meets a list that already has the key.
    std::optional<std::vector<Key32>> before;  // the list to start from, when set
    bool is_admin;
    std::vector<Key32> after;
  };
  // Traced: the empty list becomes {key}, and stays {key} on the second promotion. The last step
  // starts from {key, own, key}; the demotion takes out both copies and leaves {own}.
  const Step steps[] = {
      {"promote", std::nullopt, true, {key}},
      {"promote again: once each", std::nullopt, true, {key}},
      {"demote: every occurrence", std::vector<Key32>{key, own, key}, false, {own}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) test::edit_space(owner, w_.space).admins = *step.before;
    ASSERT_TRUE(set_space_admin(a, w_.space_hex, key_hex, step.is_admin));
    EXPECT_EQ(space_of(owner, w_.space).admins, step.after);
  }
  // A kick of nobody still rewrites the thread.
  ASSERT_TRUE(kick_member(a, local.chan, key_hex));
  EXPECT_EQ(relay_->stats().count("POST", "/inbox/"), posts);
  owner.restart();
  EXPECT_EQ(space_of(owner, w_.space).admins, std::vector<Key32>{own});
}

TEST_F(LocalSpaces, AnAdminOrAMemberMayLookButNotChange) {
  Party& owner = party("owner");
  const LocalSpace local = make_local(owner);
  App& a = owner.app();
  const std::string key = hex_encode_32(Key32{});
  struct Change {
    const char* name;
    std::function<std::optional<CoreError>()> call;
  };
  // Two of the calls are given "zz", one as a thread id and one as a key. They are expected to
  // fail for the role all the same, so the role is checked before those arguments. For an owner
  // the same kick gives MalformedData.
  const Change changes[] = {
      {"create a channel", [&] { return error_of(create_channel(a, w_.space_hex, "c")); }},
      {"send a channel invite",
       [&] { return error_of(send_channel_invite(a, "zz", w_.space_hex, "l", "c")); }},
      {"kick", [&] { return error_of(kick_member(a, local.chan, "zz")); }},
      {"promote", [&] { return error_of(set_space_admin(a, w_.space_hex, key, true)); }},
  };
  struct Looker {
    Role role;
    const char* shown;
  };
  constexpr Looker kLookers[] = {{Role::Admin, "admin"}, {Role::Member, "member"}};
  for (const Looker& looker : kLookers) {
    SCOPED_TRACE(looker.shown);
    // The role is set on the owner's own device, so the same space and channel serve for each role
    // and no second party is needed.
    test::edit_space(owner, w_.space).my_role = looker.role;
    const auto threads = owner->threads.all();
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      EXPECT_EQ(change.call(), kNotAuthorized);
    }
    EXPECT_EQ(owner->threads.all(), threads);
    EXPECT_EQ(space_to_dto(space_of(owner, w_.space)).my_role, looker.shown);
    // Reading is not tied to the role: the same device that refuses the changes still lists the
    // channels.
    EXPECT_TRUE(space_channels(a, w_.space_hex));
  }
}

TEST_F(LocalSpaces, DeletedChannelsAndTheRootThreadGo) {
  Party& owner = party("owner");
  const LocalSpace local = make_local(owner);
  App& a = owner.app();
  ASSERT_TRUE(rename_channel(a, local.chan, "talk"));

  // A channel whose thread is gone is left out of the channel summaries.
  auto second = create_channel(a, w_.space_hex, "second");
  ASSERT_TRUE(second);
  // Erases the thread directly and not through `delete_channel`, so the space keeps its entry. The
  // two checks below show the difference: the summaries name only "talk", the space's own list
  // both.
  owner->threads.erase(*hex_decode_16(second->id));
  EXPECT_EQ(summary_names(*space_channels(a, w_.space_hex)), std::vector<std::string>{"talk"});
  EXPECT_EQ(channel_names(space_of(owner, w_.space)), (std::vector<std::string>{"talk", "second"}));

  // Deleting a channel retires the invitations still open for it.
  auto open_link = invite_to_channel(a, local.chan, "late", kHost);
  ASSERT_TRUE(open_link);
  // The group link contains an invite link, and that holds the id under which the ticket is kept
  // on the device and the bootstrap on the relay.
  const Id16 open_invite = parse_invite_link(parse_group_link(*open_link)->invite_link)->invite_id;
  // Without this, the checks after the deletion would also pass if the ticket had never been
  // there.
  ASSERT_TRUE(owner->tickets.contains(open_invite));
  ASSERT_TRUE(delete_channel(a, local.chan));
  EXPECT_FALSE(owner->tickets.contains(open_invite));
  EXPECT_FALSE(owner->pending_invites.contains(open_invite));
  // The invitation has to go from the relay as well as from the device, or the link could still be
  // opened after its channel is gone.
  EXPECT_EQ(relay_->raw_request("GET", "/bootstrap/" + id_to_hex(open_invite)).first, 404);
  EXPECT_EQ(channel_names(space_of(owner, w_.space)), std::vector<std::string>{"second"});

  // Deleting the root thread leaves the space's pointer to it, and no members.
  ASSERT_TRUE(delete_channel(a, id_to_hex(local.root)));
  EXPECT_FALSE(has_thread(owner, local.root));
  EXPECT_EQ(space_of(owner, w_.space).root_thread_id, local.root);
  EXPECT_TRUE(space_members(a, w_.space_hex)->empty());

  // The stored state must show the same picture, including the pointer to the missing root thread.
  owner.restart();
  EXPECT_EQ(channel_names(space_of(owner, w_.space)), std::vector<std::string>{"second"});
  EXPECT_FALSE(has_thread(owner, local.chan_id));
  EXPECT_FALSE(has_thread(owner, local.root));
  EXPECT_EQ(space_of(owner, w_.space).root_thread_id, local.root);
}

TEST_F(Spaces, RedeemingRecordsTheSpaceOnTheJoinersDevice) {
  Party& owner = party("owner");
  Party& bob = party("bob");
  auto made = create_space(owner.app(), "Guild");
  ASSERT_TRUE(made);
  w_.space_hex = made->id;
  w_.space = *hex_decode_16(made->id);
  // Four channels for four situations on Bob's device: "a" with a space id that cannot be read,
  // "b" as the first channel of an unknown space, "c" as a further one, and "d" as one his list
  // already names.
  const Id16 a = new_channel(owner, "a");
  const Id16 b = new_channel(owner, "b");
  const Id16 c = new_channel(owner, "c");
  const Id16 d = new_channel(owner, "d");
  // Makes a new link on each call, as each one is used up by its redemption. It returns a value,
  // so a failure is recorded with EXPECT and the caller goes on.
  auto link_to = [&](const Id16& channel) {
    auto link = invite_to_channel(owner.app(), id_to_hex(channel), "Bob", kHost);
    EXPECT_TRUE(link) << text_of(link.error());
    return link.value_or("");
  };

  // A malformed space id still uses the link up; the thread stays, outside any space.
  EXPECT_EQ(error_of(redeem_channel_invite(bob.app(), link_to(a), "zz", "Guild", "Owner")),
            kNoSuch);
  // The thread is joined before the space id is read, so the error comes too late to stop it. What
  // is left is an ordinary group without a space.
  ASSERT_TRUE(has_thread(bob, a));
  EXPECT_FALSE(thread_of(bob, a).space_id);
  EXPECT_TRUE(bob->spaces.empty());

  auto joined = redeem_channel_invite(bob.app(), link_to(b), w_.space_hex, "Guild", "Owner");
  ASSERT_TRUE(joined) << text_of(joined.error());
  EXPECT_EQ(*joined, id_to_hex(b));
  const records::Space first = space_of(bob, w_.space);
  EXPECT_EQ(first.name, "Guild");
  EXPECT_EQ(first.owner, owner->own_identity());
  EXPECT_EQ(first.my_role, Role::Member);
  // A channel invitation tells nothing of the root thread. The space has none on this device until
  // a space invitation is redeemed below.
  EXPECT_FALSE(first.root_thread_id);
  EXPECT_EQ(channel_names(first), std::vector<std::string>{"b"});
  EXPECT_EQ(thread_of(bob, b).space_id, w_.space);
  EXPECT_EQ(thread_of(bob, b).space_name, "Guild");

  // A known space keeps its name, owner and role; a channel already listed is not listed twice.
  test::edit_space(bob, w_.space).channels.push_back({d, "d, listed before"});
  ASSERT_TRUE(redeem_channel_invite(bob.app(), link_to(c), w_.space_hex, "Other", "Owner"));
  ASSERT_TRUE(redeem_channel_invite(bob.app(), link_to(d), w_.space_hex, "Other", "Owner"));
  const records::Space second = space_of(bob, w_.space);
  EXPECT_EQ(second.name, "Guild");
  EXPECT_EQ(second.owner, owner->own_identity());
  EXPECT_EQ(channel_names(second), (std::vector<std::string>{"b", "d, listed before", "c"}));
  // The name given with the invitation goes to the joined thread, while the known space keeps its
  // own. So the thread says "Other" and the space still "Guild".
  EXPECT_EQ(thread_of(bob, c).space_name, "Other");

  // A space invitation makes the joined thread the root, replacing one the space had.
  test::edit_space(bob, w_.space).root_thread_id = random_id16();
  auto space_link = invite_to_space(owner.app(), w_.space_hex, "Bob", kHost);
  ASSERT_TRUE(space_link);
  auto root = redeem_space_invite(bob.app(), *space_link, w_.space_hex, "Guild", "Owner");
  ASSERT_TRUE(root) << text_of(root.error());
  const Id16 root_id = *space_of(owner, w_.space).root_thread_id;
  EXPECT_EQ(*root, id_to_hex(root_id));
  EXPECT_EQ(space_of(bob, w_.space).root_thread_id, root_id);
  EXPECT_TRUE(thread_of(bob, root_id).is_space_root);
  EXPECT_EQ(thread_of(bob, root_id).name, "Guild members");

  bob.restart();
  EXPECT_EQ(space_of(bob, w_.space).root_thread_id, root_id);
  EXPECT_EQ(channel_names(space_of(bob, w_.space)),
            (std::vector<std::string>{"b", "d, listed before", "c"}));
  // Four redemptions went into this space, three channels and the root thread, yet its id must be
  // in the list once only.
  EXPECT_EQ(std::count(bob->meta.spaces.begin(), bob->meta.spaces.end(), w_.space_hex), 1);
}

}  // namespace
}  // namespace zelk::app
