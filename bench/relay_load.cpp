// relay_load: a bounded load test of zelk-relay on loopback. Starts the relay (in memory, then
// with --db in a temporary folder), opens --sockets push WebSockets spread over --inboxes
// inboxes and keeps them read, then has --clients threads POST --posts envelopes round the
// inboxes over kept-alive connections. Prints, per run: requests per second, the median and
// 99th-percentile latency of a POST, and the relay's peak resident memory. Not a test and not
// part of CI: run it by hand on a quiet machine (build/release/bench/relay_load --help).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "transport/envelope.h"

// Command-line options become one Options value, and each chosen store gets its own pass through
// run. There a Relay starts the server process and learns its port, Listeners opens the push
// sockets on that port and drains them on a background thread, and post_all drives the client
// threads and returns their timings. The order matters: the port exists only after the relay's
// banner has been read, and the listeners must be connected before the first POST. Teardown runs
// the other way, with the sockets closed first, then the relay stopped and reaped, then its folder
// deleted. Failures on the main thread travel as exceptions to main, which turns them into exit
// status 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Written to the relay's token file and sent as the bearer token with each upgrade and POST, so
// both uses have to stay the same string.
constexpr const char* kToken = "6c6f61642d746573742d746f6b656e2d6c6f61642d746573742d746f6b656e21";

// These defaults are repeated as plain text in the usage message in main; change both together.
struct Options {
  std::size_t inboxes = 1000;
  std::size_t sockets = 5000;
  std::size_t posts = 50000;
  std::size_t clients = 16;
  std::size_t ciphertext = 200;
  unsigned threads = 4;
  std::string relay = ZELK_RELAY_PATH;
  bool memory = true;
  bool db = true;
};

// Spreads the low 32 bits of i over the key, adding the byte position so that the four-byte groups
// differ. For i = 1000 (0x3e8) the key starts e8 04 02 03 ec 08. Distinct indexes below 2^32 give
// distinct keys, and Listeners and post_all reach the same inbox by passing the same index.
zelk::Key32 inbox_key(std::size_t i) {
  zelk::Key32 k;
  for (std::size_t b = 0; b < 32; ++b)
    k.bytes[b] = static_cast<std::uint8_t>((i >> (b % 4 * 8)) + b);
  return k;
}

// Returns a connected, blocking socket that the caller must close.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // Without this, small writes could be held back while earlier data is unacknowledged, and that
  // wait would show up in the measured latencies.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may accept only part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
// makes a closed peer an error return instead of a SIGPIPE.
void send_all(int fd, std::string_view data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one response head and its body (Content-Length only, which is all the relay sends);
// returns the status.
int read_response(int fd, std::string& buffer) {
  // The buffer belongs to the connection and is passed in again for each response, so it may
  // already hold bytes when the loop starts.
  std::size_t head_end;
  char chunk[4096];
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the relay closed the connection");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Stays 0 when the head has no such field, so the response then ends with its blank line.
  std::size_t length = 0;
  const std::size_t at = buffer.find("Content-Length: ");
  // A match beyond head_end would lie in the body and is ignored. The 16 skips the field name,
  // colon and space.
  if (at != std::string::npos && at < head_end)
    length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
  // The 4 is the blank line's CR LF CR LF: a head of 60 bytes with a body of 12 makes 76.
  const std::size_t total = head_end + 4 + length;
  while (buffer.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the relay closed the connection");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // The status follows the 9 characters of "HTTP/1.1 ".
  const int status = std::atoi(buffer.c_str() + 9);
  // Only this response is removed; anything received after it stays for the next call.
  buffer.erase(0, total);
  return status;
}

// Owns the child process and the write end of its standard input, which keeps the relay running
// for as long as it is open.
struct Relay {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;

  Relay(const Options& o, const fs::path& dir, bool with_db) {
    const fs::path token = dir / "token";
    std::ofstream(token) << kToken;
    fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write);
    // Port 0 lets the system pick a free port, which the banner then reports. All connections come
    // from loopback, so the per-address limit has to be as high as the total: 5000 sockets and 16
    // clients give 5116.
    std::vector<std::string> args = {o.relay,
                                     "--token-file",
                                     token.string(),
                                     "--port",
                                     "0",
                                     "--exit-on-stdin-eof",
                                     "--threads",
                                     std::to_string(o.threads),
                                     "--max-connections",
                                     std::to_string(o.sockets + o.clients + 100),
                                     "--max-connections-per-address",
                                     std::to_string(o.sockets + o.clients + 100)};
    if (with_db) args.insert(args.end(), {"--db", (dir / "relay.db").string()});
    // Close-on-exec keeps the child from inheriting the original pipe ends; only the copies made
    // by adddup2 survive. If it inherited in[1], its own input would never reach end of file and
    // the shutdown in the destructor would hang.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // These pointers refer into the strings of args, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + o.relay);
    // The parent drops its copies of the child's ends. With out[1] still open here, the banner
    // loop below would block forever if the relay exited without printing a line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    std::string banner;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') banner.push_back(c);
    ::close(out[0]);
    const std::size_t colon = banner.rfind(':');
    if (banner.find("listening") == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("the relay did not start: " + banner);
    port = static_cast<std::uint16_t>(std::stoi(banner.substr(colon + 1)));
  }

  // The relay's peak resident memory in MiB, from /proc.
  double peak_rss_mib() const {
    // The kernel reports VmHWM in kB, so 204800 becomes 200 MiB. The process must still be running
    // when this is read; 0 means the line was not found.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
  }

  // Closing comes before waiting, since the relay would otherwise have no reason to exit. Once
  // waitpid returns, the relay no longer uses its files and the folder can go.
  ~Relay() {
    if (stdin_fd >= 0) ::close(stdin_fd);  // the relay shuts down when its input ends
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// The push sockets: opened one by one, then read by one thread until the run ends. A client
// ping every 20 s keeps the relay's idle timer from closing them.
class Listeners {
 public:
  Listeners(const Options& o, std::uint16_t port) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < o.sockets; ++i) {
      const int fd = connect_to(port);
      // Sockets go round the inboxes: 5000 over 1000 gives five each, while fewer sockets than
      // inboxes leaves some inboxes without a listener.
      const std::string key = zelk::hex_encode_32(inbox_key(i % o.inboxes));
      send_all(fd, "GET /inbox/" + key +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                       kToken + "\r\n\r\n");
      // Reading single bytes stops exactly at the end of the head, so frames that follow it are
      // left for read_loop to count. The socket turns non-blocking only after this, because
      // read_loop drains until recv has nothing more.
      std::string head;
      char c = 0;
      while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
      if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    // Started last, because the thread reads fds_ without a lock; the list must not change while
    // it runs.
    reader_ = std::thread([this] { read_loop(); });
  }

  // The reader is joined before any descriptor is closed, so it never polls or pings a closed one.
  ~Listeners() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }

  // Counts everything received after the upgrades, WebSocket framing included.
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void read_loop() {
    std::vector<epoll_event> events(256);
    char buf[65536];
    auto last_ping = Clock::now();
    while (!stop_) {
      // The 100 ms timeout bounds how long a stop request or a due ping waits when no data
      // arrives.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        for (ssize_t got;
             (got = ::recv(events[static_cast<std::size_t>(i)].data.fd, buf, sizeof buf, 0)) > 0;)
          bytes_ += static_cast<std::uint64_t>(got);
      }
      if (Clock::now() - last_ping > std::chrono::seconds(20)) {
        static const char ping[] = {'\x89', '\x80', 0, 0, 0, 0};  // masked, empty
        for (int fd : fds_) (void)::send(fd, ping, sizeof ping, MSG_NOSIGNAL);
        last_ping = Clock::now();
      }
    }
  }

  int epoll_ = -1;
  std::vector<int> fds_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
};

struct Result {
  double seconds = 0;
  std::vector<double> latencies_ms;
  // Answers with a status other than 204. Their latencies are recorded too.
  std::size_t failures = 0;
};

Result post_all(const Options& o, std::uint16_t port) {
  Result result;
  // Sized before the threads start and never resized, so each client appends to its own vector
  // without a lock.
  std::vector<std::vector<double>> per_client(o.clients);
  std::atomic<std::size_t> next{0}, failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_to(port);
      std::string buffer;
      // fetch_add hands out each index once, whichever client is free. Each client stops on its
      // first index past the end, so 16 clients and 50000 posts leave the counter at 50016.
      for (std::size_t i; (i = next.fetch_add(1)) < o.posts;) {
        zelk::transport::Envelope e;
        e.route.bytes.fill(static_cast<std::uint8_t>(i));
        e.from = inbox_key(i + 7);
        e.to = inbox_key(i % o.inboxes);
        e.n = i;
        e.ciphertext.assign(o.ciphertext, static_cast<std::uint8_t>(i));
        const std::string body = zelk::transport::write_relay_frame(e);
        const std::string request =
            "POST /inbox/" + zelk::hex_encode_32(e.to) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        // The envelope and request are built before the clock starts, so the latency covers
        // sending and the full response only.
        const auto t0 = Clock::now();
        send_all(fd, request);
        if (read_response(fd, buffer) != 204) ++failures;
        per_client[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  // The span includes starting the threads and connecting, so requests per second does too.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : per_client)
    result.latencies_ms.insert(result.latencies_ms.end(), v.begin(), v.end());
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
  result.failures = failures.load();
  return result;
}

// Expects ascending input, as post_all leaves it, and rounds the position down: for 50000 samples,
// 0.99 * 49999 = 49499.01 picks index 49499.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

void run(const Options& o, bool with_db) {
  const fs::path dir = fs::temp_directory_path() / ("relay-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The inner scope destroys the listeners and then the relay before remove_all deletes the
    // folder with the token and database.
    Relay relay(o, dir, with_db);
    const auto open_start = Clock::now();
    Listeners listeners(o, relay.port);
    const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
    const Result r = post_all(o, relay.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last pushes
    std::printf("%-7s %8zu %8zu %8zu %10.0f %8.3f %8.3f %10.1f %9zu %9.1f %10.1f\n",
                with_db ? "db" : "memory", o.inboxes, o.sockets, o.posts,
                static_cast<double>(o.posts) / r.seconds, percentile(r.latencies_ms, 0.5),
                percentile(r.latencies_ms, 0.99), relay.peak_rss_mib(), r.failures, open_s,
                static_cast<double>(listeners.bytes()) / (1024.0 * 1024.0));
    // Shows this row before the next run starts, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  fs::remove_all(dir);
}

// Zero is refused along with text such as "12x"; a count of 0 inboxes would divide by zero in the
// modulo that picks an inbox.
std::size_t count_arg(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0)
    throw std::runtime_error(std::string("bad number ") + text);
  return static_cast<std::size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Advances i past the value, so the loop's own increment lands on the next option.
      auto value = [&] {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--inboxes")
        o.inboxes = count_arg(value());
      else if (a == "--sockets")
        o.sockets = count_arg(value());
      else if (a == "--posts")
        o.posts = count_arg(value());
      else if (a == "--clients")
        o.clients = count_arg(value());
      else if (a == "--ciphertext")
        o.ciphertext = count_arg(value());
      else if (a == "--threads")
        o.threads = static_cast<unsigned>(count_arg(value()));
      else if (a == "--relay")
        o.relay = value();
      else if (a == "--memory-only")
        o.db = false;
      else if (a == "--db-only")
        o.memory = false;
      else {
        std::cout << "usage: relay_load [--inboxes N] [--sockets N] [--posts N] [--clients N]\n"
                     "                  [--ciphertext BYTES] [--threads N] [--relay PATH]\n"
                     "                  [--memory-only | --db-only]\n"
                     "defaults: 1000 inboxes, 5000 sockets, 50000 posts, 16 clients, 200 bytes,\n"
                     "4 relay threads, the zelk-relay of this build\n";
        return a == "--help" ? 0 : 2;
      }
    }
    // Each socket is a descriptor here and one in the relay.
    rlimit nofile{};
    // Raises the soft limit to the hard one. This has to happen before run, because the relay
    // inherits the limit when it is spawned.
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
      nofile.rlim_cur = nofile.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("%-7s %8s %8s %8s %10s %8s %8s %10s %9s %9s %10s\n", "store", "inboxes", "sockets",
                "posts", "req/s", "p50 ms", "p99 ms", "peak MiB", "failures", "open s",
                "pushed MiB");
    if (o.memory) run(o, false);
    if (o.db) run(o, true);
  } catch (const std::exception& e) {
    std::cerr << "relay_load: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
