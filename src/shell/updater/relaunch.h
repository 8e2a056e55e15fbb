// Starting the updated program: first once as a check that it can start at all, while the old
// program is still in place, then for good once this process has ended, so that it never finds
// this process still holding the store's exclusive lock. For the latter a detached process (its
// own session, not a child of this one) waits until every copy of the gate's write end is
// closed, which the end of this process does, then runs the program with this process's
// environment and with default signal handling. Not for the GUI thread's hot path: both start
// processes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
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

// Runs `program` with the one argument `argument` (standard streams on /dev/null, this
// process's environment, default signal handling, a process group of its own) and waits for
// it: success when it exits 0 within `limit`. Once it has exited or `limit` has passed, its
// process group is killed: nothing it started there outlives the check (a process that left
// the group, with setsid or setpgid, is beyond reach). StartFailed otherwise, the detail saying how
// it ended: it could not be run (no interpreter, a binary for another machine), it exited with
// another status or was killed by a signal (a missing shared library, a crash), or it was still
// running at `limit` and has been killed.
[[nodiscard]] std::expected<void, UpdateError> check_program_starts(
    const std::filesystem::path& program, std::string_view argument,
    std::chrono::milliseconds limit);

// StartFailed when the waiting process cannot be made. `program` must be an executable file:
// once the gate opens, nothing reports whether it ran.
[[nodiscard]] std::expected<StartGate, UpdateError> start_when_this_process_ends(
    const std::filesystem::path& program);

}  // namespace zelk::updater
