/*
 * Starts a program with one end of a socket pair and exchanges JSON messages with it, one per
 * line. Requests are written directly; whatever comes back passes through one byte buffer into one
 * queue, from which replies are taken by id and events by name. Waiting for one message therefore
 * keeps the others for later calls. The exit status is recorded once, and that record also decides
 * whether the destructor still has a process to kill.
 */
#include "testbed_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelk::test {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kChannelFd = 3;

// Later steps win: the inherited variables, then the removals, then the additions. A name both
// unset and given in `env` thus ends up set.
std::vector<std::string> child_environment(const Testbed::Options& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : o.unset) vars.erase(name);
  for (const std::string& entry : o.env) {
    const auto eq = entry.find('=');
    // "DISPLAY=" gives an empty value, which is not the same as removing the name through `unset`.
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // Set last, so no option can replace the channel's number.
  vars["ZELK_TESTBED_FD"] = std::to_string(kChannelFd);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// With SIGPIPE ignored, writing to a program that has ended returns an error, which call() turns
// into an exception, instead of killing the test.
Testbed::Testbed(Options options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("socketpair failed");
  const std::vector<std::string> env = child_environment(options_);
  // These pointers lead into the strings of `env`, which must stay unchanged until the exec. All
  // of it is built before the fork, so the child only makes system calls.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string program = options_.program.string();
  const std::string err = options_.stderr_file.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // If the exec fails, the child leaves with 127, which wait_exit() reports like any other status.
  if (pid_ == 0) {
    ::dup2(pair[1], kChannelFd);  // dup2 clears close-on-exec on the copy
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  fd_ = pair[0];
}

Testbed::~Testbed() {
  // A process that ended without wait_exit() seeing it still counts as running, so it is reaped
  // here too.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Testbed::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      // Parsing without exceptions turns a malformed line into a discarded value. It is queued,
      // but the searches skip it because it is no object.
      json message = json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      events_.push_back(std::move(message));
      return true;
    }
    // Past the deadline, what has already arrived is still read.
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the other end is closed.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

json Testbed::call(std::string_view op, json fields, std::chrono::seconds limit) {
  const long id = next_id_++;
  fields["id"] = id;
  fields["op"] = op;
  const std::string line = fields.dump() + "\n";
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the program's control channel is closed");
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The whole queue is searched before each read; events met on the way stay in it.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
        json reply = std::move(*it);
        events_.erase(it);
        return reply;
      }
    }
    if (!read_line(deadline))
      throw std::runtime_error("no reply to " + std::string(op) + "; standard error:\n" +
                               stderr_text());
  }
}

json Testbed::value(std::string_view op, json fields) {
  json reply = call(op, std::move(fields));
  EXPECT_TRUE(reply.value("ok", false)) << op << ": " << reply.dump();
  return reply.value("value", json());
}

json Testbed::eval(const std::string& js) {
  return value("eval", json{{"js", js}});
}

std::optional<json> Testbed::wait_event(std::string_view name, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // Messages already passed over are not looked at again: after three without a match, the next
  // round starts at index 3.
  std::size_t checked = 0;
  for (;;) {
    for (auto it = events_.begin() + static_cast<long>(checked); it != events_.end(); ++it) {
      if (it->is_object() && it->value("event", "") == name) {
        json e = std::move(*it);
        events_.erase(it);
        return e;
      }
    }
    checked = events_.size();
    if (!read_line(deadline)) return std::nullopt;
  }
}

void Testbed::forget_events() {
  // Replies carry no "event" and are kept.
  std::erase_if(events_, [](const json& m) { return m.is_object() && m.contains("event"); });
}

std::optional<int> Testbed::wait_exit(std::chrono::seconds limit) {
  // A child can be reaped only once, so later calls answer from the record.
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 101 gives 101; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string Testbed::stderr_text() const {
  std::ifstream in(options_.stderr_file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zelk::test
