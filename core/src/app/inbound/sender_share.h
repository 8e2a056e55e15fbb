// How many relay requests (posts, bootstrap uploads, first-contact fetches) one peer's control
// bodies may cause in one poll. poll holds the App lock throughout and every request blocks it,
// so without a bound a single contact could hold every command up for as long as it likes by
// sending bodies that each make this device post. Counted per sender identity across all of
// its conversations; lives in one poll's working data (poll_batch.h).
#pragma once

#include <cstddef>
#include <unordered_map>

#include "base/ids.h"

namespace zelk::app {

// Requests one sender's bodies may cause in one poll. A roster acts on at most 64 entries, each
// an upload and a post (kRosterEntriesPerBody in inbound_events.cpp), so one full roster (what
// a member sends when someone joins) still fits in a single poll; at 2 ms a request on a local
// relay and some 25 ms over a distant one, one peer holds the poll for at most a few seconds.
inline constexpr std::size_t kRequestsPerSenderPerPoll = 128;

class SenderShares {
 public:
  // Takes `requests` of the sender's share; false, taking nothing, when that would pass it.
  [[nodiscard]] bool take(const Key32& sender, std::size_t requests) {
    Use& use = used_[sender];
    if (requests > kRequestsPerSenderPerPoll - use.requests) {
      ++use.refusals;
      return false;
    }
    use.requests += requests;
    return true;
  }
  // How often `take` refused the sender in this poll: a refusal is worth one line, not one per
  // body.
  [[nodiscard]] std::size_t refusals(const Key32& sender) const {
    const auto found = used_.find(sender);
    return found == used_.end() ? 0 : found->second.refusals;
  }

 private:
  struct Use {
    std::size_t requests = 0;
    std::size_t refusals = 0;
  };
  std::unordered_map<Key32, Use> used_;
};

}  // namespace zelk::app
