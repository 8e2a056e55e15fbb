#include "updater/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace zelk::updater {

void StartGate::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, UpdateError> check_program_starts(const std::filesystem::path& program,
                                                      std::string_view argument,
                                                      std::chrono::milliseconds limit) {
  auto failed = [](std::string detail) {
    return std::unexpected(UpdateError{UpdateErrorKind::StartFailed, std::move(detail)});
  };
  std::string path = program.string();
  std::string arg(argument);
  char* argv[] = {path.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group, so that whatever it starts can be ended with it.
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return failed(std::string("it cannot be run: ") + std::strerror(spawned));

  // The child is only seen to end here, not reaped: until it is, its process id, which names
  // the group, cannot be taken by another process, so the group's end below can reach no one
  // else. Whatever the check started in its group ends with it, whether it finished or not.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  bool in_time = true;
  for (;;) {
    siginfo_t info{};
    const int waited =
        ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == child) break;
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      ::kill(-child, SIGKILL);
      return failed("its exit status cannot be seen");
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      in_time = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!in_time) return failed("it did not finish its start check in time");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status))
    return failed("its start check was ended by signal " + std::to_string(WTERMSIG(status)));
  return failed("its start check ended with status " + std::to_string(WEXITSTATUS(status)));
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
