// For tests only: attaching a StoreFaults to a Store, and FaultPlan, a ready-made StoreFaults
// that fails the operations matching its rules. It lives in the tests' own include folder, so
// nothing in the program can include it.
// A FaultPlan is shared with the Store (shared_ptr), so a test keeps its handle after the Store
// has moved into the App; it is used on the thread that runs the store's operations.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"
#include "store/store_faults.h"

namespace zelk::store {

struct StoreTesting {
  // Replaces the store's fault seam; null removes it.
  static void set_faults(Store& store, std::shared_ptr<StoreFaults> faults) {
    store.faults_ = std::move(faults);
  }
};

// Fails operations by rule. A rule matches an operation of its kind on its prefix (and on its id,
// once one is given); it lets its first `skip` matches through, then fails the next `times`
// matches (all of them unless limited) with its text. The first rule that fails an operation
// wins. Rules are set up fluently:
//   plan->fail_on(StoreOp::Put, "threads").id(hex).skip(1).times(1).text("disk is full");
class FaultPlan final : public StoreFaults {
 public:
  class Rule {
   public:
    Rule(StoreOp op, std::string prefix) : op_(op), prefix_(std::move(prefix)) {}
    Rule& id(std::string id) {
      id_ = std::move(id);
      return *this;
    }
    Rule& skip(std::size_t n) {
      skip_ = n;
      return *this;
    }
    Rule& times(std::size_t n) {
      times_ = n;
      return *this;
    }
    Rule& text(std::string text) {
      text_ = std::move(text);
      return *this;
    }

   private:
    friend class FaultPlan;
    StoreOp op_;
    std::string prefix_;
    std::optional<std::string> id_;
    std::size_t skip_ = 0;
    std::size_t times_ = std::numeric_limits<std::size_t>::max();
    std::string text_ = "injected failure";
    std::size_t seen_ = 0;  // matching operations so far
  };

  // A new rule failing op on prefix; the reference stays valid as long as the plan.
  Rule& fail_on(StoreOp op, std::string prefix) {
    return rules_.emplace_back(op, std::move(prefix));
  }
  void clear() { rules_.clear(); }
  // How many operations this plan has failed so far.
  [[nodiscard]] std::size_t failures() const { return failures_; }

  std::optional<std::string> fail(StoreOp op, std::string_view prefix,
                                  std::string_view id) override {
    for (Rule& rule : rules_) {
      if (rule.op_ != op || rule.prefix_ != prefix || (rule.id_ && *rule.id_ != id)) continue;
      const std::size_t n = rule.seen_++;
      if (n >= rule.skip_ && n - rule.skip_ < rule.times_) {
        ++failures_;
        return rule.text_;
      }
    }
    return std::nullopt;
  }

 private:
  std::deque<Rule> rules_;  // a deque, so references to rules survive later additions
  std::size_t failures_ = 0;
};

// Attaches a new FaultPlan to the store and returns it for the test to fill.
inline std::shared_ptr<FaultPlan> inject_faults(Store& store) {
  auto plan = std::make_shared<FaultPlan>();
  StoreTesting::set_faults(store, plan);
  return plan;
}

}  // namespace zelk::store
