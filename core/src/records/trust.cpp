/*
 * Computes trust afresh from the state machines in the map it is given and stores nothing, so a
 * changed state shows at the next call.
 */
#include "records/trust.h"

namespace zelk::records {

session::TrustState member_trust(const ConversationMap& conversations, const Member& member) {
  auto it = conversations.find(member.leg);
  if (it == conversations.end()) return session::TrustState::Degraded;
  return session::trust_of_state(it->second.fsm.state);
}

session::TrustState aggregate_trust(const ConversationMap& conversations,
                                    std::span<const Member> members) {
  // Without this return, an empty thread would keep the starting value below and read as
  // EncryptedVerified.
  if (members.empty()) return session::TrustState::Degraded;
  session::TrustState worst = session::TrustState::EncryptedVerified;
  for (const auto& m : members) worst = session::worse_trust(worst, member_trust(conversations, m));
  return worst;
}

}  // namespace zelk::records
