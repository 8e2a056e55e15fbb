// The trust of a thread: the worst trust of its members' pairwise conversations. A member
// without a conversation counts as "degraded", and so does a thread without members. Pure;
// callers hold the App lock for the map they pass.
#pragma once

#include <span>
#include <unordered_map>

#include "records/thread.h"
#include "session/conversation.h"

namespace zelk::records {

using ConversationMap = std::unordered_map<Id16, session::Conversation>;

[[nodiscard]] session::TrustState member_trust(const ConversationMap& conversations,
                                               const Member& member);
[[nodiscard]] session::TrustState aggregate_trust(const ConversationMap& conversations,
                                                  std::span<const Member> members);

}  // namespace zelk::records
