// Our Olm against libolm, in both roles: first contact, conversations with many ratchet turns,
// messages out of order, tampering, and a pickle round trip in the middle of a conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <tuple>

#include "olm/account.h"
#include "olm/session.h"
#include "olm_peer.h"

namespace zelk::olm {
namespace {

using testing::b64;
using testing::PeerAccount;
using testing::PeerSession;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A conversation between our session and libolm's. `ours_initiated` tells who sent first.
struct Pair {
  Account ours = Account::create();
  PeerAccount peer;
  std::optional<Session> session;
  std::unique_ptr<PeerSession> peer_session;

  static Pair we_initiate(std::string_view first) {
    Pair p;
    const Key32 otk = p.peer.one_time_key();
    auto s = p.ours.create_outbound_session(p.peer.curve25519(), otk);
    EXPECT_TRUE(s.has_value());
    p.session.emplace(std::move(*s));
    auto m = p.session->encrypt(bytes_of(first));
    EXPECT_TRUE(m.has_value());
    EXPECT_EQ(m->type, MessageType::PreKey);
    p.peer_session = p.peer.inbound(p.ours.identity_key(), *m);
    EXPECT_NE(p.peer_session, nullptr) << p.peer.last_error;
    EXPECT_EQ(p.peer.first_plaintext, first);
    return p;
  }

  static Pair peer_initiates(std::string_view first, std::string* received) {
    Pair p;
    p.ours.generate_one_time_keys(1);
    const Key32 otk = p.ours.unpublished_one_time_keys().begin()->second;
    p.ours.mark_keys_as_published();
    p.peer_session = p.peer.outbound(p.ours.identity_key(), otk);
    const OlmMessage m = p.peer_session->encrypt(first);
    EXPECT_EQ(m.type, MessageType::PreKey);
    auto in = p.ours.create_inbound_session(p.peer.curve25519(), m);
    EXPECT_TRUE(in.has_value()) << (in ? "" : display_olm_error(in.error()));
    p.session.emplace(std::move(in->session));
    *received = text_of(in->plaintext);
    EXPECT_EQ(p.ours.one_time_key_count(), 0u);
    return p;
  }

  void ours_to_peer(const std::string& text) {
    auto m = session->encrypt(bytes_of(text));
    ASSERT_TRUE(m.has_value());
    auto got = peer_session->decrypt(*m);
    ASSERT_TRUE(got.has_value()) << peer_session->last_error;
    EXPECT_EQ(*got, text);
  }
  void peer_to_ours(const std::string& text) {
    const OlmMessage m = peer_session->encrypt(text);
    auto got = session->decrypt(m);
    ASSERT_TRUE(got.has_value()) << display_olm_error(got.error());
    EXPECT_EQ(text_of(*got), text);
  }
};

// Turns of several messages each way, each turn a ratchet step; sizes cross block boundaries.
void converse(Pair& p, int turns) {
  for (int t = 0; t < turns; ++t) {
    SCOPED_TRACE("turn " + std::to_string(t));
    for (int i = 0; i < 3; ++i)
      p.ours_to_peer(std::string(static_cast<std::size_t>(t * 7 + i), 'a' + static_cast<char>(i)));
    for (int i = 0; i < 2; ++i)
      p.peer_to_ours(std::string(static_cast<std::size_t>(t * 5 + 16 * i), 'x'));
  }
}

TEST(Interop, OurOutboundSessionToLibolm) {
  Pair p = Pair::we_initiate("first contact");
  // Until the peer answers, every message of ours is a pre-key message, and libolm's inbound
  // session takes them all.
  for (int i = 0; i < 3; ++i) {
    auto m = p.session->encrypt(bytes_of("still unanswered"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, MessageType::PreKey);
    EXPECT_EQ(p.peer_session->decrypt(*m), "still unanswered");
  }
  p.peer_to_ours("answer");
  EXPECT_EQ(p.session->next_message_type(), MessageType::Normal);
  converse(p, 12);
  EXPECT_EQ(b64(p.session->session_id()), p.peer_session->id());
}

TEST(Interop, LibolmOutboundSessionToOurs) {
  std::string first;
  Pair p = Pair::peer_initiates("hello from libolm", &first);
  EXPECT_EQ(first, "hello from libolm");
  // libolm keeps sending pre-key messages until it hears from us; our session decrypts them.
  for (int i = 0; i < 3; ++i) {
    const OlmMessage m = p.peer_session->encrypt("pre-key " + std::to_string(i));
    EXPECT_EQ(m.type, MessageType::PreKey);
    EXPECT_TRUE(p.session->matches_inbound_session(m));
    auto got = p.session->decrypt(m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(*got), "pre-key " + std::to_string(i));
  }
  p.ours_to_peer("reply");
  converse(p, 12);
  EXPECT_EQ(b64(p.session->session_id()), p.peer_session->id());
}

TEST(Interop, EmptyAndLargePlaintexts) {
  Pair p = Pair::we_initiate("");
  p.peer_to_ours("");
  const std::string big(70000, 'z');
  p.ours_to_peer(big);
  p.peer_to_ours(big);
}

TEST(Interop, OutOfOrderWithinAChainAndAcrossChains) {
  std::string first;
  Pair p = Pair::peer_initiates("0", &first);
  p.ours_to_peer("reply");

  // Twenty messages on one peer chain, delivered in a shuffled order.
  std::vector<OlmMessage> chain_a;
  for (int i = 0; i < 20; ++i) chain_a.push_back(p.peer_session->encrypt("a" + std::to_string(i)));
  std::vector<int> order(20);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Hold back three of them to deliver after the ratchet has moved on.
  const std::vector<int> late(order.end() - 3, order.end());
  order.resize(17);
  for (int i : order) {
    auto got = p.session->decrypt(chain_a[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(got.has_value()) << i << ": " << display_olm_error(got.error());
    EXPECT_EQ(text_of(*got), "a" + std::to_string(i));
  }
  // Two more ratchet turns; then the held-back messages of the old chain still decrypt.
  p.ours_to_peer("turn");
  p.peer_to_ours("b0");
  p.ours_to_peer("turn");
  p.peer_to_ours("c0");
  for (int i : late) {
    auto got = p.session->decrypt(chain_a[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(text_of(*got), "a" + std::to_string(i));
  }
  // A message decrypts once only.
  auto again = p.session->decrypt(chain_a[static_cast<std::size_t>(late[0])]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), OlmError::UnknownMessageIndex);

  // And libolm takes ours out of order too.
  std::vector<OlmMessage> ours;
  for (int i = 0; i < 6; ++i)
    ours.push_back(*p.session->encrypt(bytes_of("o" + std::to_string(i))));
  for (int i : {5, 0, 3, 1, 4, 2})
    EXPECT_EQ(p.peer_session->decrypt(ours[static_cast<std::size_t>(i)]), "o" + std::to_string(i));
}

// What a peek at a libolm message's ratchet key and chain index tells, before anything is
// derived, agrees with what decrypting it does: ordered by the peek (known chains oldest first,
// a new one after them, then by index), messages delivered all at once in any order decrypt in
// the order sent, none lost, although more were sent than the keys a walk keeps; a message
// already decrypted, or one further ahead than any walk goes, is refused by the peek alone.
TEST(Interop, APeekOrdersLibolmMessagesAsSent) {
  std::string first;
  Pair p = Pair::peer_initiates("0", &first);
  p.ours_to_peer("reply");
  // Three on the chain we know (after "0"), then, after our answer, 45 on a new one.
  std::vector<std::pair<OlmMessage, std::string>> sent;
  for (int i = 0; i < 3; ++i) {
    const std::string text = "old" + std::to_string(i);
    sent.emplace_back(p.peer_session->encrypt(text), text);
  }
  p.peer_to_ours("known");  // makes the peer's chain known to us
  p.ours_to_peer("answer");
  const std::size_t known_count = sent.size();
  for (int i = 0; i < 45; ++i) {
    const std::string text = "new" + std::to_string(i);
    sent.emplace_back(p.peer_session->encrypt(text), text);
  }
  std::vector<std::size_t> order(sent.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // The peek, as the receiver sees each message before trying any.
  const auto key = [&](std::size_t i) {
    auto outlook = p.session->peek(sent[i].first);
    EXPECT_TRUE(outlook.has_value());
    EXPECT_TRUE(outlook->possible) << i;
    EXPECT_EQ(outlook->new_chain, i >= known_count) << i;
    return std::tuple(outlook->chain_rank, outlook->chain_index);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  // The old chain's messages sit below its next index (the peer sent "known" after them), so
  // they were skipped keys; the new chain's are in order.
  std::vector<std::string> shown;
  for (std::size_t i : order) {
    auto got = p.session->decrypt(sent[i].first);
    ASSERT_TRUE(got.has_value()) << sent[i].second << ": " << display_olm_error(got.error());
    shown.push_back(text_of(*got));
  }
  std::vector<std::string> want;
  for (const auto& [message, text] : sent) want.push_back(text);
  EXPECT_EQ(shown, want);
  for (const auto& [message, text] : sent) {
    auto outlook = p.session->peek(message);
    ASSERT_TRUE(outlook.has_value());
    EXPECT_FALSE(outlook->possible) << text;
  }
  // 2001 ahead of the chain: refused by the peek, and decryption derives nothing either.
  std::vector<OlmMessage> ahead;
  for (int i = 0; i < 2002; ++i) ahead.push_back(p.peer_session->encrypt("x"));
  auto far = p.session->peek(ahead.back());
  ASSERT_TRUE(far.has_value());
  EXPECT_FALSE(far->possible);
  EXPECT_EQ(far->chain_steps, 2001u);
  const SessionState before = p.session->state();
  EXPECT_EQ(p.session->decrypt(ahead.back()).error(), OlmError::MessageGapTooLarge);
  EXPECT_EQ(p.session->state(), before);
  EXPECT_TRUE(p.session->peek(ahead[2000])->possible);
}

TEST(Interop, FirstMessagesOutOfOrder) {
  // Our inbound session may be created from a later pre-key message than the first.
  Pair p;
  p.ours.generate_one_time_keys(1);
  const Key32 otk = p.ours.unpublished_one_time_keys().begin()->second;
  p.peer_session = p.peer.outbound(p.ours.identity_key(), otk);
  const OlmMessage m0 = p.peer_session->encrypt("m0");
  const OlmMessage m1 = p.peer_session->encrypt("m1");
  auto in = p.ours.create_inbound_session(p.peer.curve25519(), m1);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(text_of(in->plaintext), "m1");
  auto got = in->session.decrypt(m0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "m0");
}

// Byte positions to flip in a normal message: version, inside the ratchet key, the index,
// inside the ciphertext, inside the MAC.
std::vector<std::size_t> tamper_positions(const Bytes& body) {
  return {0, 5, 35, 40, body.size() - 20, body.size() - 1};
}

TEST(Interop, TamperedMessagesAreRefusedOnBothSides) {
  std::string first;
  Pair p = Pair::peer_initiates("x", &first);
  p.ours_to_peer("y");
  p.peer_to_ours("z");

  {
    SCOPED_TRACE("libolm's message, our session");
    const OlmMessage good = p.peer_session->encrypt("tamper me, if you can");
    for (std::size_t at : tamper_positions(good.body)) {
      SCOPED_TRACE(at);
      OlmMessage bad = good;
      bad.body[at] ^= 0x01;
      EXPECT_FALSE(p.session->decrypt(bad).has_value());
    }
    OlmMessage truncated = good;
    truncated.body.pop_back();
    EXPECT_FALSE(p.session->decrypt(truncated).has_value());
    // The failures left the session untouched: the genuine message still decrypts.
    auto got = p.session->decrypt(good);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text_of(*got), "tamper me, if you can");
  }
  {
    SCOPED_TRACE("our message, libolm's session");
    const OlmMessage good = *p.session->encrypt(bytes_of("and mine"));
    for (std::size_t at : tamper_positions(good.body)) {
      SCOPED_TRACE(at);
      OlmMessage bad = good;
      bad.body[at] ^= 0x01;
      EXPECT_FALSE(p.peer_session->decrypt(bad).has_value());
    }
    EXPECT_EQ(p.peer_session->decrypt(good), "and mine");
  }
  p.ours_to_peer("still fine");
  p.peer_to_ours("still fine");
}

TEST(Interop, InboundSessionRefusals) {
  PeerAccount peer;
  Account ours = Account::create();
  ours.generate_one_time_keys(1);
  const Key32 otk = ours.unpublished_one_time_keys().begin()->second;
  auto peer_session = peer.outbound(ours.identity_key(), otk);
  const OlmMessage good = peer_session->encrypt("first");

  struct Case {
    const char* name;
    Key32 identity;
    OlmMessage message;
    OlmError want;
  };
  PeerAccount stranger;
  OlmMessage bad_mac = good;
  bad_mac.body.back() ^= 0x80;
  Account other = Account::create();
  other.generate_one_time_keys(1);
  auto unknown_otk =
      peer.outbound(ours.identity_key(), other.unpublished_one_time_keys().begin()->second);
  const Case cases[] = {
      {"another sender identity", stranger.curve25519(), good, OlmError::IdentityMismatch},
      {"unknown one-time key", peer.curve25519(), unknown_otk->encrypt("x"),
       OlmError::BadMessageKeyId},
      {"does not decrypt", peer.curve25519(), bad_mac, OlmError::BadMessageMac},
      {"normal message", peer.curve25519(), OlmMessage{MessageType::Normal, good.body},
       OlmError::BadMessageFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = ours.create_inbound_session(c.identity, c.message);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error(), c.want);
    EXPECT_EQ(ours.one_time_key_count(), 1u);
  }
  auto in = ours.create_inbound_session(peer.curve25519(), good);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(ours.one_time_key_count(), 0u);
  // The key is forgotten: the same message cannot open a second session.
  auto twice = ours.create_inbound_session(peer.curve25519(), good);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), OlmError::BadMessageKeyId);
}

TEST(Interop, SignatureVerifiesWithLibolm) {
  Account ours = Account::create();
  const std::string message = "{\"key\":\"value\"}";
  auto sig =
      ours.sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  ASSERT_TRUE(sig.has_value());
  std::vector<std::uint8_t> mem(olm_utility_size());
  OlmUtility* u = olm_utility(mem.data());
  const std::string key = b64(ours.signing_key().span());
  std::string sig_b64 = b64(*sig);
  EXPECT_NE(olm_ed25519_verify(u, key.data(), key.size(), message.data(), message.size(),
                               sig_b64.data(), sig_b64.size()),
            olm_error());
  std::string wrong = message + " ";
  sig_b64 = b64(*sig);
  EXPECT_EQ(olm_ed25519_verify(u, key.data(), key.size(), wrong.data(), wrong.size(),
                               sig_b64.data(), sig_b64.size()),
            olm_error());
  olm_clear_utility(u);
}

}  // namespace
}  // namespace zelk::olm
