// Known answers against libolm: with the same key material, our account and sessions produce
// byte for byte the keys and messages that libolm produces, in both roles and across ratchet
// steps. Built only where libolm is installed.
#include <gtest/gtest.h>

#include <string>

#include "olm/account.h"
#include "olm/crypto.h"
#include "olm_peer.h"
#include "olm_test_data.h"

namespace zelk::olm {
namespace {

using namespace testing;

TEST(KnownAnswer, AccountKeysMatchLibolm) {
  const Bytes random = counting(1, 64);
  PeerAccount peer(random);
  Account ours = account_like(random);
  EXPECT_EQ(ours.identity_key(), peer.curve25519());
  EXPECT_EQ(ours.signing_key(), peer.ed25519());

  const Bytes otk_random = counting(100, 32);
  const Key32 peer_otk = peer.one_time_key(otk_random);
  const Secret32 otk_secret = secret_of(otk_random, 0);
  ours.generate_one_time_keys_from(std::span(&otk_secret, 1));
  EXPECT_EQ(ours.unpublished_one_time_keys().begin()->second, peer_otk);
}

// Drives a libolm session and ours from identical keys and randomness, message by message,
// in both directions, and requires identical bytes.
TEST(KnownAnswer, MessagesMatchLibolmByteForByte) {
  const Bytes alice_random = counting(1, 64), bob_random = counting(70, 64);
  const Bytes bob_otk_random = counting(140, 32), session_random = counting(180, 64);
  PeerAccount bob(bob_random);
  const Key32 bob_otk = bob.one_time_key(bob_otk_random);

  PeerAccount peer_alice(alice_random);
  Account our_alice = account_like(alice_random);
  auto peer_session = peer_alice.outbound(bob.curve25519(), bob_otk, session_random);
  auto our_session = our_alice.create_outbound_session_with(
      bob.curve25519(), bob_otk, secret_of(session_random, 0), secret_of(session_random, 32));
  ASSERT_TRUE(our_session.has_value());
  EXPECT_EQ(testing::b64(our_session->session_id()), peer_session->id());

  // Bob answers whichever of the two is the reference; both Alices must agree throughout.
  const OlmMessage first_peer = peer_session->encrypt("first");
  auto first_ours = our_session->encrypt(bytes_of("first"));
  ASSERT_TRUE(first_ours.has_value());
  EXPECT_EQ(*first_ours, first_peer);

  auto bob_session = bob.inbound(peer_alice.curve25519(), first_peer);
  ASSERT_NE(bob_session, nullptr);
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    const Bytes ratchet_random = counting(static_cast<std::uint8_t>(10 + 40 * turn), 32);
    const OlmMessage reply = bob_session->encrypt("reply " + std::to_string(turn), ratchet_random);
    auto got = our_session->decrypt(reply);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(peer_session->decrypt(reply).has_value());

    const Bytes our_random = counting(static_cast<std::uint8_t>(30 + 40 * turn), 32);
    const OlmMessage from_peer = peer_session->encrypt("turn " + std::to_string(turn), our_random);
    auto from_ours = our_session->encrypt_with(bytes_of("turn " + std::to_string(turn)),
                                               secret_of(our_random, 0));
    ASSERT_TRUE(from_ours.has_value());
    EXPECT_EQ(from_ours->type, MessageType::Normal);
    EXPECT_EQ(*from_ours, from_peer);
    // A second message on the same chain needs no randomness.
    const OlmMessage again_peer = peer_session->encrypt("again");
    EXPECT_EQ(*our_session->encrypt(bytes_of("again")), again_peer);
    ASSERT_EQ(bob_session->decrypt(from_peer), "turn " + std::to_string(turn));
    ASSERT_EQ(bob_session->decrypt(again_peer), "again");
  }
}

TEST(KnownAnswer, InboundRepliesMatchLibolm) {
  const Bytes alice_random = counting(3, 64), bob_random = counting(90, 64);
  const Bytes otk_random = counting(150, 32);
  PeerAccount alice(alice_random);
  PeerAccount peer_bob(bob_random);
  Account our_bob = account_like(bob_random);
  const Key32 otk = peer_bob.one_time_key(otk_random);
  const Secret32 otk_secret = secret_of(otk_random, 0);
  our_bob.generate_one_time_keys_from(std::span(&otk_secret, 1));

  auto alice_session = alice.outbound(peer_bob.curve25519(), otk);
  const OlmMessage first = alice_session->encrypt("hello");
  auto peer_in = peer_bob.inbound(alice.curve25519(), first);
  auto our_in = our_bob.create_inbound_session(alice.curve25519(), first);
  ASSERT_TRUE(our_in.has_value());
  ASSERT_NE(peer_in, nullptr);
  EXPECT_EQ(std::string(our_in->plaintext.begin(), our_in->plaintext.end()),
            peer_bob.first_plaintext);
  EXPECT_EQ(testing::b64(our_in->session.session_id()), peer_in->id());
  const Bytes ratchet = counting(200, 32);
  auto ours = our_in->session.encrypt_with(bytes_of("hi back"), secret_of(ratchet, 0));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, peer_in->encrypt("hi back", ratchet));
}

}  // namespace
}  // namespace zelk::olm
