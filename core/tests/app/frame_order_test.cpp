// The order in which a poll tries a conversation's frames, end to end against a real zelk-relay
// on loopback: genuine records posted again under another counter by a holder of the relay token
// while the receiver was away, and Olm-shaped records (a well-formed message on a random ratchet
// key, with a random MAC) at the counters genuine messages are about to take, on several
// conversations at once. Waiting for push delivery is a bounded loop; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core_error.h"
#include "app/inbound/poll_batch.h"
#include "app/inbound/polling.h"
#include "app/messaging/send_message.h"
#include "base/random.h"
#include "olm/message.h"
#include "session/conversation.h"
#include "session/olm_wire.h"
#include "support/app_party.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/token_holder.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace zelk::app {
namespace {

using session::StateKind;
using test::all_delivered;
using test::Party;
using test::texts_of;
using test::thread_of;

class FrameOrder : public test::TokenHolderTest {};

std::string numbered(std::size_t i) {
  return (i < 10 ? "m0" : "m") + std::to_string(i);
}

// A normal Olm message that decodes like any other: a random ratchet key, the chain index given,
// a random ciphertext of two blocks and a random MAC. Only the MAC check can refuse it.
Bytes olm_shaped_junk(std::uint64_t chain_index) {
  Key32 ratchet_key;
  ratchet_key.bytes = random_bytes32();
  const auto block = random_bytes32();
  Bytes body = olm::encode_normal_message_body(ratchet_key, chain_index, block);
  const auto mac = random_bytes32();
  body.insert(body.end(), mac.begin(), mac.begin() + olm::kMacLength);
  return session::olm_message_bytes({olm::MessageType::Normal, std::move(body)});
}

// Alice's post of one message fails (a hole in her counters), then she sends while Bob is away,
// and a holder of the relay token posts a copy of her last record relabelled with the hole's
// counter. Bob shows every message once, in the order sent, with nothing skipped: the copy is
// tried where its chain position puts it, not at the counter it was given. Alice sees delivered
// only once Bob showed them, and both conversations stay established.
TEST_F(FrameOrder, ARecordRelabelledWithAHolesCounterHidesNothing) {
  for (const std::size_t count : {std::size_t{45}, std::size_t{10}}) {
    SCOPED_TRACE(std::to_string(count) + " texts");
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Id16 id = test::connect(alice, "Bob", bob, "Alice");
    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "before"));
    test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });
    test::poll_until(alice, [&] { return all_delivered(alice, id); });

    const std::uint64_t hole = test::conversation_of(alice, id).n_send;
    // A frame sealed and never posted: its counter and key are spent, and nothing reaches the
    // relay. (A send whose post fails is posted again later, so it leaves no hole.)
    ASSERT_TRUE(
        session::send_app_frame(test::edit_conversation(alice, id), test::bytes_of("lost")));
    std::vector<std::string> want = {"before"};
    for (std::size_t i = 1; i <= count; ++i) {
      ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), numbered(i)));
      want.push_back(numbered(i));
    }
    test::wait_queued(bob, count);
    transport::Envelope relabelled = last_record(bob, alice);
    ASSERT_GT(relabelled.n, hole);
    relabelled.n = hole;
    forge(bob, relabelled);
    test::wait_queued(bob, count + 1);

    test::poll_until(bob, [&] { return bob.queued().empty(); });
    EXPECT_EQ(texts_of(bob, id), want);
    EXPECT_EQ(test::conversation_of(bob, id).n_recv, hole + count + 1);
    test::poll_until(alice, [&] { return all_delivered(alice, id); });
    for (Party* p : {&alice, &bob}) {
      EXPECT_EQ(test::conversation_of(*p, id).fsm.state.kind, StateKind::Established);
    }
    ASSERT_TRUE(send_message(bob.app(), id_to_hex(id), "reply"));
    test::poll_until(alice, [&] { return texts_of(alice, id).back() == "reply"; });
  }
}

// Olm-shaped records on three conversations: first records far ahead (on new ratchet keys and
// on the chain the receiver knows), which cost the most to try, then at the next counter, more
// per poll than the old bound of failed tries per conversation, before each genuine text. The
// poll's work stays within its budget across the conversations, what the budget did not pay
// for is tried by later polls, and every genuine text shows within two polls. (A scaled-down
// flood: 40 far records per conversation, then 150 at the next counter per conversation and
// round, three rounds.)
// Bob is away while Alice writes more than the message keys one walk keeps, then reads a line of
// his and answers on a new chain. Bob takes all of it in one poll: every frame of the old chain,
// the far ones included, comes before the new chain's, which would otherwise move his receive
// counter past them so that they never show.
TEST_F(FrameOrder, FramesFarAheadOnAnOldChainComeBeforeANewChain) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  // Bob reads Alice's first line, so that his answer carries a ratchet key Alice has not seen.
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "first"));
  test::poll_until(bob, [&] { return !texts_of(bob, id).empty(); });
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(id), "from bob"));
  std::vector<std::string> want{"first", "from bob"};
  for (int i = 1; i <= 60; ++i) {
    want.push_back("old chain " + std::to_string(i));
    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), want.back()));
  }
  test::poll_until(alice, [&] {
    const auto texts = texts_of(alice, id);
    return std::find(texts.begin(), texts.end(), "from bob") != texts.end();
  });
  want.push_back("new chain");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), want.back()));
  test::poll_until(bob, [&] {
    const auto texts = texts_of(bob, id);
    return std::find(texts.begin(), texts.end(), "new chain") != texts.end();
  });
  EXPECT_EQ(texts_of(bob, id), want);
}

TEST_F(FrameOrder, OlmShapedRecordsAtTheNextCounterStarveNoConversation) {
  constexpr std::size_t kNearJunk = 150;
  constexpr std::size_t kFarJunk = 40;
  constexpr int kRounds = 3;
  Party& bob = party("bob");
  std::vector<Party*> peers = {&party("alice"), &party("carol"), &party("dave")};
  std::vector<Id16> ids;
  for (Party* peer : peers) {
    ids.push_back(test::connect(*peer, "Bob", bob, peer->name()));
    ASSERT_TRUE(send_message(peer->app(), id_to_hex(ids.back()), "hello"));
  }
  test::poll_until(bob, [&] {
    for (const Id16& id : ids) {
      if (thread_of(bob, id).messages.size() != 1) return false;
    }
    return true;
  });

  // First records far ahead, on new ratchet keys and on the chain Bob knows, more than one
  // poll's budget pays for: the poll stops within it, the rest waits for later polls.
  std::size_t far = 0;
  for (std::size_t p = 0; p < peers.size(); ++p) {
    transport::Envelope junk = last_record(bob, *peers[p]);
    junk.n = test::conversation_of(*peers[p], ids[p]).n_send;
    const auto& known = test::conversation_of(bob, ids[p]).session.state().receiving.back();
    for (std::size_t i = 0; i < kFarJunk; ++i, ++far) {
      junk.ciphertext = olm_shaped_junk(2000);
      if (i % 2 == 1) {
        auto message = session::parse_olm_message(junk.ciphertext);
        ASSERT_TRUE(message);
        auto view = olm::decode_normal_message(message->body);
        ASSERT_TRUE(view);
        Bytes body = olm::encode_normal_message_body(known.ratchet_key, known.chain.index + 2000,
                                                     view->ciphertext);
        body.insert(body.end(), view->mac.begin(), view->mac.end());
        junk.ciphertext = session::olm_message_bytes({olm::MessageType::Normal, std::move(body)});
      }
      forge(bob, junk);
    }
  }
  test::wait_queued(bob, far);
  ASSERT_TRUE(poll(bob.app()));
  EXPECT_GT(bob->last_poll_decryption_work, kPollDecryptionBudget / 2);
  EXPECT_LE(bob->last_poll_decryption_work, kPollDecryptionBudget + 3 * kMaxTryCost);
  EXPECT_FALSE(bob.queued().empty());

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each peer takes Bob's acknowledgement in: its next text is on a new ratchet key, as the
    // junk is.
    for (std::size_t p = 0; p < peers.size(); ++p) {
      test::poll_until(*peers[p], [&] { return all_delivered(*peers[p], ids[p]); });
    }
    std::size_t posted = 0;
    for (std::size_t p = 0; p < peers.size(); ++p) {
      transport::Envelope junk = last_record(bob, *peers[p]);
      junk.n = test::conversation_of(*peers[p], ids[p]).n_send;
      for (std::size_t i = 0; i < kNearJunk; ++i, ++posted) {
        junk.ciphertext = olm_shaped_junk(0);
        forge(bob, junk);
      }
    }
    const std::string text = "genuine " + std::to_string(round);
    for (std::size_t p = 0; p < peers.size(); ++p) {
      ASSERT_TRUE(send_message(peers[p]->app(), id_to_hex(ids[p]), text));
    }
    test::wait_queued(bob, posted + peers.size());

    for (int polls = 0; polls < 2; ++polls) {
      ASSERT_TRUE(poll(bob.app()));
      EXPECT_LE(bob->last_poll_decryption_work, kPollDecryptionBudget + 3 * kMaxTryCost);
    }
    for (const Id16& id : ids) {
      EXPECT_EQ(texts_of(bob, id).back(), text);
      EXPECT_EQ(test::conversation_of(bob, id).fsm.state.kind, StateKind::Established);
    }
  }
  // The far records were more than one poll's budget: later polls took the rest up.
  test::poll_until(bob, [&] { return bob.queued().empty(); });
  for (std::size_t p = 0; p < peers.size(); ++p) {
    EXPECT_EQ(thread_of(bob, ids[p]).messages.size(), std::size_t{1 + kRounds});
    test::poll_until(*peers[p], [&] { return all_delivered(*peers[p], ids[p]); });
  }
}

}  // namespace
}  // namespace zelk::app
