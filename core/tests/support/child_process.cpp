/*
 * Starts programs for the tests with their input and output connected to the test, reads the
 * output back by line or as a whole, and collects how they ended. One of two implementations is
 * compiled, for Windows or for POSIX; each supplies spawn, fill, kill and wait, and the line
 * reader, read_all and run_process at the end are built on those. Under Windows, a program named
 * by a path starting with '/' runs through a bash bridge with two loopback connections instead of
 * pipes. Output collects in buffered_ and the end of the program is kept in status_, which is
 * asked for once and then reused. A child still running when its object is destroyed is killed and
 * waited for.
 */
#include "support/child_process.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <utility>

namespace zelk::test {
namespace {

std::wstring wide_of(std::string_view text) {
  // MultiByteToWideChar reports a length of 0 as an error, so empty text is answered here.
  // Otherwise the first call only measures and the second fills the buffer; with an explicit
  // length no terminator is counted.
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
  // Whether a run of backslashes must be doubled depends on the character after it, so the run is
  // counted and written out only when that character is known.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1, the odd one escaping the quote: one backslash and
    // a quote come out as three backslashes and a quote. Before other characters the run is
    // written unchanged.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled; otherwise its last
  // backslash would escape that quote and the next argument would run into this one.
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
  // The entries lie one after another, each ended by a null, and an empty entry ends the list.
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\" name a drive's folder; they have no name to override.
    const auto name = entry.substr(0, entry.find(L'=', 1) + 1);
    // The name keeps its '=', so an added "PATH=x" replaces PATH but leaves PATHEXT alone.
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || x.starts_with(name);
    if (!overridden) block.append(entry).push_back(L'\0');
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& x : extra) block.append(x).push_back(L'\0');
  // A second null after the last entry's own marks the end of the block.
  block.push_back(L'\0');
  return block;
}

// Sets the handle to null, so closing it again does nothing; the destructor relies on this after
// close_input.
void close_handle(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// Wine starts a Linux program detached: the standard handles of STARTUPINFO do not reach it and
// CreateProcessW hands back no process handle. So the program runs under this bash script, which
// connects to our loopback listener twice: the first connection becomes the program's standard
// input and output, the second (control) carries "pid N" at once and "exit N" when it has
// ended. A test process that dies closes both, and a child reading its input sees it end.
constexpr wchar_t kBridgeScript[] =
    L"exec 3<>/dev/tcp/127.0.0.1/$1; exec 4<>/dev/tcp/127.0.0.1/$1; shift; "
    L"\"$@\" <&3 >&3 3>&- 4>&- & echo pid $! >&4; exec 3>&-; wait $!; echo exit $? >&4";
// How long the bridge may take to connect back, and the control to answer a read.
constexpr int kBridgeSeconds = 30;

// WSAStartup runs once per process, on the first call; if it failed, each later call throws again
// without another try.
void winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready) throw std::runtime_error("spawn: WSAStartup failed");
}

// Writes `none` back, so that a socket already closed or moved away is not closed twice.
void close_socket(std::uintptr_t& socket, std::uintptr_t none) {
  if (socket != none) closesocket(static_cast<SOCKET>(socket));
  socket = none;
}

// Waits up to `seconds` for the socket to become readable (or, for a listener, to hold a
// connection); a negative `seconds` waits without limit.
bool readable(SOCKET socket, int seconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{seconds, 0};
  // A timeout (0) and an error (-1) both count as not readable. A connection closed by the other
  // side does count as readable, and recv then reports its end.
  return select(0, &set, nullptr, nullptr, seconds < 0 ? nullptr : &limit) == 1;
}

// A socket that no child process inherits: a Windows child holding a copy of a Linux child's
// input would keep that input from ending.
SOCKET private_socket(SOCKET socket) {
  // An invalid socket is passed through for the caller to check.
  if (socket != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return socket;
}

}  // namespace

ChildProcess ChildProcess::create(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  if (argv.empty()) throw std::runtime_error("spawn: no program");
  if (argv[0].starts_with('/')) return create_host(argv, env);
  // Both pipes are made inheritable at first, since the child must get one end of each; our two
  // ends lose the flag below. A child that inherited in_write would hold its own input open and
  // never see it end.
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
  // Error output is not captured: it goes where the test's own goes.
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  const BOOL ok =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     block.data(), nullptr, &startup, &info);
  // Read before the CloseHandle calls, which may change the last error.
  const DWORD code = ok ? 0 : GetLastError();
  // The child has its own copies by now. While our out_write stayed open, reading the output would
  // never come to an end.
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

// Runs a Linux program through the bridge: listen on loopback, start bash with the port, accept
// the data and control connections, then wait for the process id. On return either host_pid_ or
// status_ is set.
ChildProcess ChildProcess::create_host(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  winsock_ready();
  const SOCKET listener = private_socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener == INVALID_SOCKET) throw std::runtime_error("spawn: socket failed");
  // Closes the listener and makes the exception for the caller to throw, so it may be used only
  // while the listener is open.
  const auto fail = [&](const std::string& why) {
    closesocket(listener);
    return std::runtime_error("spawn " + argv[0] + ": " + why);
  };
  // The port is left at 0 so that the system picks a free one; getsockname then reads it back for
  // the script.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 2) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw fail("no loopback listener");

  // After -c and the script, bash takes the next argument as $0 and the port as $1. The script's
  // shift drops the port, so "$@" is exactly the program and its arguments, with env and its
  // NAME=value pairs in front when there are additions.
  std::wstring line;
  append_argument(line, L"Z:\\bin\\bash");
  append_argument(line, L"-c");
  append_argument(line, kBridgeScript);
  append_argument(line, L"zelk-bridge");
  append_argument(line, std::to_wstring(ntohs(address.sin_port)));
  if (!env.empty()) {
    // The program gets the environment wine itself was started with, plus these.
    append_argument(line, L"/usr/bin/env");
    for (const auto& e : env) append_argument(line, wide_of(e));
  }
  for (const auto& a : argv) append_argument(line, wide_of(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    throw fail("Windows error " + std::to_string(GetLastError()));
  // These handles tell nothing about the Linux program; its end is reported over the control
  // connection.
  close_handle(info.hThread);
  close_handle(info.hProcess);

  // The object exists before the sockets are accepted so that it owns them, and a throw further
  // down closes them.
  ChildProcess child(nullptr, nullptr, nullptr);
  // The order matters: the script opens its second connection only after the first is made, so the
  // first one accepted carries the data and the second is the control.
  for (std::uintptr_t* end : {&child.data_, &child.control_}) {
    if (!readable(listener, kBridgeSeconds)) throw fail("the bridge did not connect");
    const SOCKET s = private_socket(::accept(listener, nullptr, nullptr));
    if (s == INVALID_SOCKET) throw fail("accept failed");
    *end = static_cast<std::uintptr_t>(s);
  }
  closesocket(listener);
  // kill and the destructor need the process id, so the child is not handed out without it. The
  // wait is entered only when the last read brought nothing new, and a bridge that dies early sets
  // status_ and ends the loop.
  while (child.host_pid_ == 0 && !child.status_) {
    const std::size_t before = child.control_buffered_.size();
    child.read_control(false);
    if (child.host_pid_ == 0 && child.control_buffered_.size() == before &&
        !readable(static_cast<SOCKET>(child.control_), kBridgeSeconds))
      throw std::runtime_error("spawn " + argv[0] + ": the bridge sent no process id");
  }
  return child;
}

// Takes in what the bridge has reported. Without `block` it returns as soon as nothing more is
// waiting; with it, it goes on until the exit status is known.
void ChildProcess::read_control(bool block) {
  // Only complete lines are taken: a "pid 12" whose newline has not arrived stays buffered, since
  // more digits may follow.
  const auto take_lines = [this] {
    for (std::size_t at; (at = control_buffered_.find('\n')) != std::string::npos;) {
      const std::string entry = control_buffered_.substr(0, at);
      control_buffered_.erase(0, at + 1);
      if (entry.starts_with("pid ")) host_pid_ = std::stoll(entry.substr(4));
      if (entry.starts_with("exit ")) status_ = std::stoi(entry.substr(5));
    }
  };
  take_lines();
  while (!status_) {
    if (!readable(static_cast<SOCKET>(control_), block ? -1 : 0)) return;
    char chunk[256];
    const int n = ::recv(static_cast<SOCKET>(control_), chunk, sizeof chunk, 0);
    if (n <= 0) {
      // The bridge itself ended without a word: as a program killed outright.
      status_ = 128 + 9;
      return;
    }
    control_buffered_.append(chunk, static_cast<std::size_t>(n));
    take_lines();
  }
}

// Unlike spawn, this leaves the input open; the child sees it end only after close_input.
ChildProcess ChildProcess::start(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  return create(argv, env);
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, std::string_view input) {
  ChildProcess child = create(argv, env);
  // send may take fewer bytes than offered, so only the count it returns is dropped from the
  // input. An error means that the child no longer reads, and the rest is given up.
  while (child.is_host() && !input.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(input.size(), 1 << 16));
    const int n = ::send(static_cast<SOCKET>(child.data_), input.data(), chunk, 0);
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  // A host child gets here with input left only when sending failed; its in_ is null, so WriteFile
  // fails at once and the loop ends.
  while (!input.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1 << 16));
    if (!WriteFile(child.in_, input.data(), chunk, &written, nullptr)) break;
    input.remove_prefix(written);
  }
  // A child that reads its input to the end would otherwise wait forever.
  child.close_input();
  return child;
}

// The source is left with null handles and kNoSocket, so its destructor has nothing to close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)),
      data_(std::exchange(other.data_, kNoSocket)),
      control_(std::exchange(other.control_, kNoSocket)),
      host_pid_(other.host_pid_),
      control_buffered_(std::move(other.control_buffered_)),
      buffered_(std::move(other.buffered_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  // Must come before the sockets are closed, because the status that wait needs arrives over the
  // control connection. For a host child, kill runs /bin/kill as a child of its own, which has
  // already been waited for when it is destroyed, so this does not recurse further.
  if (is_host() && host_pid_ > 0 && !status_) {
    kill(9);
    wait();
  } else if (process_ != nullptr && !status_) {
    TerminateProcess(process_, 1);
    wait();
  }
  close_handle(in_);
  close_handle(out_);
  close_handle(process_);
  close_socket(data_, kNoSocket);
  close_socket(control_, kNoSocket);
}

void ChildProcess::close_input() {
  // The output stays readable: only our sending half of the connection ends.
  if (data_ != kNoSocket) ::shutdown(static_cast<SOCKET>(data_), SD_SEND);
  close_handle(in_);
}

// Blocks until there is output, appends one chunk to buffered_ and answers true; false means that
// the output has ended.
bool ChildProcess::fill() {
  char chunk[4096];
  if (is_host()) {
    const int got =
        data_ == kNoSocket ? 0 : ::recv(static_cast<SOCKET>(data_), chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  DWORD n = 0;
  // Reading fails once the last writing end of the pipe is closed, which is how the end of the
  // output shows.
  if (!ReadFile(out_, chunk, sizeof chunk, &n, nullptr) || n == 0) return false;
  buffered_.append(chunk, n);
  return true;
}

void ChildProcess::kill(int signal) {
  // Once the end is known the process id may belong to another process, so nothing is sent.
  if (status_) return;
  if (is_host()) {
    // The bridge reports the signal's end as 128 plus its number, as a shell does.
    if (host_pid_ > 0)
      (void)run_process({"/bin/kill", "-" + std::to_string(signal), std::to_string(host_pid_)});
    return;
  }
  // Windows has no signals, so the exit code imitates the bridge's: kill(9) gives 137 in both
  // cases.
  if (process_ != nullptr) TerminateProcess(process_, 128 + static_cast<UINT>(signal));
}

// A zero timeout only asks. For a Windows child status_ stays unset here; wait fills it in.
bool ChildProcess::exited() {
  if (is_host()) read_control(false);
  return status_ || (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0);
}

int ChildProcess::wait() {
  // A host child has no process handle: its status comes from the control connection, and the
  // handle below serves Windows children only.
  if (is_host()) read_control(true);
  if (status_) return *status_;
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  return *status_;
}

// Here status is a plain exit code, so a program ended by kill(9) matches 137. In the POSIX
// version a program ended by a signal matches no code.
bool ProcessResult::exited_with(int code) const {
  return status == code;
}

std::filesystem::path self_executable() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    // A name that does not fit is cut off and the buffer's full size returned, so only a smaller
    // count is a complete name. Otherwise the buffer doubles: 260, 520, 1040 characters.
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

std::string host_path(const std::filesystem::path& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  // Looked up once. Only wine's kernel32 has this function; on Windows itself the pointer is null
  // and paths are returned as they are.
  static const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return path.string();
  const std::wstring full = std::filesystem::absolute(path).wstring();
  char* name = unix_name(full.c_str());
  if (name == nullptr) return path.string();
  std::string out(name);
  // The name was allocated on the process heap, and freeing it is left to us.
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

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zelk::test {
namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A pipe may take only part of the data, so the loop continues with the rest; a write
    // interrupted by a signal is repeated.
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
  // With O_CLOEXEC the child keeps none of these four descriptors. The copies that dup2 makes as
  // its input and output do not carry the flag and stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("spawn: pipe failed");
  }

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' belongs to the name, so an added "HOME=/x" does not replace HOMEPAGE.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& extra : env) overridden = overridden || extra.starts_with(name);
    if (!overridden) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // The pointers lead into the strings of `environment`, so they are taken only after the last
  // insertion, which could move the strings. The same holds for `args` below, a copy because the
  // call wants writable char pointers.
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
  // A name without a slash is searched for in PATH. The error number is the return value, not
  // errno.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // Our copies of the child's ends are closed too, whether or not the start worked: with
  // out_pipe[1] still open here, fill would never see the output end.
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

// With a pid of -1 and no descriptor, the source's destructor neither kills nor closes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie until the test process
    // ends.
    wait();
  }
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::fill() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // A signal that interrupts the read is not the end of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

void ChildProcess::kill(int signal) {
  // After wait has collected the child, its pid may be given to another process, so a known status
  // stops the signal.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
  // A child can be collected only once; later calls get the stored status.
  if (status_) return *status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw wait status, not the exit code: on Linux exit(3) is stored as 768. Use
  // exited_with to compare.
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

// The newline is removed, and a last line without one is still returned: "a\nb" gives "a", then
// "b", then none. An empty line is an empty string, so it differs from the end.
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

// Returns what read_line has not yet handed out together with everything up to the end of the
// output, so it blocks until the writing side is closed.
std::string ChildProcess::read_all() {
  while (fill()) {
  }
  return std::exchange(buffered_, {});
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input) {
  ChildProcess child = ChildProcess::spawn(argv, env, input);
  ProcessResult result;
  // The output is read to its end before waiting: a child stuck writing to a full pipe would never
  // exit.
  result.out = child.read_all();
  result.status = child.wait();
  return result;
}

}  // namespace zelk::test
