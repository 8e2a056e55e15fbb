// A libolm peer that puts back an old copy of its session: it encrypts again from where the
// copy stopped, with the frame counters the copy holds. Our conversation is fed each of its
// frames as a poll feeds them (look_at_frame's counter, then the stale path or receive_frame),
// and must end waiting for a re-key wherever the proof of a reused message key reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/random.h"
#include "olm/olm_peer.h"
#include "session/conversation.h"
#include "session/invite_mac.h"

namespace zelk::session {
namespace {

using olm::testing::PeerAccount;
using olm::testing::PeerSession;

constexpr std::string_view kPickleKey = "the peer's own pickle key";

std::string framed(std::string_view text) {
  return std::string(1, static_cast<char>(kPayloadTag)) + std::string(text);
}

// What a poll does with one frame of the peer.
enum class Outcome { Shown, Dropped, NotDecrypted, Proven };

Outcome receive_as_a_poll(Conversation& c, const EncryptedFrame& frame) {
  const EncryptedFrame judged{frame.message, look_at_frame(c, frame).counter};
  if (judged.n < c.n_recv) {
    if (!proves_key_reuse(c, judged)) return Outcome::Dropped;
    EXPECT_FALSE(receive_stale_frame(c, judged));
    return Outcome::Proven;
  }
  if (receive_frame(c, judged)) return Outcome::Shown;
  return c.fsm.state.kind == StateKind::RekeyRequired ? Outcome::Proven : Outcome::NotDecrypted;
}

bool waits_for_rekey_on_reuse(const Conversation& c) {
  return c.fsm.state.kind == StateKind::RekeyRequired &&
         c.fsm.state.violation == Violation::DuplicateWithDifferentCiphertext;
}

// Our account and conversation with a libolm peer that made first contact; after it, one turn
// of the ratchet (our reply, which the peer reads), so the peer sends normal messages.
struct Pair {
  olm::Account ours = new_account();
  PeerAccount peer;
  std::unique_ptr<PeerSession> theirs;
  Conversation conversation = first_contact();
  std::uint64_t n_peer = 1;  // the counter the peer's next frame carries

  Pair() { reply("welcome"); }

  Conversation first_contact() {
    const PrekeyBundle bundle = generate_one_time_key(ours);
    theirs = peer.outbound(bundle.identity_key, bundle.one_time_key);
    auto accepted = accept_inbound_session(ours, random_id16(), peer.curve25519(),
                                           theirs->encrypt(framed("hello")));
    if (!accepted) throw std::runtime_error("the peer's first contact was refused");
    return std::move(accepted->conversation);
  }

  EncryptedFrame peer_frame(std::string_view text) {
    return EncryptedFrame{theirs->encrypt(framed(text)), n_peer++};
  }
  // The peer sends `count` frames, each of which shows.
  void peer_sends(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(receive_as_a_poll(conversation, peer_frame("m" + std::to_string(n_peer))),
                Outcome::Shown);
    }
  }
  // We send, and the peer reads it: its next frame starts a new chain.
  void reply(std::string_view text) {
    const std::string payload(text);
    auto frame = send_app_frame(conversation, Bytes(payload.begin(), payload.end()));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(theirs->decrypt(frame->message)) << theirs->last_error;
  }
  struct Copy {
    std::string pickle;
    std::uint64_t n_peer = 0;
  };
  Copy copy() { return Copy{theirs->pickle(kPickleKey), n_peer}; }
  void restore(const Copy& copy) {
    theirs = PeerSession::from_pickle(kPickleKey, copy.pickle);
    n_peer = copy.n_peer;
  }
};

// A copy taken after the peer's last ratchet step. The peer's frames sent after the copy spent
// keys that the restored peer uses again; the conversation keeps the keys of the latest
// kMaxSpentKeys frames, so the proof comes with the restored peer's first frame whose key is
// still kept: at once while at most that many frames followed the copy, and after the restored
// peer has sent the surplus otherwise. Until then its frames lie below the receive counter
// (their chain index fixes it) and are dropped, never shown.
TEST(RestoredLibolmPeer, ACopyAfterTheLastRatchetStepIsProvenByAKeptKey) {
  for (const std::size_t after :
       {std::size_t{1}, std::size_t{5}, kMaxSpentKeys, kMaxSpentKeys + 6}) {
    SCOPED_TRACE(after);
    Pair pair;
    pair.peer_sends(3);
    const Pair::Copy copy = pair.copy();
    pair.peer_sends(after);
    pair.restore(copy);

    const std::size_t first_proof = after > kMaxSpentKeys ? after - kMaxSpentKeys : 0;
    for (std::size_t i = 0; i < first_proof; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(receive_as_a_poll(pair.conversation, pair.peer_frame("again")), Outcome::Dropped);
      EXPECT_EQ(pair.conversation.fsm.state.kind, StateKind::Established);
    }
    const EncryptedFrame reused = pair.peer_frame("again, proven");
    EXPECT_LT(look_at_frame(pair.conversation, reused).counter, pair.conversation.n_recv);
    // Judged on its envelope's rewound counter, receive_frame finds the same proof.
    Conversation by_receive = pair.conversation;
    EXPECT_FALSE(receive_frame(by_receive, reused));
    EXPECT_TRUE(waits_for_rekey_on_reuse(by_receive));

    const std::uint64_t n_recv = pair.conversation.n_recv;
    EXPECT_EQ(receive_as_a_poll(pair.conversation, reused), Outcome::Proven);
    EXPECT_TRUE(waits_for_rekey_on_reuse(pair.conversation));
    EXPECT_EQ(pair.conversation.n_recv, n_recv);
  }
}

// A copy taken before a ratchet step: the peer puts back a session that never read our reply,
// so it sends on its old chain again.
// - Had it sent frames on that chain after the copy, it reuses their keys: proven at once.
// - Had it not, every key it uses is one it never used before, and no key is reused: nothing
//   proves anything. Its frames carry rewound counters below ours and are dropped in silence
//   (not shown, the conversation stays Established) until its counter climbs back to ours; from
//   there on they decrypt on the old chain, which our session still keeps, and show. Our frames,
//   sent on the chain that answers the ratchet key it forgot, no longer decrypt at the restored
//   peer. This side cannot see the restore; only the restored side can tell.
TEST(RestoredLibolmPeer, ACopyBeforeARatchetStep) {
  {
    SCOPED_TRACE("frames on the old chain after the copy");
    Pair pair;
    pair.peer_sends(2);
    const Pair::Copy copy = pair.copy();
    pair.peer_sends(2);
    pair.reply("a ratchet step");
    pair.peer_sends(2);
    pair.restore(copy);
    EXPECT_EQ(receive_as_a_poll(pair.conversation, pair.peer_frame("again")), Outcome::Proven);
    EXPECT_TRUE(waits_for_rekey_on_reuse(pair.conversation));
  }
  {
    SCOPED_TRACE("no frame on the old chain after the copy");
    constexpr std::size_t kOnNewChain = 3;
    Pair pair;
    pair.peer_sends(2);
    const Pair::Copy copy = pair.copy();
    pair.reply("a ratchet step");
    pair.peer_sends(kOnNewChain);
    pair.restore(copy);
    for (std::size_t i = 0; i < kOnNewChain; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(receive_as_a_poll(pair.conversation, pair.peer_frame("lost")), Outcome::Dropped);
    }
    EXPECT_EQ(receive_as_a_poll(pair.conversation, pair.peer_frame("shown")), Outcome::Shown);
    EXPECT_EQ(pair.conversation.fsm.state.kind, StateKind::Established);
    const std::string text = "unreadable there";
    auto ours = send_app_frame(pair.conversation, Bytes(text.begin(), text.end()));
    ASSERT_TRUE(ours);
    EXPECT_FALSE(pair.theirs->decrypt(ours->message));
  }
}

}  // namespace
}  // namespace zelk::session
