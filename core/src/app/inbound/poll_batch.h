// The working data of one poll: every envelope the relay client held for the own device key,
// grouped by route in arrival order, and the keys of the envelopes poll has finished with
// (handled, or refused for good). poll releases the finished ones from the relay client's queue
// when it returns, so no envelope is handled twice and an idle poll copies nothing old; the
// others stay queued for later polls. Lives for one poll call, under the App lock.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "transport/device_queue.h"
#include "transport/envelope.h"

namespace zelk::app {

struct PollBatch {
  std::unordered_map<Id16, std::vector<transport::Envelope>> routes;
  std::vector<transport::DuplicateKey> finished;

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
