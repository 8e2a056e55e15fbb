// Child processes for tests: spawn a program with extra environment variables, feed its standard
// input, read its standard output line by line, signal it and reap it. A ChildProcess that is
// dropped while its child still runs kills (SIGKILL) and reaps it. One thread per ChildProcess.
// On Windows the child is started with CreateProcessW; under wine it may also be a Linux program
// (named by its absolute Linux path), which wine starts detached, without the pipes or a process
// handle: such a child runs behind a loopback bridge instead (child_process.cpp), with the same
// input, output, exit status and kill. host_path gives the Linux form of a path for it.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::test {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH when it has no slash) with the current environment plus
  // `env` ("NAME=value" each, overriding). Its standard input receives `input` and is then
  // closed (it is written whole before any output is read, so keep it well under a pipe's 64
  // KiB); its standard output is readable here; its standard error is the test's.
  // Throws std::runtime_error when the program cannot be started. From the first spawn on,
  // SIGPIPE is ignored in the test process, so a child that exits early cannot kill it.
  static ChildProcess spawn(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env = {}, std::string_view input = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of output without its line break; std::nullopt at the end of the output.
  std::optional<std::string> read_line();
  // Everything the child writes from now until it closes its output.
  std::string read_all();
  void kill(int signal);
  // Waits for the child to end; the raw wait status (see WIFEXITED and friends). On Windows,
  // the exit code (for a Linux program, 128 plus the signal that ended it, as a shell says).
  int wait();

#ifdef _WIN32
  // Starts the program with its standard input left open, for children that end when their
  // input ends (close_input).
  static ChildProcess start(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env = {});
  void close_input();
  // Whether the child has ended, without waiting.
  bool exited();
#endif

 private:
  bool fill();

#ifdef _WIN32
  ChildProcess(void* process, void* in, void* out) : process_(process), in_(in), out_(out) {}
  static ChildProcess create(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env);
  static ChildProcess create_host(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env);
  bool is_host() const {
    return control_ != kNoSocket;
  }
  // Reads the bridge's control connection until it reports the exit status, or (when `block`
  // is false) only what has already arrived.
  void read_control(bool block);

  static constexpr std::uintptr_t kNoSocket = ~std::uintptr_t{0};
  void* process_ = nullptr;  // HANDLEs of a Windows child
  void* in_ = nullptr;
  void* out_ = nullptr;
  // A Linux child behind the bridge: the SOCKETs of its input and output, and of the control
  // connection that tells its process id and then its exit status.
  std::uintptr_t data_ = kNoSocket;
  std::uintptr_t control_ = kNoSocket;
  long long host_pid_ = 0;
  std::string control_buffered_;
#else
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
#endif
  std::string buffered_;
  std::optional<int> status_;
};

struct ProcessResult {
  int status = 0;  // raw wait status
  std::string out;
  [[nodiscard]] bool exited_with(int code) const;
};

// Runs a program to its end: spawn, read all its output, wait.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, std::string_view input = {});

// The running test executable, for tests that start a copy of themselves.
std::filesystem::path self_executable();

// The path as a program started by ChildProcess names it. On Linux the path itself; on Windows
// under wine, a Linux program needs the Linux path of a file (wine's Z: drive and the rest).
#ifdef _WIN32
std::string host_path(const std::filesystem::path& path);
#else
inline std::string host_path(const std::filesystem::path& path) {
  return path.string();
}
#endif

}  // namespace zelk::test
