// The working data of one poll: every envelope the relay client held for the own device key,
// grouped by route in arrival order, and the keys of the envelopes poll has finished with
// (handled, or refused for good). poll releases the finished ones from the relay client's queue
// when it returns, so no envelope is handled twice and an idle poll copies nothing old; the
// others stay queued for later polls. Also the poll's budget for trying to decrypt frames,
// shared by all conversations, and the relay requests each peer's bodies caused. Lives for one
// poll call, under the App lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/inbound/sender_share.h"
#include "base/ids.h"
#include "transport/device_queue.h"
#include "transport/envelope.h"

namespace zelk::app {

// What one poll may spend trying to decrypt frames, across all conversations, counted in chain
// keys derived: a try costs the keys its chain walk derives plus one for the message's own, and
// a try on a ratchet key the session does not know yet costs kRatchetStepCost more for its
// Diffie-Hellman step (about what 64 chain keys take). Anyone holding the relay token can post
// frames that only fail at their MAC, each up to 2,000 keys ahead on a chain or on a new ratchet
// key; the budget bounds what a poll pays for them (about 80 ms of key derivation), and the rest
// waits, in order, for the next poll. Each conversation gets at least an even share of what is
// left when its turn comes, and never less than one try of the greatest cost, so no
// conversation's frames can starve another's and each moves on every poll.
inline constexpr std::uint64_t kRatchetStepCost = 64;
inline constexpr std::uint64_t kMaxTryCost = 2000 + 1 + kRatchetStepCost;
inline constexpr std::uint64_t kPollDecryptionBudget = std::uint64_t{1} << 17;

class DecryptionBudget {
 public:
  // `legs` conversations will draw on it.
  void start(std::size_t legs) {
    left_ = kPollDecryptionBudget;
    legs_left_ = std::max<std::size_t>(legs, 1);
    spent_ = 0;
  }
  // The share of the next conversation, taken from what is left.
  [[nodiscard]] std::uint64_t take_share() {
    const std::uint64_t share = std::max(left_ / legs_left_, kMaxTryCost);
    if (legs_left_ > 1) legs_left_ -= 1;
    return share;
  }
  // What a conversation spent of its share.
  void spend(std::uint64_t cost) {
    left_ -= std::min(left_, cost);
    spent_ += cost;
  }
  [[nodiscard]] std::uint64_t spent() const { return spent_; }

 private:
  std::uint64_t left_ = kPollDecryptionBudget;
  std::size_t legs_left_ = 1;
  std::uint64_t spent_ = 0;
};

struct PollBatch {
  std::unordered_map<Id16, std::vector<transport::Envelope>> routes;
  std::vector<transport::DuplicateKey> finished;
  DecryptionBudget decryption;
  // What each peer's control bodies have spent of their relay requests so far in this poll.
  SenderShares shares;

  // Takes the route's group out of `routes`; empty when there is none.
  [[nodiscard]] std::vector<transport::Envelope> take(const Id16& route) {
    auto node = routes.extract(route);
    if (node.empty()) return {};
    return std::move(node.mapped());
  }
  void finish(const transport::Envelope& envelope) {
    finished.push_back(transport::DuplicateKey::of(envelope));
  }
};

}  // namespace zelk::app
