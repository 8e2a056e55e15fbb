// Our sessions between two of our own accounts: the bounds of the ratchet state, refusal of
// non-contributory Diffie-Hellman results, and that every failure leaves a usable session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "olm/account.h"
#include "olm/crypto.h"

namespace zelk::olm {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A point of order 8 on Curve25519: any Diffie-Hellman result with it is all zero.
Key32 small_order_point() {
  Key32 k;
  // The copy below has no bound of its own, so the text must decode to exactly the size of the
  // key: 64 hex digits for 32 bytes.
  const Bytes b = *hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

// Two accounts with one open session between them: a is Alice's outbound end, b is Bob's inbound
// end. After construction a has sent and received nothing, while b has received and not sent, so b
// takes a ratchet step with its next message. The tests count on this starting point.
struct Two {
  Account alice = Account::create();
  Account bob = Account::create();
  std::optional<Session> a, b;

  Two() {
    bob.generate_one_time_keys(1);
    a.emplace(*alice.create_outbound_session(bob.identity_key(), bob_otk()));
    auto in = bob.create_inbound_session(alice.identity_key(), *a->encrypt(bytes_of("hello")));
    // The ASSERT macros of gtest return from the enclosing function, which a constructor does not
    // allow, so these checks are EXPECT.
    EXPECT_TRUE(in.has_value());
    EXPECT_EQ(text_of(in->plaintext), "hello");
    b.emplace(std::move(in->session));
  }
  // Takes the first unpublished key without checking that there is one, so it may be called only
  // while Bob holds such a key.
  Key32 bob_otk() const { return bob.unpublished_one_time_keys().begin()->second; }

  // Carries one message across and advances both sessions. An ASSERT that fails here ends only
  // this helper: the test is marked failed but goes on with its next line.
  static void send(Session& from, Session& to, const std::string& text) {
    auto m = from.encrypt(bytes_of(text));
    ASSERT_TRUE(m.has_value());
    auto got = to.decrypt(*m);
    ASSERT_TRUE(got.has_value()) << display_olm_error(got.error());
    EXPECT_EQ(text_of(*got), text);
  }
};

TEST(OneTimeKeys, GenerationPublicationAndBound) {
  Account a = Account::create();
  EXPECT_TRUE(a.unpublished_one_time_keys().empty());
  a.generate_one_time_keys(1);
  ASSERT_EQ(a.unpublished_one_time_keys().size(), 1u);
  EXPECT_EQ(a.unpublished_one_time_keys().begin()->first, 0u);
  a.mark_keys_as_published();
  EXPECT_TRUE(a.unpublished_one_time_keys().empty());
  a.generate_one_time_keys(1);
  ASSERT_EQ(a.unpublished_one_time_keys().size(), 1u);
  EXPECT_EQ(a.unpublished_one_time_keys().begin()->first, 1u);
  // Past the bound the oldest keys go first.
  a.generate_one_time_keys(Account::kMaxOneTimeKeys + 3);
  // Keys 0 and 1 and the kMaxOneTimeKeys + 3 just made are kMaxOneTimeKeys + 5 in all, so ids 0 to
  // 4 are dropped and 5 is the oldest left. The drop reaches the unpublished map too: id 1 was
  // still in it.
  EXPECT_EQ(a.one_time_key_count(), Account::kMaxOneTimeKeys);
  EXPECT_EQ(a.state().one_time_keys.private_keys.begin()->first, 5u);
  EXPECT_EQ(a.unpublished_one_time_keys().begin()->first, 5u);
  EXPECT_EQ(a.state().one_time_keys.next_key_id, Account::kMaxOneTimeKeys + 5);
}

// A key pinned for an open invite outlives any number of newer keys, and its pin goes with the
// key once a session spends it; a released pin makes the key the oldest to go again.
TEST(OneTimeKeys, PinnedKeysAreNeverTheOldestToGo) {
  Account a = Account::create();
  a.generate_one_time_keys(1);
  const Key32 kept = a.unpublished_one_time_keys().begin()->second;
  a.mark_keys_as_published();
  Id16 invite;
  invite.bytes.fill(1);
  a.pin_one_time_key(kept, invite);
  a.generate_one_time_keys(1);
  const Key32 released = a.unpublished_one_time_keys().begin()->second;
  a.mark_keys_as_published();
  Id16 closed;
  closed.bytes.fill(2);
  a.pin_one_time_key(released, closed);
  // The predicate names the holders whose pins stay: it is true for invite and false for closed,
  // so only the pin on the second key is lifted.
  a.release_pins([&](const Id16& holder) { return holder == invite; });
  EXPECT_EQ(a.pinned_key_count(), 1u);

  // The pinned key counts towards kMaxOneTimeKeys, so it stays beside the newest kMaxOneTimeKeys -
  // 1 others, although it is older than all of them.
  a.generate_one_time_keys(3 * Account::kMaxOneTimeKeys);
  EXPECT_EQ(a.one_time_key_count(), Account::kMaxOneTimeKeys);
  EXPECT_TRUE(a.holds_one_time_key(kept));
  EXPECT_FALSE(a.holds_one_time_key(released));

  Account peer = Account::create();
  auto outbound = peer.create_outbound_session(a.identity_key(), kept);
  ASSERT_TRUE(outbound.has_value());
  const Bytes hello{'h', 'i'};
  auto message = outbound->encrypt(hello);
  ASSERT_TRUE(message.has_value());
  auto inbound = a.create_inbound_session(peer.identity_key(), *message);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->plaintext, hello);
  EXPECT_FALSE(a.holds_one_time_key(kept));
  EXPECT_EQ(a.pinned_key_count(), 0u);

  // However many keys are pinned, the account holds a bounded number, the newest.
  Account many = Account::create();
  // One holder may pin many keys. The bound reached here, kMaxHeldOneTimeKeys, covers pinned keys
  // as well: ids 0 to kMaxHeldOneTimeKeys + 9 are made, 0 to 9 are dropped, and 10 is the oldest
  // left.
  for (std::size_t i = 0; i < Account::kMaxHeldOneTimeKeys + 10; ++i) {
    many.generate_one_time_keys(1);
    // Marking at the end of each round empties the unpublished map, so begin() here is the key
    // just made.
    many.pin_one_time_key(many.unpublished_one_time_keys().begin()->second, invite);
    many.mark_keys_as_published();
  }
  EXPECT_EQ(many.one_time_key_count(), Account::kMaxHeldOneTimeKeys);
  EXPECT_EQ(many.pinned_key_count(), Account::kMaxHeldOneTimeKeys);
  EXPECT_EQ(many.state().one_time_keys.private_keys.begin()->first, 10u);
}

// Follows the ratchet through two changes of direction. A side goes inactive when it receives a
// new ratchet key, and takes a step with the next count when it answers: b sends at 1, then a at
// 2.
TEST(Ratchet, CountsAndSendingStatesFollowTheTurns) {
  Two t;
  auto count_of_sending = [](const Session& s) {
    return std::visit([](const auto& r) { return r.count; }, s.state().sending);
  };
  EXPECT_TRUE(std::holds_alternative<ActiveSendingRatchet>(t.a->state().sending));
  EXPECT_TRUE(std::holds_alternative<InactiveSendingRatchet>(t.b->state().sending));
  EXPECT_EQ(count_of_sending(*t.a), RatchetCount{0});
  EXPECT_EQ(t.b->state().receiving.back().count, RatchetCount{0});
  Two::send(*t.b, *t.a, "1");
  EXPECT_EQ(count_of_sending(*t.b), RatchetCount{1});
  EXPECT_EQ(t.a->state().receiving.back().count, RatchetCount{1});
  EXPECT_TRUE(std::holds_alternative<InactiveSendingRatchet>(t.a->state().sending));
  Two::send(*t.a, *t.b, "2");
  EXPECT_EQ(count_of_sending(*t.a), RatchetCount{2});
  const auto& active = std::get<ActiveSendingRatchet>(t.a->state().sending);
  EXPECT_EQ(active.parent_ratchet_key, t.a->state().receiving.back().ratchet_key);
}

TEST(Ratchet, KeepsAtMostFiveReceivingChains) {
  Two t;
  std::vector<OlmMessage> first_of_chain;
  // Each turn opens a new chain from b to a, because a's reply makes b step before it sends again.
  // b encrypts two messages on the chain: a reads the first at once, and the second, kept in
  // first_of_chain, only after the loop.
  for (int turn = 0; turn < 8; ++turn) {
    auto m = t.b->encrypt(bytes_of("chain " + std::to_string(turn)));
    first_of_chain.push_back(*t.b->encrypt(bytes_of("late " + std::to_string(turn))));
    ASSERT_TRUE(t.a->decrypt(*m).has_value());
    Two::send(*t.a, *t.b, "turn");
    EXPECT_LE(t.a->state().receiving.size(), kMaxReceivingChains);
  }
  EXPECT_EQ(t.a->state().receiving.size(), kMaxReceivingChains);
  // The last five chains still hold their skipped message; older chains are gone.
  for (int turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    auto got = t.a->decrypt(first_of_chain[static_cast<std::size_t>(turn)]);
    // With a bound of five, 8 - 5 = 3: the messages of turns 0 to 2 are refused and those of turns
    // 3 to 7 are read.
    EXPECT_EQ(got.has_value(), turn >= 8 - static_cast<int>(kMaxReceivingChains));
  }
  Two::send(*t.b, *t.a, "still fine");
}

TEST(Ratchet, KeepsTheNewestFortySkippedKeysPerChain) {
  Two t;
  Two::send(*t.b, *t.a, "answer");
  std::vector<OlmMessage> skipped;
  for (int i = 0; i < 45; ++i) skipped.push_back(*t.b->encrypt(bytes_of(std::to_string(i))));
  // The answer was message 0 and the loop made 1 to 45, so this is 46. Reading it makes a pass
  // over 45 keys, of which the newest 40 are kept: those for i = 0 to 4 are lost.
  Two::send(*t.b, *t.a, "after the gap");
  EXPECT_EQ(t.a->state().receiving.back().skipped.size(), kMaxSkippedMessageKeys);
  for (int i = 0; i < 45; ++i) {
    SCOPED_TRACE(i);
    auto got = t.a->decrypt(skipped[static_cast<std::size_t>(i)]);
    if (i < 5) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), OlmError::UnknownMessageIndex);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(text_of(*got), std::to_string(i));
    }
  }
  // A stored key is removed when its message is read, so reading the 40 that were left empties the
  // list.
  EXPECT_TRUE(t.a->state().receiving.back().skipped.empty());
}

TEST(Ratchet, GapOfSkippedMessagesIsBounded) {
  struct Case {
    std::uint64_t skipped;
    bool decrypts;
  };
  // The bound itself is still accepted. After the answer, message 0, a expects 1; with g messages
  // lost the next one is g + 1, a gap of g.
  const Case cases[] = {{kMaxMessageGap, true}, {kMaxMessageGap + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipped);
    Two t;
    Two::send(*t.b, *t.a, "answer");
    for (std::uint64_t i = 0; i < c.skipped; ++i) (void)t.b->encrypt(bytes_of("lost"));
    auto m = t.b->encrypt(bytes_of("far ahead"));
    auto got = t.a->decrypt(*m);
    EXPECT_EQ(got.has_value(), c.decrypts);
    if (!got) {
      EXPECT_EQ(got.error(), OlmError::MessageGapTooLarge);
      Two::send(*t.a, *t.b, "the session still works");
    }
  }
}

TEST(Ratchet, RefusalsLeaveTheSessionUsable) {
  Two t;
  // This leaves a as the side that received last, with no step pending, while b has sent since it
  // last received and may step. The table below needs a session in each of these positions.
  Two::send(*t.b, *t.a, "answer");
  const OlmMessage delivered = *t.b->encrypt(bytes_of("once"));
  ASSERT_TRUE(t.a->decrypt(delivered).has_value());

  Two other;
  // Has to be made before other.a receives anything, while its messages are still of the pre-key
  // type.
  const OlmMessage foreign_pre_key = *other.a->encrypt(bytes_of("not yours"));
  OlmMessage bad_mac = *t.b->encrypt(bytes_of("x"));
  bad_mac.body.back() ^= 1;
  OlmMessage unknown_ratchet = *other.b->encrypt(bytes_of("y"));
  // Further along the chain (the receiver would derive and keep skipped keys), MAC spoiled.
  (void)*t.b->encrypt(bytes_of("skipped"));
  OlmMessage bad_mac_ahead = *t.b->encrypt(bytes_of("ahead"));
  bad_mac_ahead.body.back() ^= 1;
  // A new ratchet key at a session that may step (it has sent since it last received): the step
  // is computed and then refused by the MAC.
  Two::send(*other.b, *other.a, "turn");
  const OlmMessage stepping = *other.a->encrypt(bytes_of("z"));

  struct Case {
    const char* name;
    Session* session;
    OlmMessage message;
    OlmError want;
  };
  // a has read messages 0 and 1 of b's chain. The first message with a spoiled MAC is 2 and the
  // one further along is 4, so a would have to skip 2 and 3 to reach it. The rows share two
  // sessions, which works because no refusal changes them.
  const Case cases[] = {
      {"replayed message", &*t.a, delivered, OlmError::UnknownMessageIndex},
      {"pre-key message of another session", &*t.b, foreign_pre_key, OlmError::SessionMismatch},
      {"bad MAC", &*t.a, bad_mac, OlmError::BadMessageMac},
      {"unknown ratchet key while no step is pending", &*t.a, unknown_ratchet,
       OlmError::UnknownRatchetKey},
      {"malformed", &*t.a, OlmMessage{MessageType::Normal, {3, 1, 2}}, OlmError::BadMessageFormat},
      {"bad MAC further along the chain", &*t.a, bad_mac_ahead, OlmError::BadMessageMac},
      {"unknown ratchet key while a step is pending", &*t.b, stepping, OlmError::BadMessageMac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionState before = c.session->state();
    auto got = c.session->decrypt(c.message);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(c.session->state(), before);
    SpentKey spent;
    EXPECT_FALSE(c.session->decrypt(c.message, spent).has_value());
    EXPECT_EQ(c.session->state(), before);
    EXPECT_EQ(spent, SpentKey{});
  }
  EXPECT_FALSE(t.b->matches_inbound_session(foreign_pre_key));
  Two::send(*t.a, *t.b, "fine");
  Two::send(*t.b, *t.a, "fine");
}

// The key a decrypted message spent tells a second, different message under it (only its
// holder can make one) from the same message served again and from a forgery.
TEST(Ratchet, SpentKeysTellASecondMessageUnderOneKey) {
  Two t;
  // With b already on its own sending chain, the copy below encrypts on that same chain. Had b
  // still to step, each copy would make a ratchet key of its own and the two messages would not
  // share a key.
  Two::send(*t.b, *t.a, "answer");
  const Session old_copy = *t.b;
  const OlmMessage first = *t.b->encrypt(bytes_of("first"));
  SpentKey spent;
  ASSERT_TRUE(t.a->decrypt(first, spent).has_value());
  const std::vector<SpentKey> keys = {spent};

  Session restored = old_copy;
  const OlmMessage again = *restored.encrypt(bytes_of("the same key, another text"));
  OlmMessage forged = again;
  forged.body.back() ^= 1;
  // This message has a valid MAC under the spent key and differs from the one already read. The
  // next three calls each lack one condition: the same message again, a broken MAC, no keys to
  // compare with.
  EXPECT_TRUE(t.a->reuses_spent_key(again, keys));
  EXPECT_FALSE(t.a->reuses_spent_key(first, keys));
  EXPECT_FALSE(t.a->reuses_spent_key(forged, keys));
  EXPECT_FALSE(t.a->reuses_spent_key(again, {}));
  const OlmMessage next = *t.b->encrypt(bytes_of("next"));
  EXPECT_FALSE(t.a->reuses_spent_key(next, keys));
  EXPECT_TRUE(t.a->decrypt(next).has_value());
}

TEST(NonContributory, SessionCreationRefusesSmallOrderKeys) {
  Account alice = Account::create();
  Account bob = Account::create();
  bob.generate_one_time_keys(1);
  const Key32 otk = bob.unpublished_one_time_keys().begin()->second;
  for (const auto& [identity, one_time] :
       {std::pair{small_order_point(), otk}, std::pair{bob.identity_key(), small_order_point()}}) {
    auto s = alice.create_outbound_session(identity, one_time);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), OlmError::NonContributoryKey);
  }
  // A pre-key message whose base key is of small order opens nothing; the key is kept.
  auto a = alice.create_outbound_session(bob.identity_key(), otk);
  const OlmMessage good = *a->encrypt(bytes_of("x"));
  // The message is taken apart and rebuilt with only the base key changed. The error expected is
  // that of the key exchange, so that check comes before the MAC of the inner message.
  auto parts = decode_pre_key_message(good.body);
  ASSERT_TRUE(parts.has_value());
  const OlmMessage forged{MessageType::PreKey,
                          encode_pre_key_message(parts->one_time_key, small_order_point(),
                                                 parts->identity_key, parts->message)};
  auto in = bob.create_inbound_session(alice.identity_key(), forged);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error(), OlmError::NonContributoryKey);
  EXPECT_EQ(bob.one_time_key_count(), 1u);
}

// A peer that puts a small-order point where its ratchet key belongs (the MAC does not cover
// the key's validity) makes our next ratchet step fail, not succeed with a known secret.
TEST(NonContributory, RatchetStepsRefuseSmallOrderRatchetKeys) {
  {
    SCOPED_TRACE("their first ratchet key, met when we encrypt");
    Account alice = Account::create();
    Account bob = Account::create();
    bob.generate_one_time_keys(1);
    auto a = alice.create_outbound_session(bob.identity_key(),
                                           bob.unpublished_one_time_keys().begin()->second);
    SessionState st = a->state();
    // Only the public half is replaced. The sender still encrypts on its own chain, so the MAC is
    // valid and the receiver takes the message.
    std::get<ActiveSendingRatchet>(st.sending).ratchet_public = small_order_point();
    Session sender = Session::from_state(st);
    auto in = bob.create_inbound_session(alice.identity_key(), *sender.encrypt(bytes_of("x")));
    // Opening the session does not use the ratchet key; the reply below is the first step that
    // needs it.
    ASSERT_TRUE(in.has_value());
    const SessionState before = in->session.state();
    auto reply = in->session.encrypt(bytes_of("reply"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), OlmError::NonContributoryKey);
    EXPECT_EQ(in->session.state(), before);
    EXPECT_TRUE(in->session.decrypt(*sender.encrypt(bytes_of("more"))).has_value());
  }
  {
    SCOPED_TRACE("their next ratchet key, met when we decrypt");
    Two t;
    // After these two sends a has sent since it last received, so a new ratchet key from b makes
    // it take a step.
    Two::send(*t.b, *t.a, "answer");
    Two::send(*t.a, *t.b, "turn");
    (void)t.b->encrypt(bytes_of("step"));  // b now holds a new ratchet key
    SessionState st = t.b->state();
    std::get<ActiveSendingRatchet>(st.sending).ratchet_public = small_order_point();
    Session evil = Session::from_state(st);
    const SessionState before = t.a->state();
    auto got = t.a->decrypt(*evil.encrypt(bytes_of("x")));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), OlmError::NonContributoryKey);
    EXPECT_EQ(t.a->state(), before);
  }
}

TEST(Session, IdentityAndTypes) {
  Two t;
  EXPECT_EQ(t.a->session_keys(), t.b->session_keys());
  EXPECT_EQ(t.a->session_id(), t.b->session_id());
  EXPECT_EQ(t.a->session_keys().identity_key, t.alice.identity_key());
  EXPECT_TRUE(keys_equal(t.a->session_keys().identity_key, t.alice.identity_key()));
  EXPECT_FALSE(keys_equal(t.alice.identity_key(), t.bob.identity_key()));
  // The opener sends pre-key messages until it has received one; the answering side sends normal
  // ones from the start.
  EXPECT_EQ(t.a->next_message_type(), MessageType::PreKey);
  EXPECT_EQ(t.b->next_message_type(), MessageType::Normal);
  EXPECT_FALSE(t.a->has_received_message());
  Two::send(*t.b, *t.a, "answer");
  EXPECT_EQ(t.a->next_message_type(), MessageType::Normal);
}

}  // namespace
}  // namespace zelk::olm
