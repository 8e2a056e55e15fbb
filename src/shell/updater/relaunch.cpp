#include "updater/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace zelk::updater {

void StartGate::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<StartGate, UpdateError> start_when_this_process_ends(
    const std::filesystem::path& program) {
  // Everything the forked processes use is made before fork: after it, in a process that may
  // have other threads, only async-signal-safe calls are allowed.
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  char** envp = environ;
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::StartFailed, std::strerror(errno)});

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(gate[0]);
    ::close(gate[1]);
    return std::unexpected(UpdateError{UpdateErrorKind::StartFailed, std::strerror(err)});
  }
  if (child == 0) {
    ::close(gate[1]);
    // Fork once more and let the middle process end, so the waiting one belongs to no one
    // here and leaves no zombie behind.
    const pid_t waiter = ::fork();
    if (waiter != 0) ::_exit(waiter < 0 ? 1 : 0);
    ::setsid();
    char byte = 0;
    while (true) {
      const ssize_t n = ::read(gate[0], &byte, 1);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) ::_exit(1);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }

  ::close(gate[0]);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // ECHILD: the program ignores SIGCHLD, so the middle process was reaped unseen.
  const bool reaped_unseen = waited < 0 && errno == ECHILD;
  if (!reaped_unseen && (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    ::close(gate[1]);
    return std::unexpected(
        UpdateError{UpdateErrorKind::StartFailed, "the waiting process could not be made"});
  }
  return StartGate(gate[1]);
}

}  // namespace zelk::updater
