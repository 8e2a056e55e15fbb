// Known answers: one fixed vector kept here so that a change of the encoding shows even without
// libolm; known_answer_interop_test.cpp compares with libolm itself.
#include <gtest/gtest.h>

#include <string>

#include "olm/account.h"
#include "olm/crypto.h"
#include "olm_test_data.h"

namespace zelk::olm {
namespace {

using namespace testing;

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
