#include "support/child_process.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <utility>

namespace zelk::test {
namespace {

std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// A Linux program under wine is named by its Linux path on the Z: drive, which maps "/".
std::string program_name(const std::string& name) {
  if (!name.starts_with('/')) return name;
  std::string out = "Z:" + name;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// space, a tab or a quote (or is empty), backslashes doubled before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// The current environment with `env` added ("NAME=value" each, overriding), as the block
// CreateProcessW takes.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> extra;
  for (const auto& e : env) extra.push_back(wide_of(e));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\" name a drive's folder; they have no name to override.
    const auto name = entry.substr(0, entry.find(L'=', 1) + 1);
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || x.starts_with(name);
    if (!overridden) block.append(entry).push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& x : extra) block.append(x).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

void close_handle(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

ChildProcess ChildProcess::create(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  if (argv.empty()) throw std::runtime_error("spawn: no program");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) throw std::runtime_error("spawn: pipe failed");
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    throw std::runtime_error("spawn: pipe failed");
  }
  // Only the child's ends are inherited.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  append_argument(line, wide_of(program_name(argv[0])));
  for (std::size_t i = 1; i < argv.size(); ++i) append_argument(line, wide_of(argv[i]));
  std::wstring block = environment_block(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL ok =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     block.data(), nullptr, &startup, &info);
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (!ok) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    throw std::runtime_error("spawn " + argv[0] + ": Windows error " + std::to_string(code));
  }
  CloseHandle(info.hThread);
  return ChildProcess(info.hProcess, in_write, out_read);
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  return create(argv, env);
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, std::string_view input) {
  ChildProcess child = create(argv, env);
  while (!input.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1 << 16));
    if (!WriteFile(child.in_, input.data(), chunk, &written, nullptr)) break;
    input.remove_prefix(written);
  }
  child.close_input();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)),
      buffered_(std::move(other.buffered_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr && !status_) {
    TerminateProcess(process_, 1);
    wait();
  }
  close_handle(in_);
  close_handle(out_);
  close_handle(process_);
}

void ChildProcess::close_input() {
  close_handle(in_);
}

bool ChildProcess::fill() {
  char chunk[4096];
  DWORD n = 0;
  if (!ReadFile(out_, chunk, sizeof chunk, &n, nullptr) || n == 0) return false;
  buffered_.append(chunk, n);
  return true;
}

void ChildProcess::kill(int signal) {
  if (process_ != nullptr && !status_) TerminateProcess(process_, 128 + static_cast<UINT>(signal));
}

bool ChildProcess::exited() {
  return status_ || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  return *status_;
}

bool ProcessResult::exited_with(int code) const {
  return status == code;
}

std::filesystem::path self_executable() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

std::string host_path(const std::filesystem::path& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  static const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return path.string();
  const std::wstring full = std::filesystem::absolute(path).wstring();
  char* name = unix_name(full.c_str());
  if (name == nullptr) return path.string();
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

}  // namespace zelk::test

#else  // POSIX

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace zelk::test {
namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the child closed its input early; what it read is what it gets
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, std::string_view input) {
  if (argv.empty()) throw std::runtime_error("spawn: no program");
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("spawn: pipe failed");
  }

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& extra : env) overridden = overridden || extra.starts_with(name);
    if (!overridden) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  // A child that never reads its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  write_all(in_pipe[1], input);
  ::close(in_pipe[1]);
  return ChildProcess(pid, out_pipe[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::fill() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

bool ProcessResult::exited_with(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::filesystem::path self_executable() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

}  // namespace zelk::test

#endif  // _WIN32

namespace zelk::test {

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    if (auto at = buffered_.find('\n'); at != std::string::npos) {
      std::string line = buffered_.substr(0, at);
      buffered_.erase(0, at + 1);
      return line;
    }
    if (!fill()) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});
    }
  }
}

std::string ChildProcess::read_all() {
  while (fill()) {
  }
  return std::exchange(buffered_, {});
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input) {
  ChildProcess child = ChildProcess::spawn(argv, env, input);
  ProcessResult result;
  result.out = child.read_all();
  result.status = child.wait();
  return result;
}

}  // namespace zelk::test
