// Pickles against libolm: a restored account and a restored session keep talking to libolm.
// Built only where libolm is installed.
#include <gtest/gtest.h>

#include <string>

#include "olm/account.h"
#include "olm/crypto.h"
#include "olm/pickle.h"
#include "olm/session.h"
#include "olm_peer.h"
#include "olm_test_data.h"

namespace zelk::olm {
namespace {

using namespace testing;

TEST(AccountPickle, RestoredAccountOpensSessionsFromLibolm) {
  Account a = Account::create();
  a.generate_one_time_keys(3);
  const Key32 published = a.unpublished_one_time_keys().begin()->second;
  a.mark_keys_as_published();
  a.generate_one_time_keys(1);
  auto b = Account::from_pickle(a.pickle().view());
  ASSERT_TRUE(b.has_value());
  // The restored account opens a session from a message made for one of its published keys.
  testing::PeerAccount peer;
  auto peer_session = peer.outbound(b->identity_key(), published);
  auto in = b->create_inbound_session(peer.curve25519(), peer_session->encrypt("after restore"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(std::string(in->plaintext.begin(), in->plaintext.end()), "after restore");
  EXPECT_EQ(b->one_time_key_count(), 3u);
}

TEST(AccountPickle, FallbackKeyOpensSessionsAndIsKept) {
  const Secret32 fallback = filled(0x42);
  const Key32 fallback_public = crypto::x25519_public(fallback);
  auto a = Account::from_pickle(replace(
      account_json("{\"next_key_id\":0,\"public_keys\":{},\"private_keys\":{}}"),
      "\"fallback_key\":null",
      "\"fallback_key\":{\"key_id\":1,\"key\":" + nums(fallback.span()) + ",\"published\":true}"));
  ASSERT_TRUE(a.has_value());
  const std::string before = a->pickle().str();
  testing::PeerAccount peer;
  for (int i = 0; i < 2; ++i) {
    auto peer_session = peer.outbound(a->identity_key(), fallback_public);
    auto in = a->create_inbound_session(peer.curve25519(), peer_session->encrypt("via fallback"));
    ASSERT_TRUE(in.has_value());
  }
  EXPECT_EQ(a->pickle().str(), before);
}

TEST(SessionPickle, MidConversationRoundTripAgainstLibolm) {
  testing::PeerAccount peer;
  Account ours = Account::create();
  auto session = ours.create_outbound_session(peer.curve25519(), peer.one_time_key());
  ASSERT_TRUE(session.has_value());
  auto peer_session = peer.inbound(ours.identity_key(), *session->encrypt(bytes_of("0")));
  ASSERT_NE(peer_session, nullptr);
  const OlmMessage early = peer_session->encrypt("early");
  const OlmMessage skipped = peer_session->encrypt("skipped");
  ASSERT_TRUE(session->decrypt(early).has_value());
  // Three turns: the chain of the skipped message stays among the five kept.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Save and restore ours between every exchange, the account as well.
    auto restored = Session::from_pickle(session->pickle().view());
    ASSERT_TRUE(restored.has_value());
    session.emplace(std::move(*restored));
    auto restored_account = Account::from_pickle(ours.pickle().view());
    ASSERT_TRUE(restored_account.has_value());
    ours = std::move(*restored_account);

    auto m = session->encrypt(bytes_of("ours " + std::to_string(round)));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(peer_session->decrypt(*m), "ours " + std::to_string(round));
    auto got = session->decrypt(peer_session->encrypt("theirs"));
    ASSERT_TRUE(got.has_value());
  }
  auto late = session->decrypt(skipped);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(std::string(late->begin(), late->end()), "skipped");
}

}  // namespace
}  // namespace zelk::olm
