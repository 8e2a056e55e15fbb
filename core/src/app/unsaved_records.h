// Which thread and conversation records may differ from what the store holds: one whose write
// failed, or whose in-memory value an operation changed without writing it (an encryption whose
// post then failed). The save helpers of persistence.h clear an id when they write its record
// and add it when the write fails; poll writes what is listed, so it need not rewrite records
// that did not change. Part of the App, used under the App lock only; never stored.
#pragma once

#include <unordered_set>

#include "base/ids.h"

namespace zelk::app {

struct UnsavedRecords {
  std::unordered_set<Id16> threads;
  std::unordered_set<Id16> conversations;

  [[nodiscard]] bool empty() const { return threads.empty() && conversations.empty(); }
};

}  // namespace zelk::app
