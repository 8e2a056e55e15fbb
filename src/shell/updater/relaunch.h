// Starting the updated program once this process has ended, so that it never finds this
// process still holding the store's exclusive lock. A detached process (its own session, not
// a child of this one) waits until every copy of the gate's write end is closed, which the
// end of this process does, then runs the program with this process's environment and with
// default signal handling. Not for the GUI thread's hot path: it forks.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "updater/update_error.h"

namespace zelk::updater {

// The write end of the waiting process's pipe. Closing it (release, or the end of this
// process) lets the program start.
class StartGate {
 public:
  explicit StartGate(int fd) : fd_(fd) {}
  StartGate(StartGate&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartGate& operator=(StartGate&&) = delete;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate() { release(); }
  void release();

 private:
  int fd_ = -1;
};

// StartFailed when the waiting process cannot be made. `program` must be an executable file:
// once the gate opens, nothing reports whether it ran.
[[nodiscard]] std::expected<StartGate, UpdateError> start_when_this_process_ends(
    const std::filesystem::path& program);

}  // namespace zelk::updater
