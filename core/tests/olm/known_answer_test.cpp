// Known answers: with the same key material, our account and sessions produce byte for byte
// the keys and messages that libolm produces, in both roles and across ratchet steps; and one
// fixed vector kept here so that a change of the encoding shows even without libolm.
#include <gtest/gtest.h>

#include <string>

#include "olm/account.h"
#include "olm/crypto.h"
#include "olm_peer.h"

namespace zelk::olm {
namespace {

using testing::PeerAccount;

Bytes counting(std::uint8_t start, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}
Secret32 secret_of(const Bytes& b, std::size_t at) {
  Secret32 s;
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + 32), s.bytes.begin());
  return s;
}
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// libolm takes an account's randomness as the Ed25519 seed then the Curve25519 secret, an
// outbound session's as the base key then the first ratchet key, and 32 bytes for a message
// that makes a ratchet step.
Account account_like(const Bytes& random) {
  return Account::from_secrets(secret_of(random, 0), secret_of(random, 32));
}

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

// The first pre-key message of fixed keys, as libolm 3.2 writes it, kept verbatim.
TEST(KnownAnswer, FixedPreKeyMessage) {
  Account alice = account_like(counting(1, 64));
  const Secret32 bob_identity = secret_of(counting(70, 64), 32);
  const Secret32 bob_otk = secret_of(counting(140, 32), 0);
  auto s = alice.create_outbound_session_with(
      crypto::x25519_public(bob_identity), crypto::x25519_public(bob_otk),
      secret_of(counting(180, 64), 0), secret_of(counting(180, 64), 32));
  ASSERT_TRUE(s.has_value());
  auto m = s->encrypt(bytes_of("first"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MessageType::PreKey);
  EXPECT_EQ(hex_encode(m->body),
            "030a20152dab99279f45dd66eb2c7f9e5682a2e14a7feb42aff04e5cc4238621c2624b12202448f29d"
            "6e7df3f60afcab9b9a8a1f8240bdf5699798b28b71156edc4afaba451a205869aff450549732cbaaed"
            "5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b223f030a205cdb0c8dfc7604873a3fbb04298d82"
            "9d6ba27689f0020d5749ffac03fff3092b10002210580c61f09b13e6671b8f1b4bbfecaa4c0d3b4b9a"
            "4aebedaa");
}

}  // namespace
}  // namespace zelk::olm
