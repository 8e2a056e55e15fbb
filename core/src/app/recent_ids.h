// The most recent ids a device has looked at, at most a fixed number of them: a new id past
// that bound makes the oldest one forgotten. For ids that anyone holding the relay token can
// choose, where remembering every one would grow memory without bound for the whole run.
// A plain value; the App owns one and uses it under the App lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace zelk::app {

class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `id` is not among the ids held, which it then is, as the newest.
  [[nodiscard]] bool remember(std::uint64_t id) {
    if (!held_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > capacity_) {
      held_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  [[nodiscard]] bool contains(std::uint64_t id) const { return held_.contains(id); }
  [[nodiscard]] std::size_t size() const { return order_.size(); }
  [[nodiscard]] bool empty() const { return order_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  void clear() {
    held_.clear();
    order_.clear();
  }

 private:
  std::size_t capacity_;
  std::unordered_set<std::uint64_t> held_;
  std::deque<std::uint64_t> order_;  // oldest first
};

}  // namespace zelk::app
