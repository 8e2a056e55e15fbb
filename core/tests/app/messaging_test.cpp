// One-to-one messaging end to end: several Apps in one process, each on its own store file and
// relay client, against a real zelk-relay on loopback. Invites and first contact, messages both
// ways with acknowledgements, counter order, restarts, cancelled, forged and expired invites,
// failed posts (the relay's fault injection), a relay that is gone, and the bookkeeping that
// keeps each envelope from being handled twice and each changed record from being lost.
// Waiting for push delivery is a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core_error.h"
#include "app/devices/devices.h"
#include "app/devices/mirroring.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/leave_wipe.h"
#include "app/messaging/send_message.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/refused_envelopes.h"
#include "app/views.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/random.h"
#include "session/first_contact.h"
#include "session/olm_wire.h"
#include "store/record_codecs.h"
#include "store/store_testing.h"
#include "support/app_party.h"
#include "support/core_error_testing.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"
#include "transport/relay_transport.h"

namespace zelk::app {
namespace {

using session::StateKind;
using test::eventually;
using test::RelayServer;

constexpr std::string_view kHost = "relay.test";
const CoreError kBlocked = test::session_refusal(session::SessionErrorKind::SendingBlocked);
const CoreError kNoSuch(CoreErrorKind::NoSuchConversation);
const CoreError kMalformedData(CoreErrorKind::MalformedData);

using test::Party;
using test::text_of;

using test::bootstrap_status;
using test::posts_to;
using test::thread_of;

// Both ends of a one-to-one conversation: the id (of the conversation and of both threads).
struct Link {
  Id16 id;
};

// `inviter` invites `redeemer` and the inviter polls until the first contact is in.
Link link_up(Party& inviter, const std::string& redeemer_name, Party& redeemer,
             const std::string& inviter_name) {
  return {test::connect(inviter, redeemer_name, redeemer, inviter_name, kHost)};
}

using test::bytes_of;

// A frame encrypted on `from`'s conversation with its peer, as send_message would post it.
transport::Envelope frame_envelope(Party& from, const Id16& leg, ByteView payload) {
  const records::Member peer = test::thread_of(from, leg).members.at(0);
  auto frame = session::send_app_frame(test::edit_conversation(from, leg), payload);
  EXPECT_TRUE(frame);
  return transport::envelope_for_frame(channel_id(leg), from->own_identity(), peer.identity,
                                       peer.epoch, *frame);
}

void post(Party& from, const transport::Envelope& envelope) {
  auto posted = from->transport.post_envelope(envelope);
  ASSERT_TRUE(posted) << transport::display_transport_error(posted.error());
}

// A clock that moves on by one millisecond at every reading.
Clock ticking_clock(std::uint64_t start) {
  return [next = start]() mutable { return next++; };
}

class Messaging : public test::PartiesTest {};

// Each instant an operation records is one reading of the clock, which here moves between any
// two readings: an invite lives exactly 14 days, and a message that carries no time of its own
// (the first contact's "hi", a plain text) takes the time of its arrival.
TEST_F(Messaging, OneInstantIsOneReadingOfAClockThatMoves) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  alice->clock = ticking_clock(1'000'000);
  bob->clock = ticking_clock(5'000'000);

  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite) << text_of(invite.error());
  EXPECT_EQ(invite->expires_at - invite->created_at, kInviteLifetimeMs);
  EXPECT_EQ(alice->invites.at(invite->id), *invite);

  auto joined = redeem_invite(bob.app(), invite->link, "Alice");
  ASSERT_TRUE(joined) << text_of(joined.error());
  const Id16 id = *hex_decode_16(*joined);
  poll_until(alice, [&] { return !thread_of(alice, id).messages.empty(); });
  const records::MessageDto hi = thread_of(alice, id).messages.at(0);
  EXPECT_EQ(hi.text, "hi");
  EXPECT_EQ(hi.ts, hi.recv_ts);

  post(bob, frame_envelope(bob, id, test::bytes_of("no time of its own")));
  poll_until(alice, [&] { return thread_of(alice, id).messages.size() == 2; });
  const records::MessageDto plain = thread_of(alice, id).messages.at(1);
  EXPECT_EQ(plain.text, "no time of its own");
  EXPECT_EQ(plain.ts, plain.recv_ts);

  // A message that carries its time keeps it; the receiver's clock gives only the arrival.
  auto sent = send_message(bob.app(), *joined, "stamped");
  ASSERT_TRUE(sent) << text_of(sent.error());
  poll_until(alice, [&] { return thread_of(alice, id).messages.size() == 3; });
  EXPECT_EQ(thread_of(alice, id).messages.at(2).ts, sent->ts);
  EXPECT_GE(sent->ts, 5'000'000u);
}

TEST_F(Messaging, InviteRedeemAndFirstMessage) {
  Party& alice = party("alice");
  Party& bob = party("bob");

  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite) << text_of(invite.error());
  EXPECT_EQ(invite->status, "pending");
  EXPECT_EQ(invite->label, "Bob");
  EXPECT_EQ(invite->expires_at - invite->created_at, kInviteLifetimeMs);
  ASSERT_EQ(alice->invites.size(), 1u);
  EXPECT_EQ(alice->invites.at(invite->id), *invite);
  auto parsed = parse_invite_link(invite->link);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->relay_host, kHost);
  EXPECT_EQ(id_to_hex(parsed->invite_id), invite->id);
  const Id16 id = parsed->conversation_id;
  // The empty thread is there, stored and listed, but not shown until someone joins it.
  EXPECT_TRUE(alice->threads.contains(id));
  EXPECT_EQ(std::count(alice->meta.threads.begin(), alice->meta.threads.end(), id_to_hex(id)), 1);
  EXPECT_TRUE(list_conversations(alice.app()).empty());
  EXPECT_EQ(bootstrap_status(*relay_, parsed->invite_id), 200);

  auto joined = redeem_invite(bob.app(), invite->link, "Alice");
  ASSERT_TRUE(joined) << text_of(joined.error());
  EXPECT_EQ(*joined, id_to_hex(id));
  const records::Thread& bobs = thread_of(bob, id);
  EXPECT_EQ(bobs.name, "Alice");
  EXPECT_FALSE(bobs.is_group);
  ASSERT_EQ(bobs.members.size(), 1u);
  EXPECT_EQ(bobs.members[0], (records::Member{alice->own_identity(), "Alice", id, 0, false}));
  ASSERT_TRUE(bob->conversations.contains(id));
  EXPECT_EQ(test::conversation_of(bob, id).n_send, 1u);

  const std::uint64_t shown =
      poll_until(alice, [&] { return !thread_of(alice, id).members.empty(); });
  EXPECT_EQ(shown, 1u);
  const records::Thread& alices = thread_of(alice, id);
  ASSERT_EQ(alices.members.size(), 1u);
  EXPECT_EQ(alices.members[0], (records::Member{bob->own_identity(), "Bob", id, 0, false}));
  ASSERT_EQ(alices.messages.size(), 1u);
  const records::MessageDto& hi = alices.messages[0];
  EXPECT_EQ(hi.text, "hi");
  EXPECT_EQ(hi.kind, "text");
  EXPECT_EQ(hi.direction, "in");
  EXPECT_EQ(hi.n, 0u);
  EXPECT_TRUE(hi.delivered);
  EXPECT_FALSE(hi.sender);
  EXPECT_EQ(alices.unread, 1u);
  EXPECT_EQ(alices.last_preview, "hi");
  EXPECT_TRUE(alice->invites.empty());
  EXPECT_EQ(alice->pending_invites.size(), 0u);
  EXPECT_EQ(test::conversation_of(alice, id).fsm.state.kind, StateKind::Established);
  EXPECT_EQ(test::conversation_of(alice, id).n_recv, 1u);
  EXPECT_EQ(bootstrap_status(*relay_, parsed->invite_id), 404);

  const auto listed = list_conversations(alice.app());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Bob");
  EXPECT_EQ(listed[0].unread, 1u);
  EXPECT_EQ(listed[0].trust, "encrypted-unverified");

  // Nothing new: nothing shown again.
  auto again = poll(alice.app());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(thread_of(alice, id).messages.size(), 1u);

  // Both sides survive a restart with what they have.
  alice.restart();
  bob.restart();
  EXPECT_EQ(thread_of(alice, id).messages.size(), 1u);
  EXPECT_EQ(thread_of(alice, id).members.size(), 1u);
  EXPECT_EQ(thread_of(bob, id).members.size(), 1u);
  EXPECT_TRUE(alice->conversations.contains(id));
  EXPECT_TRUE(bob->conversations.contains(id));
}

TEST_F(Messaging, MessagesBothWaysAreAcknowledged) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  const std::string id = id_to_hex(link.id);

  auto sent = send_message(alice.app(), id, "hello bob");
  ASSERT_TRUE(sent) << text_of(sent.error());
  EXPECT_EQ(sent->direction, "out");
  EXPECT_EQ(sent->kind, "text");
  EXPECT_EQ(sent->text, "hello bob");
  EXPECT_EQ(sent->n, 0u);  // the inviter's first frame
  EXPECT_EQ(sent->recv_ts, 0u);
  EXPECT_FALSE(sent->delivered);
  EXPECT_EQ(thread_of(alice, link.id).messages.back(), *sent);
  EXPECT_EQ(thread_of(alice, link.id).last_preview, "hello bob");
  EXPECT_EQ(thread_of(alice, link.id).unread, 1u);  // the "hi", still unread

  EXPECT_EQ(poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 1; }), 1u);
  const records::MessageDto& got = thread_of(bob, link.id).messages.back();
  EXPECT_EQ(got.text, "hello bob");
  EXPECT_EQ(got.direction, "in");
  EXPECT_EQ(got.ts, sent->ts);
  EXPECT_EQ(got.n, sent->n);
  EXPECT_TRUE(got.delivered);
  EXPECT_FALSE(got.sender);
  EXPECT_EQ(thread_of(bob, link.id).unread, 1u);

  // Bob's acknowledgement marks Alice's message delivered and shows nothing.
  EXPECT_EQ(poll_until(alice, [&] { return thread_of(alice, link.id).messages.back().delivered; }),
            0u);
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 2u);

  auto reply = send_message(bob.app(), id, "hi alice");
  ASSERT_TRUE(reply) << text_of(reply.error());
  EXPECT_EQ(reply->n, 2u);  // after the first contact and the acknowledgement
  EXPECT_EQ(poll_until(alice, [&] { return thread_of(alice, link.id).messages.size() == 3; }), 1u);
  EXPECT_EQ(thread_of(alice, link.id).messages.back().text, "hi alice");
  EXPECT_EQ(thread_of(alice, link.id).unread, 2u);
  poll_until(bob, [&] { return thread_of(bob, link.id).messages.back().delivered; });

  ASSERT_TRUE(mark_read(alice.app(), id));
  EXPECT_EQ(thread_of(alice, link.id).unread, 0u);

  // Several in a row arrive in order, each shown once.
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(send_message(alice.app(), id, text));
  EXPECT_EQ(poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 5; }), 3u);
  const auto& messages = thread_of(bob, link.id).messages;
  EXPECT_EQ(messages[2].text, "one");
  EXPECT_EQ(messages[3].text, "two");
  EXPECT_EQ(messages[4].text, "three");
  EXPECT_EQ(test::conversation_of(bob, link.id).fsm.state.kind, StateKind::Established);
  EXPECT_EQ(test::conversation_of(alice, link.id).fsm.state.kind, StateKind::Established);
}

TEST_F(Messaging, OutOfOrderCountersAreHandledInOrder) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");

  const transport::Envelope first =
      frame_envelope(alice, link.id, encode_body(1, MessageBody{MessageBody::Text{"first"}}));
  const transport::Envelope second =
      frame_envelope(alice, link.id, encode_body(2, MessageBody{MessageBody::Text{"second"}}));
  ASSERT_LT(first.n, second.n);
  post(alice, second);
  post(alice, first);
  wait_queued(bob, 2);

  auto shown = poll(bob.app());
  ASSERT_TRUE(shown) << text_of(shown.error());
  EXPECT_EQ(*shown, 2u);
  const auto& messages = thread_of(bob, link.id).messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "first");
  EXPECT_EQ(messages[0].n, first.n);
  EXPECT_EQ(messages[1].text, "second");
  EXPECT_EQ(test::conversation_of(bob, link.id).fsm.state.kind, StateKind::Established);
  EXPECT_EQ(test::conversation_of(bob, link.id).n_recv, second.n + 1);
}

class RestartMidConversation : public Messaging, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartMidConversation, NothingLostOrShownTwice) {
  const bool restart_inviter = GetParam();
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  const std::string id = id_to_hex(link.id);

  ASSERT_TRUE(send_message(alice.app(), id, "before"));
  poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 1; });
  poll_until(alice, [&] { return thread_of(alice, link.id).messages.back().delivered; });
  // A message in flight across the restart.
  ASSERT_TRUE(send_message(bob.app(), id, "in flight"));
  if (!restart_inviter) {
    ASSERT_TRUE(send_message(alice.app(), id, "waiting for bob"));
  }

  Party& restarted = restart_inviter ? alice : bob;
  const std::vector<records::MessageDto> before = thread_of(restarted, link.id).messages;
  restarted.restart();
  EXPECT_EQ(thread_of(restarted, link.id).messages, before);

  if (restart_inviter) {
    // The relay hands the whole inbox to the new start: the first contact and the
    // acknowledgement are old, only "in flight" is new.
    EXPECT_EQ(poll_until(alice, [&] { return thread_of(alice, link.id).messages.size() == 3; }),
              1u);
    EXPECT_EQ(thread_of(alice, link.id).messages.back().text, "in flight");
  } else {
    EXPECT_EQ(poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 3; }), 1u);
    EXPECT_EQ(thread_of(bob, link.id).messages[1].text, "in flight");
    EXPECT_EQ(thread_of(bob, link.id).messages[2].text, "waiting for bob");
  }
  // More polls of a restarted device find nothing new.
  for (int i = 0; i < 3; ++i) {
    auto idle = poll(restarted.app());
    ASSERT_TRUE(idle) << text_of(idle.error());
    EXPECT_EQ(*idle, 0u);
  }

  // The conversation goes on both ways.
  ASSERT_TRUE(send_message(alice.app(), id, "after a"));
  ASSERT_TRUE(send_message(bob.app(), id, "after b"));
  poll_until(bob, [&] { return thread_of(bob, link.id).messages.back().text == "after a"; });
  poll_until(alice, [&] { return thread_of(alice, link.id).messages.back().text == "after b"; });
  for (Party* p : {&alice, &bob}) {
    const auto& messages = thread_of(*p, link.id).messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      for (std::size_t j = i + 1; j < messages.size(); ++j) {
        EXPECT_FALSE(messages[i].direction == messages[j].direction &&
                     messages[i].text == messages[j].text)
            << "shown twice: " << messages[i].text;
      }
    }
    EXPECT_EQ(test::conversation_of(p->app(), link.id).fsm.state.kind, StateKind::Established);
  }
  // hi, before, in flight, after a, after b, and "waiting for bob" when Bob restarted.
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), restart_inviter ? 5u : 6u);
}

std::string side_name(const ::testing::TestParamInfo<bool>& side) {
  return side.param ? "Inviter" : "Redeemer";
}

INSTANTIATE_TEST_SUITE_P(EitherSide, RestartMidConversation, ::testing::Bool(), side_name);

TEST_F(Messaging, CancelledInviteCannotBeRedeemed) {
  struct Case {
    const char* name;
    bool upper_case;
  };
  for (const Case c : {Case{"lower case id", false}, Case{"upper case id", true}}) {
    SCOPED_TRACE(c.name);
    const std::string suffix = c.upper_case ? "-upper" : "-lower";
    Party& alice = party("alice" + suffix);
    Party& bob = party("bob" + suffix);
    auto invite = create_invite(alice.app(), "Bob", kHost);
    ASSERT_TRUE(invite);
    const Id16 invite_id = *hex_decode_16(invite->id);
    std::string given = invite->id;
    if (c.upper_case) std::transform(given.begin(), given.end(), given.begin(), ::toupper);

    cancel_invite(alice.app(), given);
    EXPECT_TRUE(alice->invites.empty());
    EXPECT_FALSE(alice->pending_invites.contains(invite_id));
    EXPECT_EQ(bootstrap_status(*relay_, invite_id), 404);

    auto redeemed = redeem_invite(bob.app(), invite->link, "Alice");
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error(), kMalformedData);
    EXPECT_TRUE(bob->threads.empty());
    EXPECT_TRUE(bob->conversations.empty());
  }
  // Texts that name nothing are no error and change nothing.
  Party& carol = party("carol");
  auto kept = create_invite(carol.app(), "Dave", kHost);
  ASSERT_TRUE(kept);
  for (const char* text : {"", "not hex", "00112233445566778899aabbccddeeff"}) {
    cancel_invite(carol.app(), text);
  }
  EXPECT_EQ(carol->invites.size(), 1u);
  EXPECT_EQ(carol->pending_invites.size(), 1u);
}

TEST_F(Messaging, ForgedFirstContactIsIgnored) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& mallory = party("mallory");
  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite);
  auto link = parse_invite_link(invite->link);
  ASSERT_TRUE(link);

  // Mallory has Alice's published bundle but not the invite secret.
  auto blob = mallory->transport.fetch_bootstrap(link->invite_id);
  ASSERT_TRUE(blob && *blob);
  session::PendingInvite guess;
  guess.bundle = *session::bundle_from_slice(**blob);
  guess.invite_secret = random_bytes32();
  guess.conversation_id = link->conversation_id;
  guess.invite_id = link->invite_id;
  auto sealed = session::seal_first_contact(mallory->account, guess, bytes_of("hi"));
  ASSERT_TRUE(sealed);
  session::FirstContactWire wire{link->invite_id, sealed->frame.n,
                                 session::olm_message_bytes(sealed->frame.message), sealed->tag,
                                 mallory->own_identity()};
  post(mallory,
       transport::envelope_for_payload(link->invite_id, mallory->own_identity(),
                                       alice->own_identity(), transport::EnvelopeKind::Ctrl,
                                       bytes_of(session::serialize_first_contact_wire(wire))));
  // And one that is no first-contact message at all.
  post(mallory, transport::envelope_for_payload(
                    link->invite_id, mallory->own_identity(), alice->own_identity(),
                    transport::EnvelopeKind::Ctrl, bytes_of("{\"invite_id\":1}")));
  wait_queued(alice, 2);
  auto ignored = poll(alice.app());
  ASSERT_TRUE(ignored) << text_of(ignored.error());
  EXPECT_EQ(*ignored, 0u);
  EXPECT_TRUE(thread_of(alice, link->conversation_id).members.empty());
  EXPECT_FALSE(alice->conversations.contains(link->conversation_id));
  EXPECT_EQ(alice->invites.size(), 1u);
  EXPECT_TRUE(alice->pending_invites.contains(link->invite_id));
  EXPECT_EQ(bootstrap_status(*relay_, link->invite_id), 200);
  // Refused for good: the relay client no longer holds them.
  EXPECT_TRUE(alice.queued().empty());

  // The real redeemer still gets in.
  ASSERT_TRUE(redeem_invite(bob.app(), invite->link, "Alice"));
  EXPECT_EQ(
      poll_until(alice, [&] { return !thread_of(alice, link->conversation_id).members.empty(); }),
      1u);
  EXPECT_EQ(thread_of(alice, link->conversation_id).members[0].identity, bob->own_identity());
  EXPECT_TRUE(alice->invites.empty());
}

TEST_F(Messaging, FirstContactOnAnotherInvitesRouteIsSkipped) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  auto first = create_invite(alice.app(), "First", kHost);
  auto second = create_invite(alice.app(), "Second", kHost);
  ASSERT_TRUE(first && second);
  const InviteLink route = *parse_invite_link(first->link);
  const InviteLink named = *parse_invite_link(second->link);

  // A genuine first contact for the second invite, posted on the first one's route.
  auto blob = bob->transport.fetch_bootstrap(named.invite_id);
  ASSERT_TRUE(blob && *blob);
  session::PendingInvite pending;
  pending.bundle = *session::bundle_from_slice(**blob);
  pending.invite_secret = named.invite_secret.bytes;
  pending.conversation_id = named.conversation_id;
  pending.invite_id = named.invite_id;
  auto sealed = session::seal_first_contact(bob->account, pending, bytes_of("hi"));
  ASSERT_TRUE(sealed);
  const session::FirstContactWire wire{named.invite_id, sealed->frame.n,
                                       session::olm_message_bytes(sealed->frame.message),
                                       sealed->tag, bob->own_identity()};
  const Bytes text = bytes_of(session::serialize_first_contact_wire(wire));
  post(bob,
       transport::envelope_for_payload(route.invite_id, bob->own_identity(), alice->own_identity(),
                                       transport::EnvelopeKind::Ctrl, text));
  wait_queued(alice, 1);
  auto skipped = poll(alice.app());
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 0u);
  EXPECT_EQ(alice->invites.size(), 2u);
  EXPECT_TRUE(thread_of(alice, route.conversation_id).members.empty());
  EXPECT_TRUE(thread_of(alice, named.conversation_id).members.empty());

  // On its own route the same message opens its own invite.
  post(bob,
       transport::envelope_for_payload(named.invite_id, bob->own_identity(), alice->own_identity(),
                                       transport::EnvelopeKind::Ctrl, text));
  EXPECT_EQ(
      poll_until(alice, [&] { return !thread_of(alice, named.conversation_id).members.empty(); }),
      1u);
  EXPECT_TRUE(thread_of(alice, route.conversation_id).members.empty());
  EXPECT_EQ(alice->invites.count(first->id), 1u);
}

TEST_F(Messaging, SecondFirstContactForOneInviteIsSkipped) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  auto invite = create_invite(alice.app(), "Friend", kHost);
  ASSERT_TRUE(invite);
  const Id16 id = parse_invite_link(invite->link)->conversation_id;
  // Both hold the link before Alice polls; both redemptions succeed on their side.
  ASSERT_TRUE(redeem_invite(bob.app(), invite->link, "Alice"));
  ASSERT_TRUE(redeem_invite(carol.app(), invite->link, "Alice"));
  wait_queued(alice, 2);
  auto accepted = poll(alice.app());
  ASSERT_TRUE(accepted) << text_of(accepted.error());
  EXPECT_EQ(*accepted, 1u);
  ASSERT_EQ(thread_of(alice, id).members.size(), 1u);
  EXPECT_EQ(thread_of(alice, id).members[0].identity, bob->own_identity());
  EXPECT_EQ(thread_of(alice, id).messages.size(), 1u);
}

// Redeeming a link again answers what its first redemption made, without any request: before
// the inviter has taken the first contact in, after it has (its blob is gone), and after a
// restart. Another link naming an id this device already has is still refused before any
// request.
TEST_F(Messaging, RedeemingALinkAgainAnswersItsFirstRedemption) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite);
  auto joined = redeem_invite(bob.app(), invite->link, "Alice");
  ASSERT_TRUE(joined);
  const Id16 id = *hex_decode_16(*joined);
  auto created = create_group(alice.app(), "club", {"Bob", "Bob again"}, kHost);
  ASSERT_TRUE(created);
  auto in_group = redeem_invite(bob.app(), created->tickets[0], "Alice");
  ASSERT_TRUE(in_group) << text_of(in_group.error());

  // Links that reuse ids Bob has: another invite naming a group thread of Bob's or Bob's
  // conversation, and the group's second ticket, which names the group Bob joined.
  auto other = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(other);
  InviteLink on_thread = *parse_invite_link(other->link);
  records::Thread group = new_group_thread(random_id16(), "club", 4);
  bob->threads.put(group.id, group);
  ASSERT_TRUE(register_thread(bob.app(), group.id));
  on_thread.conversation_id = group.id;
  InviteLink on_conversation = *parse_invite_link(other->link);
  on_conversation.conversation_id = id;
  const std::vector<std::string> refused{format_invite_link(on_thread),
                                         format_invite_link(on_conversation),
                                         std::string(created->tickets[1])};

  enum class Stage : std::uint8_t { Redeemed, TakenIn, Restarted };
  for (const Stage stage : {Stage::Redeemed, Stage::TakenIn, Stage::Restarted}) {
    SCOPED_TRACE(static_cast<int>(stage));
    if (stage == Stage::TakenIn) {
      test::poll_until(alice, [&] { return test::member_count(alice, id) == 1; });
      EXPECT_EQ(bootstrap_status(*relay_, parse_invite_link(invite->link)->invite_id), 404);
    }
    if (stage == Stage::Restarted) bob.restart();
    ASSERT_TRUE(test::nothing_unsaved(bob));
    const records::Thread thread = thread_of(bob, id);
    const records::Thread joined_group = thread_of(bob, *hex_decode_16(*in_group));
    const std::uint64_t n_send = test::conversation_of(bob, id).n_send;
    // Bob's push listener may read his inbox at any moment (Alice's poll answers him); every
    // other request would be the redemption's.
    const auto redemption_requests = [&] {
      const auto stats = relay_->stats();
      return static_cast<int>(stats.requests.size()) - stats.count("GET", "/inbox/");
    };
    const int requests = redemption_requests();

    auto again = redeem_invite(bob.app(), invite->link, "Mallory");
    ASSERT_TRUE(again) << text_of(again.error());
    EXPECT_EQ(*again, *joined);
    auto group_again = redeem_invite(bob.app(), created->tickets[0], "Mallory");
    ASSERT_TRUE(group_again) << text_of(group_again.error());
    EXPECT_EQ(*group_again, *in_group);
    for (const std::string& text : refused) {
      auto reused = redeem_invite(bob.app(), text, "Mallory");
      ASSERT_FALSE(reused);
      EXPECT_EQ(reused.error(), kMalformedData);
    }
    auto direct = accept_first_contact(bob.app(), format_invite_link(on_conversation));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), kMalformedData);

    EXPECT_EQ(redemption_requests(), requests);
    EXPECT_EQ(thread_of(bob, id), thread);
    EXPECT_EQ(thread_of(bob, *hex_decode_16(*in_group)), joined_group);
    EXPECT_EQ(test::conversation_of(bob, id).n_send, n_send);
    EXPECT_TRUE(test::nothing_unsaved(bob));
  }
  EXPECT_EQ(thread_of(bob, group.id), group);
  EXPECT_FALSE(bob->conversations.contains(group.id));

  // With the relay gone, a request would fail: the answer needs none.
  relay_->stop();
  auto offline = redeem_invite(bob.app(), invite->link, "Alice");
  ASSERT_TRUE(offline) << text_of(offline.error());
  EXPECT_EQ(*offline, *joined);

  auto not_a_link = redeem_invite(bob.app(), "zelk://invite/x|y", "Alice");
  ASSERT_FALSE(not_a_link);
  EXPECT_EQ(not_a_link.error(), CoreError(CoreErrorKind::MalformedInviteLink));

  // Leaving takes the record of the redemption with the conversation; the group's stays.
  const auto redeemed_row = [&](const Id16& conversation) {
    auto row = store::get_blob(bob->store, store::kRedeemedPrefix, id_to_hex(conversation));
    return row && row->has_value();
  };
  const Id16 group_leg =
      parse_invite_link(parse_group_link(created->tickets[0])->invite_link)->conversation_id;
  ASSERT_TRUE(redeemed_row(id));
  ASSERT_TRUE(redeemed_row(group_leg));
  ASSERT_TRUE(leave_conversation(bob.app(), *joined));
  bob.restart();
  EXPECT_FALSE(redeemed_row(id));
  EXPECT_TRUE(redeemed_row(group_leg));
}

TEST_F(Messaging, GroupLinkRedemption) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  auto fresh_invite = [&] {
    auto invite = create_invite(alice.app(), "Bob", kHost);
    EXPECT_TRUE(invite);
    return *parse_invite_link(invite->link);
  };
  const Id16 group_id = random_id16();

  // A link whose inviter is not the bundle's owner is refused before anything is posted.
  const int posts = posts_to(*relay_, alice);
  InviteLink first = fresh_invite();
  auto wrong = redeem_invite(
      bob.app(), format_group_link("club", group_id, 2, 3, bob->own_identity(), first), "Alice");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kMalformedData);
  EXPECT_EQ(posts_to(*relay_, alice), posts);
  EXPECT_FALSE(bob->threads.contains(group_id));
  EXPECT_FALSE(bob->conversations.contains(first.conversation_id));

  const std::string group_link =
      format_group_link("club", group_id, 2, 3, alice->own_identity(), fresh_invite());
  auto joined = redeem_invite(bob.app(), group_link, "Alice");
  ASSERT_TRUE(joined) << text_of(joined.error());
  EXPECT_EQ(*joined, id_to_hex(group_id));
  const records::Thread& group = thread_of(bob, group_id);
  EXPECT_TRUE(group.is_group);
  EXPECT_EQ(group.name, "club");
  EXPECT_EQ(group.max_seats, 3u);
  EXPECT_EQ(group.relay_host, kHost);
  ASSERT_EQ(group.members.size(), 1u);
  EXPECT_EQ(group.members[0].identity, alice->own_identity());
  EXPECT_EQ(group.members[0].nickname, "Alice");
  EXPECT_TRUE(bob->conversations.contains(group.members[0].leg));
  EXPECT_EQ(std::count(bob->meta.threads.begin(), bob->meta.threads.end(), id_to_hex(group_id)), 1);

  // The group's id is taken now: a second link for it leaves the thread as it is.
  const records::Thread kept = group;
  auto again = redeem_invite(
      bob.app(), format_group_link("club", group_id, 3, 3, alice->own_identity(), fresh_invite()),
      "Alice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kMalformedData);
  EXPECT_EQ(thread_of(bob, group_id), kept);
}

TEST_F(Messaging, ExpiredInviteIsRefused) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite);
  const InviteLink link = *parse_invite_link(invite->link);
  ASSERT_TRUE(redeem_invite(bob.app(), invite->link, "Alice"));
  alice->invites.at(invite->id).expires_at = now_ms() - 1;
  wait_queued(alice, 1);

  auto polled = poll(alice.app());
  ASSERT_TRUE(polled) << text_of(polled.error());
  EXPECT_EQ(*polled, 0u);
  EXPECT_TRUE(thread_of(alice, link.conversation_id).members.empty());
  EXPECT_TRUE(thread_of(alice, link.conversation_id).messages.empty());
  EXPECT_FALSE(alice->conversations.contains(link.conversation_id));
  EXPECT_TRUE(alice->invites.empty());
  EXPECT_FALSE(alice->pending_invites.contains(link.invite_id));
  EXPECT_EQ(bootstrap_status(*relay_, link.invite_id), 404);
  EXPECT_TRUE(alice.queued().empty());
}

TEST_F(Messaging, SendMessageRefusals) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  records::Thread empty = new_group_thread(random_id16(), "nobody", 3);
  alice->threads.put(empty.id, empty);

  struct Case {
    std::string id;
    CoreError error;
  };
  const std::string good = id_to_hex(link.id);
  const Case cases[] = {
      {"", kNoSuch},
      {good.substr(1), kNoSuch},
      {good + "0", kNoSuch},
      {"zz" + good.substr(2), kNoSuch},
      {id_to_hex(random_id16()), kNoSuch},
      {id_to_hex(empty.id), kNoSuch},
  };
  const int posts = posts_to(*relay_, bob);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto sent = send_message(alice.app(), c.id, "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
  }

  // A degraded conversation sends nothing.
  test::edit_conversation(alice, link.id).fsm.state =
      session::ConversationState{StateKind::Degraded, session::Violation::AuthenticationFailed};
  auto blocked = send_message(alice.app(), good, "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kBlocked);
  EXPECT_EQ(posts_to(*relay_, bob), posts);
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 1u);

  // A member without a conversation.
  alice->conversations.erase(link.id);
  auto orphan = send_message(alice.app(), good, "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), kNoSuch);
}

// Alice with one-to-one conversations with Bob and Carol, and a group thread holding both.
struct Trio {
  Link with_bob;
  Link with_carol;
  Id16 group;
};

Trio make_trio(Party& alice, Party& bob, Party& carol) {
  Trio trio{link_up(alice, "Bob", bob, "Alice"), link_up(alice, "Carol", carol, "Alice"), {}};
  records::Thread group = new_group_thread(random_id16(), "trio", 3);
  group.members.push_back(thread_of(alice, trio.with_bob.id).members.at(0));
  group.members.push_back(thread_of(alice, trio.with_carol.id).members.at(0));
  trio.group = group.id;
  alice->threads.put(group.id, std::move(group));
  EXPECT_TRUE(register_thread(alice.app(), trio.group));
  return trio;
}

TEST_F(Messaging, GroupMessageGoesToEveryMemberFlaggedOnce) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Trio trio = make_trio(alice, bob, carol);
  const long flagged = relay_->stats().msg_posts;

  auto sent = send_message(alice.app(), id_to_hex(trio.group), "to both");
  ASSERT_TRUE(sent) << text_of(sent.error());
  EXPECT_EQ(relay_->stats().msg_posts, flagged + 1);
  EXPECT_EQ(thread_of(alice, trio.group).messages.back(), *sent);
  for (auto [member, id] :
       {std::pair{&bob, trio.with_bob.id}, std::pair{&carol, trio.with_carol.id}}) {
    poll_until(*member, [&] { return thread_of(*member, id).messages.size() == 1; });
    EXPECT_EQ(thread_of(*member, id).messages[0].text, "to both");
  }
  // An acknowledgement from either member marks the group's outgoing messages delivered.
  poll_until(alice, [&] { return thread_of(alice, trio.group).messages.back().delivered; });
}

TEST_F(Messaging, FailedPostToSecondMemberLeavesTheMessageWaitingForIt) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  Party& carol = party("carol");
  const Trio trio = make_trio(alice, bob, carol);
  relay_->force_status("/inbox/" + carol.key_hex(), 500, 1, "POST");

  auto sent = send_message(alice.app(), id_to_hex(trio.group), "partial");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Transport) << text_of(sent.error());
  // The message is in the chat, not delivered, with Carol's frame waiting to be posted again.
  ASSERT_EQ(thread_of(alice, trio.group).messages.size(), 1u);
  const records::MessageDto& kept = thread_of(alice, trio.group).messages[0];
  EXPECT_EQ(kept.text, "partial");
  EXPECT_FALSE(kept.delivered);
  ASSERT_TRUE(kept.frames);
  ASSERT_EQ(kept.frames->size(), 2u);
  EXPECT_FALSE(kept.frames->at(0).ciphertext);
  EXPECT_TRUE(kept.frames->at(1).ciphertext);
  EXPECT_EQ(thread_of(alice, trio.group).last_preview, "partial");
  EXPECT_EQ(relay_->stats().count("POST", "/inbox/" + carol.key_hex(), 500), 1);

  // Bob, first in member order, has it; Carol not yet.
  poll_until(bob, [&] { return thread_of(bob, trio.with_bob.id).messages.size() == 1; });
  EXPECT_EQ(thread_of(bob, trio.with_bob.id).messages[0].text, "partial");
  auto none = poll(carol.app());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(thread_of(carol, trio.with_carol.id).messages.empty());

  // The frame is stored with its counter: after a restart Alice's poll posts it as it was sealed,
  // and Carol shows it once.
  const std::uint64_t n_send = test::conversation_of(alice, trio.with_carol.id).n_send;
  alice.restart();
  EXPECT_EQ(test::conversation_of(alice, trio.with_carol.id).n_send, n_send);
  ASSERT_TRUE(poll(alice.app()));
  EXPECT_TRUE(test::nothing_unsaved(alice));
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(trio.with_carol.id), "later"));
  poll_until(carol, [&] { return thread_of(carol, trio.with_carol.id).messages.size() == 2; });
  EXPECT_EQ(thread_of(carol, trio.with_carol.id).messages[0].text, "partial");
  EXPECT_EQ(thread_of(carol, trio.with_carol.id).messages[1].text, "later");
  EXPECT_EQ(test::conversation_of(carol, trio.with_carol.id).fsm.state.kind,
            StateKind::Established);
}

TEST_F(Messaging, FailedAcknowledgementDoesNotFailPoll) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(link.id), "ack me"));
  relay_->force_status("/inbox/" + alice.key_hex(), 500, 1, "POST");

  wait_queued(bob, 1);
  auto shown = poll(bob.app());
  ASSERT_TRUE(shown) << text_of(shown.error());
  EXPECT_EQ(*shown, 1u);
  EXPECT_EQ(relay_->stats().count("POST", "/inbox/" + alice.key_hex(), 500), 1);
  ASSERT_TRUE(poll(alice.app()));
  EXPECT_FALSE(thread_of(alice, link.id).messages.back().delivered);

  // The next acknowledgement gets through and covers the earlier message too.
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(link.id), "and me"));
  poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 2; });
  poll_until(alice, [&] {
    const auto& messages = thread_of(alice, link.id).messages;
    return std::all_of(messages.begin(), messages.end(),
                       [](const records::MessageDto& m) { return m.delivered; });
  });
}

// An acknowledgement counts the frames below its next expected counter: a message sent after
// the peer wrote it is not shown as delivered until an acknowledgement covers it too.
TEST_F(Messaging, AnAcknowledgementCoversOnlyWhatItCounts) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  const std::string id = id_to_hex(link.id);
  const auto delivered = [&](const std::string& text) {
    for (const records::MessageDto& m : thread_of(alice, link.id).messages) {
      if (m.direction == "out" && m.text == text) return m.delivered;
    }
    ADD_FAILURE() << "no message " << text;
    return false;
  };
  ASSERT_TRUE(send_message(alice.app(), id, "first"));
  poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 1; });

  // Bob's acknowledgement of "first" is on its way when Alice sends "second".
  ASSERT_TRUE(send_message(alice.app(), id, "second"));
  wait_queued(alice, 1);
  poll_until(alice, [&] { return delivered("first"); });
  EXPECT_FALSE(delivered("second"));

  poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 2; });
  poll_until(alice, [&] { return delivered("second"); });
}

TEST_F(Messaging, PollAnswersFromTheQueueWhileTheRelayIsDown) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(poll(bob.app()));
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(link.id), "queued"));
  wait_queued(bob, 1);
  relay_->stop();

  auto shown = poll(bob.app());
  ASSERT_TRUE(shown) << text_of(shown.error());
  EXPECT_EQ(*shown, 1u);
  EXPECT_EQ(thread_of(bob, link.id).messages.back().text, "queued");
  for (Party* p : {&alice, &bob}) {
    auto idle = poll(p->app());
    ASSERT_TRUE(idle) << text_of(idle.error());
    EXPECT_EQ(*idle, 0u);
  }
  auto unsent = send_message(bob.app(), id_to_hex(link.id), "nowhere");
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().kind(), CoreErrorKind::Transport) << text_of(unsent.error());
}

TEST_F(Messaging, DroppedEnvelopeIsHandledOnce) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");

  transport::Envelope bad =
      frame_envelope(alice, link.id, encode_body(1, MessageBody{MessageBody::Text{"garbled"}}));
  bad.ciphertext.back() ^= 0x01;  // the message's MAC no longer verifies
  post(alice, bad);
  wait_queued(bob, 1);
  auto polled = poll(bob.app());
  ASSERT_TRUE(polled) << text_of(polled.error());
  EXPECT_EQ(*polled, 0u);
  // What does not decrypt changes nothing, at its first sighting or any later one.
  const session::ConversationState degraded = test::conversation_of(bob, link.id).fsm.state;
  EXPECT_EQ(degraded.kind, StateKind::Established);
  EXPECT_TRUE(bob.queued().empty());

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(poll(bob.app()));
    EXPECT_EQ(test::conversation_of(bob, link.id).fsm.state, degraded);
  }
  EXPECT_TRUE(thread_of(bob, link.id).messages.empty());
}

// The relay serves the whole inbox again after every start. An envelope that made the
// conversation report a violation is remembered as refused, so the restarted device does not feed
// it to the state machine again (which would move the state on at every start: a hard violation
// after an illegal transition after a hard violation ...), and shows nothing twice.
TEST_F(Messaging, RefusedEnvelopeStaysRefusedAcrossRestarts) {
  enum class Fault : std::uint8_t { GarbledMac, UnknownAck, CounterGap };
  struct Case {
    const char* name;
    Fault fault;
    StateKind kind;
    session::Violation violation;
  };
  constexpr std::array<Case, 3> kCases{{
      {"a ciphertext whose MAC fails (and changes nothing)", Fault::GarbledMac,
       StateKind::Established, session::Violation::IllegalTransition},
      {"an acknowledgement of frames never sent", Fault::UnknownAck, StateKind::RekeyRequired,
       session::Violation::AckReferencesUnknownState},
      {"a counter far ahead", Fault::CounterGap, StateKind::Degraded,
       session::Violation::CounterGapTooLarge},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Link link = link_up(alice, "Bob", bob, "Alice");
    const std::string id = id_to_hex(link.id);
    ASSERT_TRUE(send_message(alice.app(), id, "before"));
    test::poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 1; });

    transport::Envelope bad;
    if (c.fault == Fault::UnknownAck) {
      const session::Ack ack{link.id, 1000};
      auto frame =
          session::encrypt_frame(test::edit_conversation(alice, link.id), session::encode_ack(ack));
      ASSERT_TRUE(frame);
      bad = transport::envelope_for_frame(channel_id(link.id), alice->own_identity(),
                                          bob->own_identity(), 0, *frame);
    } else {
      if (c.fault == Fault::CounterGap) {
        // Alice takes Bob's acknowledgement in first, so that her frame opens a new chain: a
        // frame on the chain of the last one Bob accepted is judged on the counter its chain
        // index gives, whatever its envelope says, and would simply be shown.
        test::poll_until(
            alice, [&] { return test::conversation_of(alice, link.id).highest_acked.has_value(); });
      }
      bad = frame_envelope(alice, link.id, encode_body(1, MessageBody{MessageBody::Text{"bad"}}));
      if (c.fault == Fault::GarbledMac) bad.ciphertext.back() ^= 0x01;
      if (c.fault == Fault::CounterGap) bad.n += 5000;
    }
    post(alice, bad);
    wait_queued(bob, 1);
    auto polled = poll(bob.app());
    ASSERT_TRUE(polled) << text_of(polled.error());
    EXPECT_EQ(*polled, 0u);
    const session::ConversationState refused = test::conversation_of(bob, link.id).fsm.state;
    EXPECT_EQ(refused.kind, c.kind);
    if (c.kind != StateKind::Established) {
      EXPECT_EQ(refused.violation, c.violation);
    }
    ASSERT_EQ(bob->refused.list().envelopes.size(), 1u);
    EXPECT_EQ(bob->refused.list().envelopes[0], refusal_of(link.id, bad));
    const records::Thread shown = thread_of(bob, link.id);

    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      bob.restart();
      EXPECT_EQ(bob->refused.list().envelopes.size(), 1u);
      for (int i = 0; i < 2; ++i) {
        auto again = poll(bob.app());
        ASSERT_TRUE(again) << text_of(again.error());
        EXPECT_EQ(*again, 0u);
      }
      EXPECT_EQ(test::conversation_of(bob, link.id).fsm.state, refused);
      EXPECT_EQ(thread_of(bob, link.id), shown);
      EXPECT_TRUE(test::nothing_unsaved(bob));
      EXPECT_FALSE(bob->refused.unsaved());
    }

    // A later message from Alice is shown once. Once the receive counter has passed the refused
    // envelope, the counter keeps it out and the memory forgets it.
    ASSERT_TRUE(send_message(alice.app(), id, "after"));
    test::poll_until(bob, [&] { return thread_of(bob, link.id).messages.size() == 2; });
    EXPECT_EQ(thread_of(bob, link.id).messages.back().text, "after");
    bob.restart();
    ASSERT_TRUE(poll(bob.app()));
    EXPECT_EQ(thread_of(bob, link.id).messages.size(), 2u);
    EXPECT_EQ(bob->refused.list().envelopes.size(), c.fault == Fault::CounterGap ? 1u : 0u);
  }
}

// The memory of refusals is bounded, the oldest forgotten first, also when a stored record holds
// more than the bound (written by another version, say).
TEST(RefusedEnvelopeMemory, KeepsTheNewestWithinItsBound) {
  auto refusal = [](std::uint64_t n) { return records::RefusedEnvelope{Id16{}, 0, n, Id16{}}; };
  RefusedEnvelopeMemory memory;
  EXPECT_FALSE(memory.unsaved());
  for (std::uint64_t n = 0; n <= kMaxRefusedEnvelopes; ++n) memory.remember(refusal(n));
  EXPECT_TRUE(memory.unsaved());
  ASSERT_EQ(memory.list().envelopes.size(), kMaxRefusedEnvelopes);
  EXPECT_FALSE(memory.contains(refusal(0)));
  EXPECT_TRUE(memory.contains(refusal(1)));
  EXPECT_TRUE(memory.contains(refusal(kMaxRefusedEnvelopes)));

  records::RefusedEnvelopes stored;
  for (std::uint64_t n = 0; n < kMaxRefusedEnvelopes + 10; ++n) {
    stored.envelopes.push_back(refusal(n));
  }
  memory.adopt_stored(stored);
  EXPECT_TRUE(memory.unsaved());
  EXPECT_EQ(memory.list().envelopes.front(), refusal(10));
  stored.envelopes.resize(3);
  memory.adopt_stored(stored);
  EXPECT_FALSE(memory.unsaved());
  memory.forget_if([](const records::RefusedEnvelope& r) { return r.n == 7; });
  EXPECT_FALSE(memory.unsaved());
  memory.forget_if([](const records::RefusedEnvelope& r) { return r.n == 1; });
  EXPECT_TRUE(memory.unsaved());
  EXPECT_EQ(memory.list().envelopes.size(), 2u);
  memory.clear();
  EXPECT_FALSE(memory.unsaved());
  EXPECT_TRUE(memory.list().envelopes.empty());
}

// A failed write of the refusals fails the poll, and the next poll writes them.
TEST_F(Messaging, RefusalsThatCouldNotBeWrittenAreWrittenByTheNextPoll) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  transport::Envelope bad =
      frame_envelope(alice, link.id, encode_body(1, MessageBody{MessageBody::Text{"garbled"}}));
  bad.ciphertext.back() ^= 0x01;
  post(alice, bad);
  wait_queued(bob, 1);
  auto faults = store::inject_faults(bob->store);
  faults->fail_on(store::StoreOp::Put, "refused").text("disk is full");
  auto failed = poll(bob.app());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), test::injected("disk is full"));
  EXPECT_TRUE(bob->refused.unsaved());
  EXPECT_FALSE(test::stored(bob, store::kRefusedPrefix, store::kRefusedEnvelopesId));
  faults->clear();
  ASSERT_TRUE(poll(bob.app()));
  EXPECT_FALSE(bob->refused.unsaved());
  EXPECT_TRUE(test::stored(bob, store::kRefusedPrefix, store::kRefusedEnvelopesId));
}

TEST_F(Messaging, BodiesByKind) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  auto acks = [&] { return posts_to(*relay_, bob); };

  // A control body is set aside for the events: nothing shown, nothing acknowledged.
  int before = acks();
  ASSERT_TRUE(send_to_conversation(
      bob.app(), link.id,
      MessageBody{MessageBody::Roster{{MemberEntry{bob->own_identity(), "Bob"}}}}));
  wait_queued(alice, 1);
  auto roster = poll(alice.app());
  ASSERT_TRUE(roster);
  EXPECT_EQ(*roster, 0u);
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 1u);
  EXPECT_EQ(acks(), before);

  // A body of a type this program does not know is shown as such and acknowledged.
  const std::string future = R"({"text":"?","ts":7,"type":"future","v":2})";
  post(bob, frame_envelope(bob, link.id, bytes_of(future)));
  wait_queued(alice, 1);
  auto unknown = poll(alice.app());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 1u);
  const records::MessageDto& shown = thread_of(alice, link.id).messages.back();
  EXPECT_EQ(shown.text, "This message needs a newer version of Zelk.");
  EXPECT_EQ(shown.kind, "unsupported:future");
  EXPECT_EQ(shown.ts, 7u);
  EXPECT_EQ(acks(), before + 1);

  // A text and a leave in one poll: both shown, no acknowledgement, Bob and his conversation gone.
  before = acks();
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(link.id), "bye"));
  ASSERT_TRUE(send_to_conversation(bob.app(), link.id, MessageBody{MessageBody::Leave{}}));
  wait_queued(alice, 2);
  auto left = poll(alice.app());
  ASSERT_TRUE(left) << text_of(left.error());
  EXPECT_EQ(*left, 2u);
  const records::Thread& thread = thread_of(alice, link.id);
  EXPECT_TRUE(thread.members.empty());
  EXPECT_EQ(thread.messages.back().text, "Bob left the chat");
  EXPECT_EQ(thread.messages.back().kind, "system");
  EXPECT_EQ(thread.last_preview, "Bob left the chat");
  EXPECT_EQ(thread.unread, 3u);  // hi, the unknown body and bye; not the leave line
  EXPECT_FALSE(alice->conversations.contains(link.id));
  EXPECT_EQ(acks(), before);
  alice.restart();
  EXPECT_TRUE(thread_of(alice, link.id).members.empty());
  auto record = store::get_blob(alice->store, store::kConversationsPrefix, id_to_hex(link.id));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_value());
}

TEST_F(Messaging, ChangedRecordsAreWrittenAndIdleOnesAreNot) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Link link = link_up(alice, "Bob", bob, "Alice");
  const std::string id = id_to_hex(link.id);
  auto faults = store::inject_faults(alice->store);

  // An idle poll writes nothing, so a store that refuses every write does not fail it.
  faults->fail_on(store::StoreOp::Put, "threads").text("disk is full");
  faults->fail_on(store::StoreOp::Put, "conversations").text("disk is full");
  ASSERT_TRUE(test::nothing_unsaved(alice));
  auto idle = poll(alice.app());
  ASSERT_TRUE(idle) << text_of(idle.error());
  EXPECT_EQ(faults->failures(), 0u);

  // A message arrives while writes fail: poll fails, the message stays shown in memory.
  ASSERT_TRUE(send_message(bob.app(), id, "kept"));
  wait_queued(alice, 1);
  auto failed = poll(alice.app());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), test::injected("disk is full"));
  EXPECT_EQ(thread_of(alice, link.id).messages.back().text, "kept");
  EXPECT_TRUE(alice->threads.unsaved().contains(link.id));
  // Until the store works again every poll tries the writes again and shows nothing twice.
  EXPECT_FALSE(poll(alice.app()));
  faults->clear();
  auto flushed = poll(alice.app());
  ASSERT_TRUE(flushed) << text_of(flushed.error());
  EXPECT_EQ(*flushed, 0u);
  EXPECT_TRUE(test::nothing_unsaved(alice));
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 2u);

  alice.restart();
  EXPECT_EQ(thread_of(alice, link.id).messages.back().text, "kept");
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 2u);
  // The received counter was written too: the inbox re-read after the restart shows nothing old.
  auto reread = poll(alice.app());
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, 0u);
  EXPECT_EQ(thread_of(alice, link.id).messages.size(), 2u);
}

TEST_F(Messaging, AcceptedContactSurvivesAFailedRegistration) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  auto invite = create_invite(alice.app(), "Bob", kHost);
  ASSERT_TRUE(invite);
  const Id16 id = parse_invite_link(invite->link)->conversation_id;
  ASSERT_TRUE(redeem_invite(bob.app(), invite->link, "Alice"));
  wait_queued(alice, 1);

  // The registration writes the account before the thread; its failure ends the poll there.
  auto faults = store::inject_faults(alice->store);
  faults->fail_on(store::StoreOp::Put, "account").times(1);
  auto failed = poll(alice.app());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), test::injected());
  EXPECT_EQ(thread_of(alice, id).members.size(), 1u);

  auto next = poll(alice.app());
  ASSERT_TRUE(next) << text_of(next.error());
  EXPECT_EQ(*next, 0u);
  EXPECT_TRUE(test::nothing_unsaved(alice));
  alice.restart();
  ASSERT_EQ(thread_of(alice, id).members.size(), 1u);
  EXPECT_EQ(thread_of(alice, id).members[0].identity, bob->own_identity());
  ASSERT_EQ(thread_of(alice, id).messages.size(), 1u);
  EXPECT_EQ(thread_of(alice, id).messages[0].text, "hi");
  EXPECT_TRUE(alice->conversations.contains(id));
}

TEST_F(Messaging, LinkedDevicesGetCopiesAndAnnouncements) {
  Party& alice = party("alice");
  Party& laptop = party("laptop");
  Party& phone = party("phone");
  Party& bob = party("bob");
  // Two devices of Alice's, joined through invites and then made the self thread's members.
  const Link to_laptop = link_up(alice, "laptop", laptop, "alice");
  const Link to_phone = link_up(alice, "phone", phone, "alice");
  const Id16 self_id = self_thread_id(alice.app());
  records::Thread self = new_group_thread(self_id, "My devices", 64);
  self.is_self = true;
  self.members = {thread_of(alice, to_laptop.id).members[0],
                  thread_of(alice, to_phone.id).members[0]};
  alice->threads.put(self_id, self);
  ASSERT_TRUE(has_linked_devices(alice.app()));
  auto received = [](Party& device, const Link& link) {
    return test::conversation_of(device, link.id).n_recv;
  };

  // Redeeming Bob's invite tells Bob about the two devices (a control body: nothing shown).
  auto invite = create_invite(bob.app(), "alice", kHost);
  ASSERT_TRUE(invite);
  auto joined = redeem_invite(alice.app(), invite->link, "bob");
  ASSERT_TRUE(joined) << text_of(joined.error());
  const Id16 with_bob = *hex_decode_16(*joined);
  EXPECT_EQ(poll_until(bob,
                       [&] {
                         return bob->conversations.contains(with_bob) &&
                                test::conversation_of(bob, with_bob).n_recv == 2;
                       }),
            1u);  // the first contact's "hi"; the announcement counts nothing

  // A message to Bob is copied to both devices after it went out; the copies show nothing and
  // are not acknowledged.
  const std::uint64_t laptop_before = received(laptop, to_laptop);
  const std::uint64_t phone_before = received(phone, to_phone);
  const int acks = posts_to(*relay_, alice);
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(with_bob), "hello bob"));
  EXPECT_EQ(poll_until(laptop, [&] { return received(laptop, to_laptop) == laptop_before + 1; }),
            0u);
  EXPECT_EQ(poll_until(phone, [&] { return received(phone, to_phone) == phone_before + 1; }), 0u);
  EXPECT_TRUE(thread_of(laptop, to_laptop.id).messages.empty());
  EXPECT_EQ(posts_to(*relay_, alice), acks);

  // Sending in the self thread itself is no reason for a copy: each device gets the text once.
  const int to_laptop_posts = posts_to(*relay_, laptop);
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(self_id), "note to self"));
  EXPECT_EQ(posts_to(*relay_, laptop), to_laptop_posts + 1);
  poll_until(laptop, [&] { return !thread_of(laptop, to_laptop.id).messages.empty(); });
  EXPECT_EQ(thread_of(laptop, to_laptop.id).messages.back().text, "note to self");
}

}  // namespace
}  // namespace zelk::app
