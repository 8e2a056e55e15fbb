/*
 * Checks how the trust shown for a group of members is derived from the states of their separate
 * conversations. Conversations come from a real first contact, have their state overwritten, and
 * go into a map under their id; a member points to its entry through leg. The aggregate is then
 * compared for lists chosen to show which state outranks which.
 */
#include <gtest/gtest.h>

#include "base/random.h"
#include "records/trust.h"
#include "session/first_contact.h"

namespace zelk::records {
namespace {

using session::ConversationState;
using session::StateKind;
using session::TrustState;
using session::Violation;

// A real conversation (first contact between two fresh accounts) in the given state.
session::Conversation conversation_in(ConversationState state) {
  olm::Account inviter = session::new_account();
  olm::Account redeemer = session::new_account();
  session::PendingInvites pending;
  auto invite = session::create_pending_invite(pending, inviter, random_id16());
  Bytes hi{'h', 'i'};
  auto sealed = session::seal_first_contact(redeemer, invite, hi);
  sealed->conversation.fsm.state = state;
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(sealed->conversation);
}

TEST(AggregateTrust, WorstMemberWins) {
  ConversationMap conversations;
  auto add = [&](ConversationState s) {
    auto c = conversation_in(s);
    Member m;
    // leg is the key under which the member's conversation is looked up, so it must equal the id
    // used for the map entry.
    m.leg = c.id;
    conversations.emplace(c.id, std::move(c));
    return m;
  };
  Member verified = add(ConversationState::of(StateKind::EstablishedVerified));
  Member unverified = add(ConversationState::of(StateKind::Established));
  Member degraded = add(ConversationState::degraded(Violation::CounterRegressed));
  Member rekey = add(ConversationState::rekey_required(Violation::AuthenticationFailed));
  // A fresh random leg has no entry in the map, which stands for a member without a conversation.
  Member missing;
  missing.leg = random_id16();

  struct Case {
    const char* name;
    std::vector<Member> members;
    TrustState want;
  };
  // RekeyRequired outranks Degraded, and it wins from either end of the list, so the order of
  // members does not matter. An empty list gives Degraded, not the best state.
  const Case cases[] = {
      {"no members", {}, TrustState::Degraded},
      {"verified alone", {verified}, TrustState::EncryptedVerified},
      {"verified and unverified", {verified, unverified}, TrustState::EncryptedUnverified},
      {"verified and no conversation", {verified, missing}, TrustState::Degraded},
      {"degraded and rekey", {degraded, rekey}, TrustState::RekeyRequired},
      {"rekey first", {rekey, verified}, TrustState::RekeyRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregate_trust(conversations, c.members), c.want);
  }
  EXPECT_EQ(member_trust(conversations, missing), TrustState::Degraded);
}

}  // namespace
}  // namespace zelk::records
