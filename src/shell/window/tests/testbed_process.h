// The program's test build (zelkora-testbed) as a child of a test: started with its control
// channel on a socket, its standard error kept in a file, driven by requests and watched
// through its events (see testing/control_channel.h). A Testbed that is dropped while its
// process still runs kills it. One thread per Testbed; failures to start or to talk throw.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::test {

class Testbed {
 public:
  struct Options {
    std::filesystem::path program;
    std::vector<std::string> env;    // "NAME=value", added to (or replacing) the test's own
    std::vector<std::string> unset;  // names removed from the environment
    std::filesystem::path stderr_file;
  };

  explicit Testbed(Options options);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Sends {"op": op, ...fields} and waits for its reply. Throws when the program ends first.
  nlohmann::json call(std::string_view op, nlohmann::json fields = nlohmann::json::object(),
                      std::chrono::seconds limit = std::chrono::seconds(60));
  // The value of a successful reply; a failed one fails the test and returns null.
  nlohmann::json value(std::string_view op, nlohmann::json fields = nlohmann::json::object());
  // Runs `js` (the body of an async function) in the page and returns its value.
  nlohmann::json eval(const std::string& js);

  // The next event of this name (earlier events of other names stay queued); std::nullopt
  // when the program ends or `limit` passes first.
  std::optional<nlohmann::json> wait_event(std::string_view name,
                                           std::chrono::seconds limit = std::chrono::seconds(60));

  // The events received so far and not yet taken.
  const std::deque<nlohmann::json>& events() const { return events_; }
  // Drops the events received so far.
  void forget_events();

  // Waits for the process to end: its exit status, or -signal. std::nullopt after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  bool running() const { return pid_ > 0 && !status_; }
  std::string stderr_text() const;

 private:
  // Reads one line into `incoming_`; false when the channel ended or the deadline passed.
  bool read_line(std::chrono::steady_clock::time_point deadline);

  Options options_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  std::optional<int> status_;
  long next_id_ = 1;
};

}  // namespace zelk::test
