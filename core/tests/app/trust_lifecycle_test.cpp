// Verification, re-keying, leaving and wiping. Several Apps in one process, each with its own
// store file and relay client, talk through a real relay on loopback. Deliveries arrive by
// push, so every wait is a bounded loop on the state it waits for, never on elapsed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/leave_wipe.h"
#include "app/messaging/send_message.h"
#include "app/persistence.h"
#include "app/trust/rekey.h"
#include "app/trust/verification.h"
#include "app/views.h"
#include "base/hash.h"
#include "base/random.h"
#include "session/first_contact.h"
#include "session/invite_mac.h"
#include "session/olm_wire.h"
#include "session/safety_number.h"
#include "session/snapshot.h"
#include "store/record_codecs.h"
#include "store/store_testing.h"
#include "support/app_party.h"
#include "support/app_records.h"
#include "support/core_error_testing.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/envelope.h"

namespace zelk::app {
namespace {

using session::StateKind;
using session::TrustState;
using transport::Envelope;
using transport::EnvelopeKind;

constexpr std::string_view kHost = "127.0.0.1";
const CoreError kBlocked = test::session_refusal(session::SessionErrorKind::SendingBlocked);
const CoreError kNoSuch(CoreErrorKind::NoSuchConversation);
const CoreError kMalformed(CoreErrorKind::MalformedData);
const CoreError kInjected = test::injected();

using test::describe;
using test::error_of;
using test::posts_to;

std::string trust_of(const std::expected<TrustState, CoreError>& result) {
  return result ? std::string(session::trust_text(*result)) : display_core_error(result.error());
}

Key32 random_key() {
  Key32 key;
  key.bytes = random_bytes32();
  return key;
}

// An installation of the shared test support, which these tests call a device.
using Device = test::Party;

// Polls until `done` holds. A failing poll ends the wait as a test failure.
[[nodiscard]] bool polls_until(Device& device, const std::function<bool()>& done) {
  bool failed = false;
  const bool reached = test::eventually([&] {
    auto polled = poll(device.app());
    if (!polled) {
      ADD_FAILURE() << device.name() << ": " << describe(polled);
      failed = true;
      return true;
    }
    return done();
  });
  return reached && !failed;
}

// Waits until the device's relay client holds a matching envelope, handling nothing.
[[nodiscard]] bool queued(Device& device, const std::function<bool(const Envelope&)>& match) {
  return test::eventually([&] {
    auto held = device.app().transport.fetch_envelopes(device.key());
    return held && std::any_of(held->begin(), held->end(), match);
  });
}

std::function<bool(const Envelope&)> rekey_from(Device& sender) {
  const Key32 from = sender.key();
  return [from](const Envelope& e) { return e.kind == EnvelopeKind::Rekey && e.from == from; };
}

std::function<bool(const Envelope&)> olm_from(Device& sender, std::uint32_t epoch) {
  const Key32 from = sender.key();
  return [from, epoch](const Envelope& e) {
    return e.kind == EnvelopeKind::Olm && e.from == from && e.epoch == epoch;
  };
}

Id16 thread_id(const std::string& id) {
  return hex_decode_16(id).value_or(Id16{});
}

const records::Member& first_member(Device& device, const std::string& id) {
  return test::thread_of(device.app(), thread_id(id)).members.front();
}

const session::Conversation& conversation(Device& device, const std::string& id) {
  return test::conversation_of(device.app(), first_member(device, id).leg);
}

StateKind state_of(Device& device, const std::string& id) {
  return conversation(device, id).fsm.state.kind;
}

bool shows(Device& device, const std::string& id, const std::string& text) {
  const auto messages = get_messages(device.app(), id);
  return std::any_of(messages.begin(), messages.end(), [&](const records::MessageDto& m) {
    return m.direction == "in" && m.text == text;
  });
}

// Sends `text` and waits until the other side shows it.
[[nodiscard]] bool delivers(Device& from, Device& to, const std::string& id,
                            const std::string& text) {
  auto sent = send_message(from.app(), id, text);
  if (!sent) {
    ADD_FAILURE() << from.name() << " could not send: " << describe(sent);
    return false;
  }
  return polls_until(to, [&] { return shows(to, id, text); });
}

// A one-to-one conversation; its id names the thread on both devices.
std::string connect(Device& inviter, Device& redeemer) {
  return id_to_hex(test::connect(inviter, redeemer.name(), redeemer, inviter.name(), kHost));
}

using test::stored;

// The four steps of one exchange between initiator A and responder B, each waiting for its
// own effect.
[[nodiscard]] bool send_request(Device& a, const std::string& id) {
  auto trust = rekey(a.app(), id);
  EXPECT_TRUE(trust) << trust_of(trust);
  return trust.has_value();
}
[[nodiscard]] bool answer_with_bundle(Device& b) {
  const std::size_t seen = b.app().seen_rekey_ids.size();
  return polls_until(b, [&] { return b.app().seen_rekey_ids.size() > seen; });
}
[[nodiscard]] bool reach_epoch(Device& device, const std::string& id, std::uint32_t epoch) {
  return polls_until(device, [&] { return first_member(device, id).epoch == epoch; });
}

class TrustLifecycle : public test::PartiesTest {};

// ----- Safety numbers and verification -------------------------------------------------------

TEST_F(TrustLifecycle, SafetyNumbersAreTheSameOnBothSides) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());

  auto mine = safety_number(alice.app(), id);
  auto theirs = safety_number(bob.app(), id);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(mine->size(), 71u);
  EXPECT_EQ(*mine, session::compute_safety_number(bob.key(), alice.key()));
  EXPECT_EQ(*mine, member_to_dto(alice.app(), alice.key(), first_member(alice, id)).safety_number);

  const Id16 lonely = random_id16();
  alice.app().threads.put(lonely, new_direct_thread(lonely, "nobody yet"));
  const std::string refused[] = {"not hex", id.substr(1), id_to_hex(random_id16()),
                                 id_to_hex(lonely)};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(safety_number(alice.app(), bad)), kNoSuch);
  }
}

TEST_F(TrustLifecycle, VerificationSetsTrustAndAMismatchBlocksSending) {
  struct Case {
    const char* what;
    bool by_member;  // verify_member, else verify_safety_number
    bool matched;
    std::string_view trust;
  };
  const Case cases[] = {
      {"member matched", true, true, "encrypted-verified"},
      {"member mismatched", true, false, "rekey-required"},
      {"first member matched", false, true, "encrypted-verified"},
      {"first member mismatched", false, false, "rekey-required"},
  };
  Device& alice = party("Alice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device& bob = party("Bob");
    const std::string id = connect(alice, bob);
    ASSERT_FALSE(id.empty());

    auto trust = c.by_member ? verify_member(alice.app(), id, bob.key_hex(), c.matched)
                             : verify_safety_number(alice.app(), id, c.matched);
    EXPECT_EQ(trust_of(trust), c.trust);
    EXPECT_EQ(member_to_dto(alice.app(), alice.key(), first_member(alice, id)).verified, c.matched);

    const std::string text = std::string("after: ") + c.what;
    if (c.matched) {
      EXPECT_TRUE(delivers(alice, bob, id, text));
    } else {
      EXPECT_EQ(error_of(send_message(alice.app(), id, text)), kBlocked);
    }

    // The state was written: it is the same after a restart.
    alice.restart();
    EXPECT_EQ(std::string(
                  session::trust_text(session::trust_of_state(conversation(alice, id).fsm.state))),
              c.trust);
    if (!c.matched) {
      // Only a re-key leaves rekey-required; a later match is an illegal transition.
      EXPECT_EQ(trust_of(verify_member(alice.app(), id, bob.key_hex(), true)), "degraded");
    }
  }
}

TEST_F(TrustLifecycle, VerificationRefusals) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 lonely = random_id16();
  records::Thread without_conversation = new_direct_thread(lonely, "stale");
  without_conversation.members.push_back({random_key(), "stale", random_id16(), 0, false});
  const std::string stale_member = hex_encode_32(without_conversation.members[0].identity);
  alice.app().threads.put(lonely, std::move(without_conversation));
  const Id16 empty = random_id16();
  alice.app().threads.put(empty, new_direct_thread(empty, "empty"));

  struct MemberCase {
    const char* what;
    std::string id;
    std::string member;
    CoreError error;
  };
  const MemberCase member_cases[] = {
      {"id and member malformed: the id is read first", "zz", "zz", kNoSuch},
      {"member of 63 digits", id, bob.key_hex().substr(1), kMalformed},
      {"unknown thread", id_to_hex(random_id16()), bob.key_hex(), kNoSuch},
      {"not a member", id, hex_encode_32(random_key()), kNoSuch},
      {"member without a conversation", id_to_hex(lonely), stale_member, kNoSuch},
  };
  for (const MemberCase& c : member_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(verify_member(alice.app(), c.id, c.member, true)), c.error);
  }
  const std::string thread_cases[] = {"zz", id_to_hex(random_id16()), id_to_hex(empty),
                                      id_to_hex(lonely)};
  for (const std::string& bad : thread_cases) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(verify_safety_number(alice.app(), bad, true)), kNoSuch);
  }
  EXPECT_EQ(state_of(alice, id), StateKind::Established);

  // A failed write is returned, and the new state stays in memory.
  auto plan = store::inject_faults(alice.app().store);
  plan->fail_on(store::StoreOp::Put, std::string(store::kConversationsPrefix));
  EXPECT_EQ(error_of(verify_member(alice.app(), id, bob.key_hex(), true)), kInjected);
  EXPECT_EQ(state_of(alice, id), StateKind::EstablishedVerified);
  EXPECT_EQ(error_of(verify_safety_number(alice.app(), id, false)), kInjected);
  EXPECT_EQ(state_of(alice, id), StateKind::RekeyRequired);
}

// ----- Re-keying -----------------------------------------------------------------------------

TEST_F(TrustLifecycle, RekeyExchangeEndsEstablishedOnTheNextEpochOnBothSides) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(bob, id).leg;

  // Alice verified Bob; Bob found a mismatch and can no longer send.
  ASSERT_EQ(trust_of(verify_member(alice.app(), id, bob.key_hex(), true)), "encrypted-verified");
  ASSERT_EQ(trust_of(verify_member(bob.app(), id, alice.key_hex(), false)), "rekey-required");
  EXPECT_EQ(error_of(send_message(bob.app(), id, "blocked")), kBlocked);

  // 1. Bob asks; his conversation and the trust he is shown stay as they were.
  auto asked = rekey(bob.app(), id);
  EXPECT_EQ(trust_of(asked), "rekey-required");
  EXPECT_TRUE(bob.app().rekey_requested.contains(leg));
  EXPECT_EQ(state_of(bob, id), StateKind::RekeyRequired);

  // 2. Alice answers with a Bundle and keeps her session until the Init.
  ASSERT_TRUE(answer_with_bundle(alice));
  EXPECT_EQ(state_of(alice, id), StateKind::EstablishedVerified);
  EXPECT_EQ(first_member(alice, id).epoch, 0u);

  // 3. Bob rebuilds his session on the Bundle and sends the Init.
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  EXPECT_EQ(state_of(bob, id), StateKind::Established);
  EXPECT_FALSE(bob.app().rekey_requested.contains(leg));

  // 4. Alice applies the Init: the new epoch, and her verification is gone.
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  EXPECT_EQ(state_of(alice, id), StateKind::Established);
  EXPECT_EQ(trust_of(verify_safety_number(alice.app(), id, true)), "encrypted-verified");
  // A mismatch on Alice's side now: the same exchange, started by her, mends it as well.
  ASSERT_EQ(trust_of(verify_member(alice.app(), id, bob.key_hex(), false)), "rekey-required");
  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(reach_epoch(alice, id, 2));
  ASSERT_TRUE(reach_epoch(bob, id, 2));
  EXPECT_EQ(trust_of(verify_safety_number(bob.app(), id, true)), "encrypted-verified");

  EXPECT_TRUE(delivers(alice, bob, id, "from Alice on the new session"));
  EXPECT_TRUE(delivers(bob, alice, id, "from Bob on the new session"));
  for (Device* device : {&alice, &bob}) {
    for (const records::MessageDto& m : get_messages(device->app(), id)) {
      EXPECT_NE(m.text, "session re-established");
    }
  }

  // Everything the exchange changed was written.
  alice.restart();
  bob.restart();
  for (Device* device : {&alice, &bob}) {
    SCOPED_TRACE(device->name());
    EXPECT_EQ(first_member(*device, id).epoch, 2u);
  }
  EXPECT_EQ(state_of(alice, id), StateKind::Established);
  EXPECT_EQ(state_of(bob, id), StateKind::EstablishedVerified);
  EXPECT_TRUE(delivers(bob, alice, id, "after both restarted"));
  EXPECT_TRUE(delivers(alice, bob, id, "and back"));
}

// Bob acknowledged Alice's message on the old session; Alice finds the safety numbers differ
// before that acknowledgement reaches her poll, and asks for a re-key. The acknowledgement still
// counts for her message, and her conversation stays rekey-required until the re-key completes.
TEST_F(TrustLifecycle, AnAcknowledgementInFlightLeavesTheConversationRekeyRequiredUntilTheRekey) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(delivers(alice, bob, id, "just before the check"));
  ASSERT_TRUE(queued(alice, olm_from(bob, 0)));
  ASSERT_EQ(trust_of(verify_member(alice.app(), id, bob.key_hex(), false)), "rekey-required");
  ASSERT_TRUE(send_request(alice, id));

  auto polled = poll(alice.app());
  ASSERT_TRUE(polled) << describe(polled);
  const session::ConversationState judged =
      session::ConversationState::rekey_required(session::Violation::SafetyNumberMismatch);
  EXPECT_EQ(conversation(alice, id).fsm.state, judged);
  EXPECT_EQ(list_conversations(alice.app()).at(0).trust, "rekey-required");
  const auto sent = get_messages(alice.app(), id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().text, "just before the check");
  EXPECT_TRUE(sent.back().delivered);
  // As it was stored.
  alice.restart();
  EXPECT_EQ(conversation(alice, id).fsm.state, judged);

  // The restart forgot the request; a new one completes the exchange on both sides.
  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  EXPECT_EQ(state_of(alice, id), StateKind::Established);
  EXPECT_EQ(state_of(bob, id), StateKind::Established);
  EXPECT_TRUE(delivers(alice, bob, id, "on the new session"));
  EXPECT_TRUE(delivers(bob, alice, id, "and back"));
}

TEST_F(TrustLifecycle, RekeyRefusalsAndAThreadWithoutMembers) {
  Device& alice = party("Alice");
  const Id16 empty = random_id16();
  alice.app().threads.put(empty, new_group_thread(empty, "nobody", 4));
  const std::size_t before = relay_->stats().count("POST", "/inbox/");
  EXPECT_EQ(trust_of(rekey(alice.app(), id_to_hex(empty))), "degraded");
  EXPECT_EQ(error_of(rekey(alice.app(), "not hex")), kNoSuch);
  EXPECT_EQ(error_of(rekey(alice.app(), id_to_hex(random_id16()))), kNoSuch);
  EXPECT_EQ(static_cast<std::size_t>(relay_->stats().count("POST", "/inbox/")), before);
  EXPECT_TRUE(alice.app().rekey_requested.empty());
}

TEST_F(TrustLifecycle, RekeyStopsAtTheFirstFailedPost) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  Device& carol = party("Carol");
  Device& dave = party("Dave");
  std::vector<records::Member> members;
  for (Device* peer : {&bob, &carol, &dave}) {
    const std::string id = connect(alice, *peer);
    ASSERT_FALSE(id.empty());
    members.push_back(first_member(alice, id));
  }
  const Id16 group = random_id16();
  records::Thread thread = new_group_thread(group, "three", 4);
  thread.members = members;
  alice.app().threads.put(group, std::move(thread));

  relay_->force_status("/inbox/" + carol.key_hex(), 503, 1, "POST");
  const int to_dave = posts_to(*relay_, dave);
  auto asked = rekey(alice.app(), id_to_hex(group));
  EXPECT_EQ(test::kind_of(asked), CoreErrorKind::Transport) << trust_of(asked);
  EXPECT_EQ(alice.app().rekey_requested, std::unordered_set<Id16>{members[0].leg});
  EXPECT_EQ(posts_to(*relay_, dave), to_dave);
}

TEST_F(TrustLifecycle, ARepeatedRequestIsAnsweredOnce) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(alice, id).leg;

  const RekeyMsg request{RekeyRequest{random_rekey_id(), alice.key()}};
  alice.app().rekey_requested.insert(leg);
  const int to_alice = posts_to(*relay_, alice);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The same message again in a new envelope, taken up by a poll of its own.
    ASSERT_TRUE(send_rekey_msg(alice.app(), leg, request));
    ASSERT_TRUE(queued(bob, rekey_from(alice)));
    auto polled = poll(bob.app());
    ASSERT_TRUE(polled) << describe(polled);
  }
  EXPECT_EQ(posts_to(*relay_, alice) - to_alice, 1);

  ASSERT_TRUE(reach_epoch(alice, id, 1));
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  EXPECT_TRUE(delivers(alice, bob, id, "once"));
}

// A re-key starts the counters again at 0: acknowledgements of the new session tick only what
// was sent in it, never a message of the old one that the peer did not take.
TEST_F(TrustLifecycle, AnAcknowledgementOfTheNewSessionTicksNoMessageOfTheOld) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(delivers(alice, bob, id, text));

  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(send_message(alice.app(), id, "old epoch, never read"));
  ASSERT_TRUE(queued(bob, olm_from(alice, 0)));
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  for (const char* text : {"new 1", "new 2", "new 3", "new 4", "new 5", "new 6"}) {
    ASSERT_TRUE(delivers(alice, bob, id, text));
  }
  EXPECT_FALSE(shows(bob, id, "old epoch, never read"));
  const auto ticked = [&](const std::string& text) {
    for (const records::MessageDto& m : test::thread_of(alice, *hex_decode_16(id)).messages) {
      if (m.direction == "out" && m.text == text) return m.delivered;
    }
    return false;
  };
  ASSERT_TRUE(polls_until(alice, [&] { return ticked("new 6"); }));
  EXPECT_FALSE(ticked("old epoch, never read"));
}

TEST_F(TrustLifecycle, OldEpochEnvelopesAreIgnoredAfterTheRekey) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  // Still on the old session; Bob reads it only after he moved on.
  ASSERT_TRUE(send_message(alice.app(), id, "old epoch, from Alice"));
  ASSERT_TRUE(queued(bob, olm_from(alice, 0)));
  ASSERT_TRUE(reach_epoch(alice, id, 1));

  // Bob has not seen the Init yet and sends on the old session: Alice ignores it.
  ASSERT_TRUE(send_message(bob.app(), id, "old epoch, from Bob"));
  ASSERT_TRUE(queued(alice, olm_from(bob, 0)));
  auto polled = poll(alice.app());
  ASSERT_TRUE(polled) << describe(polled);
  EXPECT_EQ(*polled, 0u);
  EXPECT_FALSE(shows(alice, id, "old epoch, from Bob"));

  // Bob's one poll applies the Init first and then reads only the new epoch.
  ASSERT_TRUE(send_message(alice.app(), id, "new epoch, from Alice"));
  ASSERT_TRUE(queued(bob, olm_from(alice, 1)));
  ASSERT_TRUE(queued(bob, rekey_from(alice)));
  polled = poll(bob.app());
  ASSERT_TRUE(polled) << describe(polled);
  EXPECT_EQ(*polled, 1u);
  EXPECT_EQ(first_member(bob, id).epoch, 1u);
  EXPECT_TRUE(shows(bob, id, "new epoch, from Alice"));
  EXPECT_FALSE(shows(bob, id, "old epoch, from Alice"));

  EXPECT_TRUE(delivers(bob, alice, id, "new epoch, from Bob"));
  EXPECT_FALSE(shows(alice, id, "old epoch, from Bob"));
}

TEST_F(TrustLifecycle, ARestartInTheMiddleOfTheExchange) {
  enum class Side { Initiator, Responder };
  struct Case {
    const char* what;
    Side side;
    int after_step;
  };
  const Case cases[] = {
      // The responder's one-time key for the Bundle must outlive the restart.
      {"responder between its Bundle and the Init", Side::Responder, 2},
      {"initiator after it sent the Init", Side::Initiator, 3},
      // The replayed Init must not rebuild the session a second time.
      {"responder after it applied the Init", Side::Responder, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device& alice = party("Alice");
    Device& bob = party("Bob");
    const std::string id = connect(alice, bob);
    ASSERT_FALSE(id.empty());
    Device& restarted = c.side == Side::Initiator ? alice : bob;
    auto restart_after = [&](int step) {
      if (step == c.after_step) restarted.restart();
    };

    ASSERT_TRUE(send_request(alice, id));
    restart_after(1);
    ASSERT_TRUE(answer_with_bundle(bob));
    restart_after(2);
    ASSERT_TRUE(reach_epoch(alice, id, 1));
    restart_after(3);
    ASSERT_TRUE(reach_epoch(bob, id, 1));
    // Both sides talk on the new session before the restart, so a session rebuilt again from
    // the replayed Init would send counters the peer has passed.
    if (c.after_step == 4) {
      ASSERT_TRUE(delivers(alice, bob, id, "before the restart, from Alice"));
      ASSERT_TRUE(delivers(bob, alice, id, "before the restart, from Bob"));
    }
    restart_after(4);

    // The restarted side's first poll reads its whole inbox again, old re-key messages too.
    auto polled = poll(restarted.app());
    ASSERT_TRUE(polled) << describe(polled);
    for (Device* device : {&alice, &bob}) {
      SCOPED_TRACE(device->name());
      EXPECT_EQ(first_member(*device, id).epoch, 1u);
      EXPECT_EQ(state_of(*device, id), StateKind::Established);
    }
    EXPECT_TRUE(delivers(bob, alice, id, "after the restart, from Bob"));
    EXPECT_TRUE(delivers(alice, bob, id, "after the restart, from Alice"));
  }
}

TEST_F(TrustLifecycle, AnInitiatorRestartedAfterItsRequestIgnoresTheBundle) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(send_request(alice, id));
  alice.restart();
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(queued(alice, rekey_from(bob)));
  auto polled = poll(alice.app());
  ASSERT_TRUE(polled) << describe(polled);
  EXPECT_EQ(first_member(alice, id).epoch, 0u);
  EXPECT_TRUE(delivers(alice, bob, id, "still the old session"));
  EXPECT_TRUE(delivers(bob, alice, id, "still the old session, back"));

  // A new request completes.
  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  EXPECT_TRUE(delivers(bob, alice, id, "the new session"));
}

TEST_F(TrustLifecycle, AFailedAccountWriteEndsThePoll) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  auto plan = store::inject_faults(bob.app().store);
  auto fail_once = [&] {
    plan->clear();
    plan->fail_on(store::StoreOp::Put, std::string(store::kAccountPrefix)).times(1);
  };
  auto failed_poll = [&](Device& device) {
    std::optional<CoreError> error;
    EXPECT_TRUE(test::eventually([&] {
      auto polled = poll(device.app());
      if (!polled) error = polled.error();
      return !polled;
    }));
    return error;
  };

  // The Request: no Bundle goes out with a key the store does not hold, and the Request is not
  // taken up again.
  fail_once();
  const int to_alice = posts_to(*relay_, alice);
  ASSERT_TRUE(send_request(alice, id));
  EXPECT_EQ(failed_poll(bob), kInjected);
  auto polled = poll(bob.app());
  ASSERT_TRUE(polled) << describe(polled);
  EXPECT_EQ(posts_to(*relay_, alice), to_alice);

  // The Init: the conversation is written, the account is not; after a restart the replayed
  // Init finds the key again and rebuilds the same session.
  ASSERT_TRUE(send_request(alice, id));
  ASSERT_TRUE(answer_with_bundle(bob));
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  fail_once();
  EXPECT_EQ(failed_poll(bob), kInjected);
  EXPECT_EQ(first_member(bob, id).epoch, 1u);
  bob.restart();
  EXPECT_EQ(first_member(bob, id).epoch, 1u);
  polled = poll(bob.app());
  ASSERT_TRUE(polled) << describe(polled);
  EXPECT_EQ(state_of(bob, id), StateKind::Established);
  EXPECT_TRUE(delivers(alice, bob, id, "after the failed write, from Alice"));
  EXPECT_TRUE(delivers(bob, alice, id, "after the failed write, from Bob"));
}

// A normal (type 1) Olm message: what the receiving side of a new session sends first.
Bytes normal_olm_message() {
  olm::Account sender = olm::Account::create();
  olm::Account receiver = olm::Account::create();
  receiver.generate_one_time_keys(1);
  const Key32 one_time = receiver.unpublished_one_time_keys().begin()->second;
  auto outbound = sender.create_outbound_session(receiver.identity_key(), one_time);
  const Bytes hello = {'h', 'i'};
  auto pre_key = outbound->encrypt(hello);
  auto inbound = receiver.create_inbound_session(sender.identity_key(), *pre_key);
  auto normal = inbound->session.encrypt(hello);
  EXPECT_EQ(normal->type, olm::MessageType::Normal);
  return session::olm_message_bytes(*normal);
}

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  random_fill(bytes);
  return bytes;
}

TEST_F(TrustLifecycle, RefusedRekeyMessagesChangeNothing) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(alice, id).leg;
  auto json = [](const RekeyMsg& msg) { return write_rekey_msg(msg); };
  Bytes real_bundle(bob.key().bytes.begin(), bob.key().bytes.end());
  const Bytes one_time = random_bytes(32);
  real_bundle.insert(real_bundle.end(), one_time.begin(), one_time.end());

  struct Case {
    const char* what;
    bool requested;
    std::string payload;
  };
  const Case cases[] = {
      {"a Bundle nobody asked for", false,
       json({RekeyBundle{random_rekey_id(), bob.key(), real_bundle}})},
      {"a bundle of 63 bytes", true,
       json({RekeyBundle{random_rekey_id(), bob.key(), random_bytes(63)}})},
      {"a bundle of 65 bytes", true,
       json({RekeyBundle{random_rekey_id(), bob.key(), random_bytes(65)}})},
      {"a bundle of another identity", true,
       json({RekeyBundle{random_rekey_id(), bob.key(), random_bytes(64)}})},
      {"a Bundle from someone else", true,
       json({RekeyBundle{random_rekey_id(), random_key(), real_bundle}})},
      {"an Init with a normal message", false,
       json({RekeyInit{random_rekey_id(), bob.key(), normal_olm_message(), 0, 1}})},
      {"an Init with no Olm message", false,
       json({RekeyInit{random_rekey_id(), bob.key(), {0, 1, 2}, 0, 1}})},
      {"a bare variant name", true, "\"Init\""},
      {"text after the value", true,
       json({RekeyBundle{random_rekey_id(), bob.key(), real_bundle}}) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.requested) {
      alice.app().rekey_requested.insert(leg);
    } else {
      alice.app().rekey_requested.erase(leg);
    }
    const session::ConversationSnapshot before =
        session::snapshot_conversation(conversation(alice, id));
    const int to_bob = posts_to(*relay_, bob);

    const Envelope envelope = transport::envelope_for_payload(
        channel_id(leg), bob.key(), alice.key(), EnvelopeKind::Rekey,
        Bytes(c.payload.begin(), c.payload.end()));
    ASSERT_TRUE(bob.app().transport.post_envelope(envelope));
    ASSERT_TRUE(queued(alice, [&](const Envelope& e) { return e.n == envelope.n; }));
    auto polled = poll(alice.app());
    ASSERT_TRUE(polled) << describe(polled);

    EXPECT_EQ(session::snapshot_conversation(conversation(alice, id)), before);
    EXPECT_EQ(first_member(alice, id).epoch, 0u);
    EXPECT_EQ(alice.app().rekey_requested.contains(leg), c.requested);
    EXPECT_EQ(posts_to(*relay_, bob), to_bob);
  }
}

TEST_F(TrustLifecycle, ARequestFromAnotherSenderIsIgnoredAndSoIsItsIdLater) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(bob, id).leg;
  const RekeyId reused = random_rekey_id();

  struct Case {
    const char* what;
    RekeyMsg request;
    int bundles;
  };
  const Case cases[] = {
      {"from someone else", {RekeyRequest{reused, random_key()}}, 0},
      {"the same id from the member", {RekeyRequest{reused, alice.key()}}, 0},
      {"a fresh id from the member", {RekeyRequest{random_rekey_id(), alice.key()}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int to_alice = posts_to(*relay_, alice);
    const std::string payload = write_rekey_msg(c.request);
    const Envelope envelope =
        transport::envelope_for_payload(channel_id(leg), alice.key(), bob.key(),
                                        EnvelopeKind::Rekey, Bytes(payload.begin(), payload.end()));
    ASSERT_TRUE(alice.app().transport.post_envelope(envelope));
    ASSERT_TRUE(queued(bob, [&](const Envelope& e) { return e.n == envelope.n; }));
    auto polled = poll(bob.app());
    ASSERT_TRUE(polled) << describe(polled);
    EXPECT_EQ(posts_to(*relay_, alice) - to_alice, c.bundles);
  }
}

// Anyone holding the relay token can post Requests naming the member on the conversation's
// route. However many come, in one poll or over several, they cost one one-time key and one
// Bundle post per poll; the key an open invite handed out stays held, and a genuine exchange
// still completes on the Bundle already sent.
TEST_F(TrustLifecycle, ForgedRequestsCostBoundedWorkAndKeepTheOpenInviteRedeemable) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  Device& carol = party("Carol");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(alice, id).leg;
  auto invite = create_invite(alice.app(), "Carol", kHost);
  ASSERT_TRUE(invite) << describe(invite);

  const std::uint64_t keys_before = alice.app().account.state().one_time_keys.next_key_id;
  const int to_bob = posts_to(*relay_, bob);
  constexpr int kPolls = 3;
  constexpr int kPerPoll = 50;
  for (int round = 0; round < kPolls; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kPerPoll; ++i) {
      const std::string forged = write_rekey_msg({RekeyRequest{random_rekey_id(), bob.key()}});
      ASSERT_TRUE(carol.app().transport.post_envelope(transport::envelope_for_payload(
          channel_id(leg), bob.key(), alice.key(), EnvelopeKind::Rekey,
          Bytes(forged.begin(), forged.end()))));
    }
    ASSERT_TRUE(test::eventually([&] {
      const auto held = alice.queued();
      return std::count_if(held.begin(), held.end(), [](const Envelope& e) {
               return e.kind == EnvelopeKind::Rekey;
             }) >= kPerPoll;
    }));
    auto polled = poll(alice.app());
    ASSERT_TRUE(polled) << describe(polled);
  }
  EXPECT_EQ(alice.app().account.state().one_time_keys.next_key_id - keys_before, 1u);
  EXPECT_LE(posts_to(*relay_, bob) - to_bob, kPolls);

  // The open invite still opens, after a restart too.
  alice.restart();
  auto joined = redeem_invite(carol.app(), invite->link, "Alice");
  ASSERT_TRUE(joined) << describe(joined);
  const Id16 carol_thread = *hex_decode_16(*joined);
  ASSERT_TRUE(polls_until(alice, [&] { return test::member_count(alice, carol_thread) > 0; }));
  EXPECT_TRUE(delivers(carol, alice, *joined, "the invite still worked"));

  // Bob's own exchange completes.
  ASSERT_TRUE(send_request(bob, id));
  ASSERT_TRUE(answer_with_bundle(alice));
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  ASSERT_TRUE(reach_epoch(alice, id, 1));
  EXPECT_TRUE(delivers(alice, bob, id, "after the forged requests"));
  EXPECT_TRUE(delivers(bob, alice, id, "after the forged requests, back"));
}

// The only re-key envelope waiting in `device`'s inbox, as the relay holds it.
std::optional<Envelope> waiting_rekey(Device& device) {
  std::optional<Envelope> found;
  EXPECT_TRUE(test::eventually([&] {
    for (const Envelope& e : device.queued()) {
      if (e.kind == EnvelopeKind::Rekey) found = e;
    }
    return found.has_value();
  }));
  return found;
}

std::uint64_t seen_form(const RekeyId& id) {
  std::uint64_t key = 0;
  for (std::uint8_t b : id) key = (key << 8) | b;
  return key;
}

// Forged re-key messages with fresh ids, more than the device keeps ids of, leave the set of
// seen ids within its bound. The genuine messages of an exchange that completed before, posted
// again once their ids are forgotten, cost no one-time key and rebuild no session; a genuine
// re-key still completes.
TEST_F(TrustLifecycle, ForgedRekeyIdsStayWithinTheBoundAndForgottenReplaysChangeNothing) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  Device& carol = party("Carol");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(alice, id).leg;

  // A genuine exchange, each of its three messages copied as the relay held it.
  ASSERT_TRUE(send_request(bob, id));
  const std::optional<Envelope> request = waiting_rekey(alice);
  ASSERT_TRUE(request);
  ASSERT_TRUE(answer_with_bundle(alice));
  const std::optional<Envelope> bundle = waiting_rekey(bob);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(reach_epoch(bob, id, 1));
  const std::optional<Envelope> init = waiting_rekey(alice);
  ASSERT_TRUE(init);
  ASSERT_TRUE(reach_epoch(alice, id, 1));

  // Forged Requests and Inits naming Bob, each with a fresh id, in batches of one poll each.
  const std::size_t bound = App::kMaxSeenRekeyIds;
  const std::size_t forged_count = bound + bound / 4;
  constexpr std::size_t kBatch = 250;
  const Bytes junk_olm = normal_olm_message();
  for (std::size_t sent = 0; sent < forged_count;) {
    const std::size_t batch = std::min(kBatch, forged_count - sent);
    for (std::size_t i = 0; i < batch; ++i, ++sent) {
      const RekeyMsg forged =
          sent % 2 == 0 ? RekeyMsg{RekeyRequest{random_rekey_id(), bob.key()}}
                        : RekeyMsg{RekeyInit{random_rekey_id(), bob.key(), junk_olm, sent, 2}};
      const std::string json = write_rekey_msg(forged);
      ASSERT_TRUE(carol.app().transport.post_envelope(
          transport::envelope_for_payload(channel_id(leg), bob.key(), alice.key(),
                                          EnvelopeKind::Rekey, Bytes(json.begin(), json.end()))));
    }
    ASSERT_TRUE(polls_until(alice, [&] {
      const auto held = alice.queued();
      return std::none_of(held.begin(), held.end(),
                          [](const Envelope& e) { return e.kind == EnvelopeKind::Rekey; });
    }));
    EXPECT_LE(alice.app().seen_rekey_ids.size(), bound);
  }
  EXPECT_EQ(alice.app().seen_rekey_ids.size(), bound);

  // The genuine messages again, their ids forgotten by the side that took each.
  const auto id_of = [](const Envelope& e) {
    auto msg = parse_rekey_msg(e.ciphertext);
    EXPECT_TRUE(msg);
    return msg ? seen_form(rekey_msg_id(*msg)) : 0;
  };
  EXPECT_FALSE(alice.app().seen_rekey_ids.contains(id_of(*request)));
  EXPECT_FALSE(alice.app().seen_rekey_ids.contains(id_of(*init)));
  const std::uint64_t keys_before = alice.app().account.state().one_time_keys.next_key_id;
  const std::uint32_t alice_epoch = first_member(alice, id).epoch;
  const int to_bob = posts_to(*relay_, bob);
  for (const Envelope* replay : {&*request, &*init}) {
    ASSERT_TRUE(carol.app().transport.post_envelope(*replay));
  }
  ASSERT_TRUE(carol.app().transport.post_envelope(*bundle));
  for (Device* device : {&alice, &bob}) {
    ASSERT_TRUE(polls_until(*device, [&] {
      const auto held = device->queued();
      return std::none_of(held.begin(), held.end(),
                          [](const Envelope& e) { return e.kind == EnvelopeKind::Rekey; });
    }));
  }
  // The replayed Request gets the Bundle of the round the forged ones opened, if any: no key.
  EXPECT_EQ(alice.app().account.state().one_time_keys.next_key_id, keys_before);
  EXPECT_LE(posts_to(*relay_, bob) - to_bob, 1);
  EXPECT_EQ(first_member(alice, id).epoch, alice_epoch);
  EXPECT_EQ(first_member(bob, id).epoch, 1u);
  EXPECT_TRUE(delivers(alice, bob, id, "after the replays"));
  EXPECT_TRUE(delivers(bob, alice, id, "after the replays, back"));

  // A genuine re-key still completes. The waiting Bundle of the forged round (if Bob saw it, he
  // had asked nothing and dropped it) leaves Bob's own Request to get it again.
  ASSERT_TRUE(send_request(bob, id));
  const int before_answer = posts_to(*relay_, bob);
  ASSERT_TRUE(polls_until(alice, [&] { return posts_to(*relay_, bob) > before_answer; }));
  ASSERT_TRUE(reach_epoch(bob, id, 2));
  ASSERT_TRUE(reach_epoch(alice, id, 2));
  EXPECT_TRUE(delivers(alice, bob, id, "after the second re-key"));
  EXPECT_TRUE(delivers(bob, alice, id, "after the second re-key, back"));
}

// The relay refuses the post of the Init once: the initiator has moved to the new session, and
// until the Init lands the responder would park everything sent on it. The Init is sent again
// by the next poll, also after a restart, and then both directions work.
TEST_F(TrustLifecycle, AnInitTheRelayRefusedIsSentAgainUntilItLands) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "initiator restarted in between" : "no restart");
    Device& alice = party("Alice");
    Device& bob = party("Bob");
    const std::string id = connect(alice, bob);
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(send_request(alice, id));
    ASSERT_TRUE(answer_with_bundle(bob));
    ASSERT_TRUE(queued(alice, rekey_from(bob)));
    relay_->force_status("/inbox/" + bob.key_hex(), 500, 1, "POST");
    EXPECT_FALSE(poll(alice.app()));
    EXPECT_EQ(first_member(alice, id).epoch, 1u);
    if (restart) alice.restart();

    auto polled = poll(alice.app());
    ASSERT_TRUE(polled) << describe(polled);
    ASSERT_TRUE(reach_epoch(bob, id, 1));
    EXPECT_TRUE(delivers(alice, bob, id, "after the refused Init"));
    EXPECT_TRUE(delivers(bob, alice, id, "after the refused Init, back"));
    for (Device* device : {&alice, &bob}) {
      EXPECT_EQ(state_of(*device, id), StateKind::Established) << device->name();
    }
    // Sent once it landed: a later poll posts nothing more.
    const int to_bob = posts_to(*relay_, bob);
    ASSERT_TRUE(poll(alice.app()));
    EXPECT_EQ(posts_to(*relay_, bob), to_bob);
  }
}

// The database file with its journal files, as a copy of the data folder holds it.
void copy_store_files(const std::filesystem::path& from_db, const std::filesystem::path& to_db) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path from = from_db.string() + suffix;
    const std::filesystem::path to = to_db.string() + suffix;
    std::filesystem::remove(to);
    if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to);
  }
}

// One side's data folder is put back from a copy taken more than 64 frames before, with a
// restart of that side in between: taken either before the peer's next frame (the restored side
// then misses a ratchet step its peer has made) or right after its own latest sends (it would
// encrypt again under keys the peer has spent). The restored side knows at its start that its
// store is older than its credential says, sends nothing on the old session, and shows
// rekey-required; one exchange that it starts brings both sides to a new session on which every
// message arrives.
TEST_F(TrustLifecycle, ARestoredDataFolderEndsRekeyRequiredAndOneRekeyMendsBothSides) {
  struct Case {
    const char* what;
    bool restore_inviter;
    bool copy_before_peer_frame;
  };
  const Case cases[] = {
      {"inviter, copy before a ratchet step", true, true},
      {"inviter, copy after its last sends", true, false},
      {"redeemer, copy before a ratchet step", false, true},
      {"redeemer, copy after its last sends", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device& alice = party("Alice");
    Device& bob = party("Bob");
    alice.track_restores();
    bob.track_restores();
    const std::string id = connect(alice, bob);
    ASSERT_FALSE(id.empty());
    Device& restored = c.restore_inviter ? alice : bob;
    Device& peer = c.restore_inviter ? bob : alice;
    ASSERT_TRUE(delivers(peer, restored, id, "before the copy, from the peer"));
    ASSERT_TRUE(delivers(restored, peer, id, "before the copy, from the restored side"));

    const test::TempDir backup;
    const std::filesystem::path kept = backup / "copy.db";
    restored.restart_with([&](const std::filesystem::path& db) { copy_store_files(db, kept); });
    if (c.copy_before_peer_frame) {
      ASSERT_TRUE(delivers(peer, restored, id, "a ratchet step"));
    }
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE(send_message(restored.app(), id, "after the copy " + std::to_string(i)));
    }
    ASSERT_TRUE(polls_until(peer, [&] { return shows(peer, id, "after the copy 69"); }));
    restored.restart();
    restored.restart_with([&](const std::filesystem::path& db) { copy_store_files(kept, db); });

    EXPECT_EQ(state_of(restored, id), StateKind::RekeyRequired);
    EXPECT_EQ(list_conversations(restored.app()).at(0).trust, "rekey-required");
    EXPECT_EQ(error_of(send_message(restored.app(), id, "on the old session")), kBlocked);
    // A restart keeps it so: the advanced generation now covers the restored store.
    restored.restart();
    EXPECT_EQ(state_of(restored, id), StateKind::RekeyRequired);

    const std::uint32_t epoch = first_member(peer, id).epoch + 1;
    ASSERT_TRUE(send_request(restored, id));
    ASSERT_TRUE(answer_with_bundle(peer));
    ASSERT_TRUE(reach_epoch(restored, id, epoch));
    ASSERT_TRUE(reach_epoch(peer, id, epoch));
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_TRUE(delivers(restored, peer, id, "after the re-key, from the restored side " + n));
      EXPECT_TRUE(delivers(peer, restored, id, "after the re-key, from the peer " + n));
    }
    for (Device* device : {&alice, &bob}) {
      EXPECT_EQ(state_of(*device, id), StateKind::Established) << device->name();
    }
  }
}

// A restart, a wipe, or another data folder on the same credential entry is no restore.
TEST_F(TrustLifecycle, RestartsAndAWipedStoreAreNoRestore) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  alice.track_restores();
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 2; ++i) {
    alice.restart();
    EXPECT_EQ(state_of(alice, id), StateKind::Established);
  }
  ASSERT_TRUE(delivers(alice, bob, id, "after restarts"));
  // A store that has no generation yet (written before there was one) is taken as it is.
  ASSERT_TRUE(
      store::delete_blob(alice.app().store, store::kAccountPrefix, store::kAccountGenerationId));
  alice.restart();
  EXPECT_EQ(state_of(alice, id), StateKind::Established);
  ASSERT_TRUE(delivers(bob, alice, id, "after a store without a generation"));
}

// ----- Leaving -------------------------------------------------------------------------------

TEST_F(TrustLifecycle, ThePeerSeesTheLeaveAndBothSidesDropTheConversation) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const Id16 leg = first_member(alice, id).leg;

  ASSERT_TRUE(leave_conversation(alice.app(), id));
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    App& app = alice.app();
    EXPECT_FALSE(app.threads.contains(thread_id(id)));
    EXPECT_FALSE(app.conversations.contains(leg));
    EXPECT_EQ(std::count(app.meta.threads.begin(), app.meta.threads.end(), id), 0);
    EXPECT_FALSE(stored(app, store::kThreadsPrefix, id));
    EXPECT_FALSE(stored(app, store::kConversationsPrefix, id_to_hex(leg)));
    EXPECT_TRUE(list_conversations(app).empty());
    alice.restart();
  }

  ASSERT_TRUE(polls_until(bob, [&] { return shows(bob, id, "Alice left the chat"); }));
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    const auto messages = get_messages(bob.app(), id);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "Alice left the chat");
    EXPECT_EQ(messages.back().kind, "system");
    EXPECT_TRUE(test::thread_of(bob.app(), thread_id(id)).members.empty());
    EXPECT_FALSE(bob.app().conversations.contains(leg));
    EXPECT_FALSE(stored(bob.app(), store::kConversationsPrefix, id_to_hex(leg)));
    bob.restart();
  }
}

TEST_F(TrustLifecycle, LeavingAGroupWithATicketAndADegradedMember) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  Device& carol = party("Carol");
  const std::string with_bob = connect(alice, bob);
  const std::string with_carol = connect(alice, carol);
  ASSERT_FALSE(with_bob.empty() || with_carol.empty());
  // Carol's conversation is degraded: she cannot be told.
  ASSERT_EQ(trust_of(verify_member(alice.app(), with_carol, carol.key_hex(), false)),
            "rekey-required");
  ASSERT_EQ(trust_of(verify_member(alice.app(), with_carol, carol.key_hex(), true)), "degraded");

  App& app = alice.app();
  const Id16 group = random_id16();
  records::Thread thread = new_group_thread(group, "group", 4);
  thread.members = {first_member(alice, with_bob), first_member(alice, with_carol)};
  app.threads.put(group, std::move(thread));
  const session::PendingInvite ticket =
      session::create_pending_invite(app.pending_invites, app.account, random_id16());
  const auto bundle = session::bundle_to_bytes(ticket.bundle);
  ASSERT_TRUE(app.transport.put_bootstrap(ticket.invite_id, bundle));
  app.tickets.emplace(ticket.invite_id, Ticket{group, "Dave"});
  const Id16 other_invite = random_id16();
  app.tickets.emplace(other_invite, Ticket{random_id16(), "elsewhere"});
  const Id16 space = random_id16();
  records::Space listing{
      space,       "space", app.own_identity(), {}, {{group, "general"}}, records::Role::Owner,
      std::nullopt};
  app.spaces.put(space, listing);
  ASSERT_TRUE(register_thread(app, group));
  const int to_carol = posts_to(*relay_, carol);

  ASSERT_TRUE(leave_conversation(app, id_to_hex(group)));
  EXPECT_FALSE(app.threads.contains(group));
  EXPECT_FALSE(app.conversations.contains(first_member(alice, with_bob).leg));
  EXPECT_FALSE(app.conversations.contains(first_member(alice, with_carol).leg));
  EXPECT_FALSE(app.tickets.contains(ticket.invite_id));
  EXPECT_TRUE(app.tickets.contains(other_invite));
  EXPECT_FALSE(app.pending_invites.contains(ticket.invite_id));
  auto blob = app.transport.fetch_bootstrap(ticket.invite_id);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->has_value());
  EXPECT_EQ(test::space_of(app, space).channels, listing.channels);
  EXPECT_FALSE(stored(app, store::kThreadsPrefix, id_to_hex(group)));

  ASSERT_TRUE(polls_until(bob, [&] { return shows(bob, with_bob, "Alice left the chat"); }));
  EXPECT_EQ(posts_to(*relay_, carol), to_carol);
}

TEST_F(TrustLifecycle, LeaveRefusalsAndAnUnreachableRelay) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> listed = alice.app().meta.threads;

  EXPECT_EQ(error_of(leave_conversation(alice.app(), "not an id")), kNoSuch);
  EXPECT_TRUE(alice.app().threads.contains(thread_id(id)));
  EXPECT_TRUE(leave_conversation(alice.app(), id_to_hex(random_id16())));
  EXPECT_EQ(alice.app().meta.threads, listed);
  // An unknown id still writes the account, and only that write can fail.
  auto plan = store::inject_faults(alice.app().store);
  plan->fail_on(store::StoreOp::Put, std::string(store::kAccountPrefix)).times(1);
  EXPECT_EQ(error_of(leave_conversation(alice.app(), id_to_hex(random_id16()))), kInjected);
  plan->fail_on(store::StoreOp::Delete, std::string(store::kThreadsPrefix));

  // Nobody is told, a deletion fails, and the thread is gone all the same.
  relay_->force_status("/inbox/" + bob.key_hex(), 503, -1, "POST");
  ASSERT_TRUE(leave_conversation(alice.app(), id));
  EXPECT_FALSE(alice.app().threads.contains(thread_id(id)));
  EXPECT_TRUE(alice.app().meta.threads.empty());
  alice.restart();
  EXPECT_FALSE(alice.app().threads.contains(thread_id(id)));
}

// ----- Wiping --------------------------------------------------------------------------------

TEST_F(TrustLifecycle, WipeThenRestartGivesANewIdentityAndEmptyLists) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  App& app = alice.app();
  ASSERT_TRUE(create_invite(app, "open", kHost));
  // A record that no list reaches any more.
  const std::string unlisted = id_to_hex(random_id16());
  ASSERT_TRUE(store::put_blob(app.store, store::kThreadsPrefix, unlisted, Bytes{'{', '}'}));
  const Key32 before = alice.key();

  ASSERT_TRUE(wipe_everything(app));
  const Key32 after_wipe = alice.key();
  auto check_empty = [&](App& wiped) {
    EXPECT_FALSE(wiped.meta.ready);
    EXPECT_EQ(wiped.meta.nickname, "");
    EXPECT_TRUE(wiped.meta.threads.empty());
    EXPECT_TRUE(wiped.meta.spaces.empty());
    EXPECT_FALSE(wiped.meta.user_id.is_zero());
    EXPECT_TRUE(list_conversations(wiped).empty());
    EXPECT_TRUE(wiped.threads.empty() && wiped.conversations.empty() && wiped.spaces.empty());
    EXPECT_TRUE(wiped.invites.empty() && wiped.tickets.empty());
    EXPECT_EQ(wiped.pending_invites.size(), 0u);
  };
  check_empty(app);
  EXPECT_NE(after_wipe, before);
  for (const auto& [prefix, key] :
       {std::pair{store::kAccountPrefix, std::string("self")},
        std::pair{store::kAccountPrefix, std::string("meta")}, std::pair{store::kThreadsPrefix, id},
        std::pair{store::kThreadsPrefix, unlisted}}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(stored(app, prefix, key));
  }

  // Nothing was stored: the next start makes yet another account.
  alice.restart();
  check_empty(alice.app());
  EXPECT_NE(alice.key(), before);
  EXPECT_NE(alice.key(), after_wipe);

  // The new identity is usable.
  ASSERT_TRUE(create_identity(alice.app(), "Alice again"));
  const std::string again = connect(alice, bob);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(delivers(bob, alice, again, "hello new Alice"));
}

TEST_F(TrustLifecycle, AWipeWhoseClearingFailsKeepsTheAppAsStoredAndASecondWipeSucceeds) {
  Device& alice = party("Alice");
  Device& bob = party("Bob");
  const std::string id = connect(alice, bob);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(create_invite(alice.app(), "open", kHost));
  const Key32 before = alice.key();
  const records::AccountMeta meta = alice.app().meta;
  const Id16 leg = first_member(alice, id).leg;
  auto plan = store::inject_faults(alice.app().store);
  plan->fail_on(store::StoreOp::Clear, "").times(1);

  EXPECT_EQ(error_of(wipe_everything(alice.app())), kInjected);
  // Nothing was removed, and the App still shows all of it: the same identity, profile,
  // conversation and open invite, every record still there to be read at the next start.
  App& app = alice.app();
  EXPECT_EQ(alice.key(), before);
  EXPECT_EQ(app.meta, meta);
  EXPECT_TRUE(app.meta.ready);
  EXPECT_EQ(list_conversations(app).size(), 1u);
  EXPECT_TRUE(app.conversations.contains(leg));
  EXPECT_EQ(app.invites.size(), 1u);
  EXPECT_EQ(app.pending_invites.size(), 1u);
  for (const auto& [prefix, key] :
       {std::pair{store::kAccountPrefix, std::string("self")},
        std::pair{store::kAccountPrefix, std::string("meta")}, std::pair{store::kThreadsPrefix, id},
        std::pair{store::kConversationsPrefix, id_to_hex(leg)}}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(stored(app, prefix, key));
  }
  // The conversation goes on as before.
  EXPECT_TRUE(delivers(bob, alice, id, "still here"));
  EXPECT_TRUE(delivers(alice, bob, id, "and so am I"));

  // Asked again, the wipe removes everything, in memory and in the store.
  ASSERT_TRUE(wipe_everything(app));
  EXPECT_NE(alice.key(), before);
  EXPECT_FALSE(app.meta.ready);
  EXPECT_TRUE(app.threads.empty() && app.conversations.empty() && app.invites.empty());
  EXPECT_FALSE(stored(app, store::kThreadsPrefix, id));
  EXPECT_FALSE(stored(app, store::kAccountPrefix, "self"));
  alice.restart();
  EXPECT_NE(alice.key(), before);
  EXPECT_FALSE(alice.app().meta.ready);
  EXPECT_TRUE(alice.app().threads.empty());
}

// ----- The re-key message and its reader -----------------------------------------------------

std::string numbers(std::size_t count, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += std::to_string(value);
  }
  return out + "]";
}

TEST(RekeyMsgJson, WrittenForm) {
  RekeyId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  Key32 from;
  from.bytes.fill(255);
  const std::string from_json = numbers(32, 255);
  struct Case {
    RekeyMsg msg;
    std::string json;
  };
  const Case cases[] = {
      {{RekeyRequest{id, from}},
       R"({"Request":{"id":[1,2,3,4,5,6,7,8],"from":)" + from_json + "}}"},
      {{RekeyBundle{id, from, Bytes(64, 7)}},
       R"({"Bundle":{"id":[1,2,3,4,5,6,7,8],"from":)" + from_json + R"(,"bundle":)" +
           numbers(64, 7) + "}}"},
      {{RekeyInit{id, from, Bytes{0, 200}, 0, 4294967295u}},
       R"({"Init":{"id":[1,2,3,4,5,6,7,8],"from":)" + from_json +
           R"(,"olm":[0,200],"n":0,"epoch":4294967295}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(write_rekey_msg(c.msg), c.json);
    const Bytes bytes(c.json.begin(), c.json.end());
    auto back = parse_rekey_msg(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(RekeyMsgJson, StrictReader) {
  const std::string id = numbers(8, 1);
  const std::string from = numbers(32, 2);
  const std::string request = R"({"id":)" + id + R"(,"from":)" + from + "}";
  const std::string init_fields = R"("id":)" + id + R"(,"from":)" + from + R"(,"olm":[0,1])";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"keys in another order", R"({"Request":{"from":)" + from + R"(,"id":)" + id + "}}", true},
      {"an unknown key inside", R"({"Request":{"x":[1],"id":)" + id + R"(,"from":)" + from + "}}",
       true},
      {"the array form", R"({"Init":[)" + id + "," + from + ",[0,1],5,6]}", true},
      {"whitespace around", " \t\r\n{\"Request\" : " + request + "} \n\t\r ", true},
      {"a bundle of any length",
       R"({"Bundle":{"id":)" + id + R"(,"from":)" + from + R"(,"bundle":[]}})", true},
      {"a bare variant name", "\"Request\"", false},
      {"an unknown variant", R"({"Hello":)" + request + "}", false},
      {"the name in other case", R"({"request":)" + request + "}", false},
      {"a second key", R"({"Request":)" + request + R"(,"Init":)" + request + "}", false},
      {"an empty object", "{}", false},
      {"a missing epoch", R"({"Init":{)" + init_fields + R"(,"n":0}})", false},
      {"a repeated key",
       R"({"Request":{"id":)" + id + R"(,"id":)" + id + R"(,"from":)" + from + "}}", false},
      {"text after the value", R"({"Request":)" + request + "}x", false},
      {"two values", R"({"Request":)" + request + "}{}", false},
      {"an id of 7 bytes", R"({"Request":{"id":)" + numbers(7, 1) + R"(,"from":)" + from + "}}",
       false},
      {"an id of 9 bytes", R"({"Request":{"id":)" + numbers(9, 1) + R"(,"from":)" + from + "}}",
       false},
      {"a byte above 255", R"({"Request":{"id":)" + numbers(8, 256) + R"(,"from":)" + from + "}}",
       false},
      {"a key of 31 bytes", R"({"Request":{"id":)" + id + R"(,"from":)" + numbers(31, 2) + "}}",
       false},
      {"an epoch above 32 bits", R"({"Init":{)" + init_fields + R"(,"n":0,"epoch":4294967296}})",
       false},
      {"a counter above 64 bits",
       R"({"Init":{)" + init_fields + R"(,"n":18446744073709551616,"epoch":0}})", false},
      {"a negative counter", R"({"Init":{)" + init_fields + R"(,"n":-1,"epoch":0}})", false},
      {"an array form with a value too many", R"({"Init":[)" + id + "," + from + ",[0,1],5,6,7]}",
       false},
      {"null data", R"({"Request":null})", false},
      {"not JSON", "Request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(parse_rekey_msg(bytes).has_value(), c.accepted) << c.text;
  }
  const std::string largest =
      R"({"Init":{)" + init_fields + R"(,"n":18446744073709551615,"epoch":4294967295}})";
  auto init = parse_rekey_msg(Bytes(largest.begin(), largest.end()));
  ASSERT_TRUE(init);
  EXPECT_EQ(std::get<RekeyInit>(init->value).n, UINT64_MAX);
  EXPECT_EQ(std::get<RekeyInit>(init->value).epoch, UINT32_MAX);
}

}  // namespace
}  // namespace zelk::app
