/*
 * Starts a real zelk-relay as a child process, learns its ports from the first line it prints, and
 * drives its faults and counters over plain HTTP. A test CA is made before the first launch and
 * put in SSL_CERT_FILE, so that OpenSSL's default trust in this process accepts the relay's
 * certificate. The child's standard input is its lifeline: launch keeps the pipe open and stop
 * closes it to ask for a shutdown. The fault methods build a /_test/ target and pass it through
 * control to raw_request, which opens a new connection for each call.
 */
#include "support/relay_server.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
// posix_spawn takes the environment as an argument; passing this one gives the relay the test's
// variables.
extern char** environ;
#endif

namespace zelk::test {
namespace {

// A non-empty ZELK_RELAY_BIN wins over the path built into the test program; an empty one counts
// as unset.
std::filesystem::path relay_binary_path() {
  if (const char* over = std::getenv("ZELK_RELAY_BIN"); over != nullptr && *over != '\0')
    return over;
#ifdef ZELK_RELAY_PATH
  return ZELK_RELAY_PATH;
#else
  throw std::runtime_error("the path of zelk-relay is not known; set ZELK_RELAY_BIN");
#endif
}

#ifdef _WIN32
// Under wine the build machine's Linux openssl makes the CA; it reads and writes Linux paths.
constexpr char kOpenssl[] = "/usr/bin/openssl";
#else
constexpr char kOpenssl[] = "openssl";
#endif

// Takes the arguments without the program name. After the insertion args[1] is the subcommand,
// such as req, which the error names, so the list must not be empty.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  if (!run_process(args).exited_with(0))
    throw std::runtime_error("test CA: openssl " + args[1] + " failed");
}

// The test CA and a server certificate for localhost and 127.0.0.1, made once per process.
struct TestCa {
  TempDir dir;
  std::filesystem::path ca, cert, key;

  TestCa() {
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    // The commands below get paths in the form the openssl child understands, while this process
    // writes its own files through dir.
    const std::string d = host_path(dir.path());
    {
      // The enclosing block closes the stream, so the extensions are on disk before openssl reads
      // them.
      std::ofstream ext(dir / "server.ext");
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    // Both req commands make their own new P-256 key with these options; -nodes leaves it without
    // a passphrase, so nothing prompts.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // With -x509, req writes a self-signed certificate instead of a signing request.
    std::vector<std::string> make_ca = {"req", "-x509"};
    make_ca.insert(make_ca.end(), ec.begin(), ec.end());
    make_ca.insert(make_ca.end(),
                   {"-keyout", d + "/ca.key", "-out", host_path(ca), "-days", "3", "-subj",
                    "/CN=zelk-test-ca", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(make_ca);
    std::vector<std::string> make_csr = {"req"};
    make_csr.insert(make_csr.end(), ec.begin(), ec.end());
    make_csr.insert(make_csr.end(), {"-keyout", host_path(key), "-out", d + "/server.csr", "-subj",
                                     "/CN=localhost"});
    openssl(make_csr);
    // Signing comes last because it needs the CA's certificate and key as well as the server's
    // request. The extension file supplies the names that clients check, localhost and 127.0.0.1.
    openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", host_path(ca), "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", host_path(cert), "-days", "3", "-extfile",
             d + "/server.ext"});
#ifdef _WIN32
    _putenv_s("SSL_CERT_FILE", ca.string().c_str());
#else
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
#endif
  }
};

// The static is built on the first call, with other threads waiting for it. If the constructor
// throws, the next call tries again.
const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

// Keeps letters, digits, and the characters - _ . / ~ as they are, and writes any other byte as %
// and two hex digits: "a?b" becomes "a%3Fb". The unsigned char matters, since a negative value
// would break isalnum and the index into kHex.
std::string percent_encode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

#ifndef _WIN32
// Reads one line from `fd` within `limit`; the child prints its banner once its ports are bound.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // The limit covers the whole line, not each byte, so a relay that prints slowly cannot stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("zelk-relay did not report its ports");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Reading one byte at a time leaves whatever follows the line break in the pipe.
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("zelk-relay ended before reporting its ports");
    if (c == '\n') return line;
    line.push_back(c);
  }
}
#endif

std::uint16_t port_after(const std::string& banner, const std::string& label) {
  const std::size_t at = banner.find(" " + label + "=");
  if (at == std::string::npos) return 0;
  // This is the position of the space that ends the endpoint. For the last field it is npos, and
  // substr then stops at the end of the banner.
  const std::size_t colon = banner.find_first_of(' ', at + 1);
  const std::string endpoint = banner.substr(at + label.size() + 2, colon - at - label.size() - 2);
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

}  // namespace

// A status of 0 matches any status. The prefix is compared with the whole target, query included,
// so an empty prefix matches every target.
int RelayStats::count(std::string_view method, std::string_view prefix, int status) const {
  int n = 0;
  for (const auto& r : requests)
    if (r.method == method && std::string_view(r.target).starts_with(prefix) &&
        (status == 0 || r.status == status))
      ++n;
  return n;
}

std::filesystem::path RelayServer::ca_file() {
  return test_ca().ca;
}
std::filesystem::path RelayServer::binary() {
  return relay_binary_path();
}

RelayServer::RelayServer(RelayOptions options) : options_(std::move(options)) {}

std::unique_ptr<RelayServer> RelayServer::start(RelayOptions options) {
  // Called even without TLS, so that SSL_CERT_FILE is set before the relay starts.
  test_ca();
  std::unique_ptr<RelayServer> server(new RelayServer(std::move(options)));
  // The pointer already owns the server here, so if launch throws, the destructor stops a child
  // that was started.
  server->launch();
  return server;
}

RelayServer::~RelayServer() {
  stop();
}

// Shared by start and restart, and expects no child to be running. It uses only options_ and fresh
// values, so a restarted relay keeps its token and database.
void RelayServer::launch() {
  static TempDir tokens;
  static std::mutex tokens_mutex;
  static int next_token_file = 0;
  std::filesystem::path token_file;
  {
    // Servers may be started from several threads; the lock gives each launch its own file name.
    std::lock_guard lock(tokens_mutex);
    token_file = tokens / ("token-" + std::to_string(++next_token_file));
  }
  {
    std::ofstream out(token_file);
    out << options_.token;
  }
  // The relay refuses a token file that other users could read.
#ifdef _WIN32
  // Wine makes files with the Linux user's default mode; the Linux chmod narrows it.
  if (!run_process({"/bin/chmod", "600", host_path(token_file)}).exited_with(0))
    throw std::runtime_error("cannot make the token file private");
#else
  std::filesystem::permissions(
      token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // Port 0 makes the relay choose free ports, which is why its banner must be read. With
  // --exit-on-stdin-eof it also ends if the test process dies, because the pipe then closes.
  std::vector<std::string> args = {
      relay_binary_path().string(), "--token-file", host_path(token_file), "--port", "0",
      "--exit-on-stdin-eof"};
  if (options_.tls) {
    const TestCa& ca = test_ca();
    args.insert(args.end(),
                {"--tls-port", "0", "--cert", host_path(ca.cert), "--key", host_path(ca.key)});
  }
  if (options_.test_faults) args.emplace_back("--test-faults");
  if (!options_.db.empty()) args.insert(args.end(), {"--db", host_path(options_.db)});
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

#ifdef _WIN32
  child_.emplace(ChildProcess::start(args));
  const std::optional<std::string> line = child_->read_line();
  if (!line) {
    stop();
    throw std::runtime_error("zelk-relay ended before reporting its ports");
  }
  const std::string banner = *line;
#else

  // Close-on-exec keeps these descriptors out of other children. A stray copy of in[1] would hold
  // the relay's input open after stop closes it. The dup2 actions give the relay its own two ends
  // as standard input and output.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has just closed its copies of the child's ends; while it held out[1], a relay that
  // died early would never show as end of output.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // The members are set before the banner is read, so that stop can end and reap the child if
  // reading fails.
  pid_ = pid;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  std::string banner;
  try {
    banner = read_line(stdout_fd_, std::chrono::seconds(20));
  } catch (...) {
    stop();
    throw;
  }
#endif
  plain_port_ = port_after(banner, "plain");
  tls_port_ = port_after(banner, "tls");
  // A missing TLS port is an error only when TLS was asked for.
  if (plain_port_ == 0 || (options_.tls && tls_port_ == 0)) {
    stop();
    throw std::runtime_error("unexpected banner from zelk-relay: " + banner);
  }
}

#ifdef _WIN32
// Waits up to 10 seconds after closing the input, then kills the child. Either way it is waited
// for before the handle is dropped, and a second call returns 0 at once.
int RelayServer::stop() {
  if (!child_) return 0;
  child_->close_input();  // the relay shuts down when its standard input ends
  const auto start = std::chrono::steady_clock::now();
  while (!child_->exited() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!child_->exited()) child_->kill(9);
  const int status = child_->wait();
  child_.reset();
  return status;
}
#else
// Asks in steps: end of input at once, SIGTERM after 5 seconds, SIGKILL after 10. The result
// follows the shell's rule, so a normal exit gives its own code, SIGTERM gives 128 + 15 = 143 and
// SIGKILL 137. Clearing pid_ makes a repeated call, such as the destructor's, return 0 without
// effect.
int RelayServer::stop() {
  if (pid_ <= 0) return 0;
  ::close(stdin_fd_);  // the relay shuts down when its standard input ends
  stdin_fd_ = -1;
  int status = 0;
  bool exited = false;
  const auto start = std::chrono::steady_clock::now();
  bool termed = false;
  while (!exited) {
    // WNOHANG returns 0 while the relay still runs, which lets the loop keep its own time limits.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      exited = true;
      break;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!termed && waited > std::chrono::seconds(5)) {
      ::kill(pid_, SIGTERM);
      termed = true;
    }
    if (waited > std::chrono::seconds(10)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(stdout_fd_);
  stdout_fd_ = -1;
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
#endif

// The relay chooses its ports anew, so URLs taken before a restart must be fetched again.
void RelayServer::restart() {
  stop();
  launch();
}

std::string RelayServer::http_url() const {
  return "http://127.0.0.1:" + std::to_string(plain_port_);
}
// Uses the name localhost, which the test certificate covers along with 127.0.0.1.
std::string RelayServer::https_url() const {
  return "https://localhost:" + std::to_string(tls_port_);
}

// One blocking exchange on the plain port, returning the status and the body. "Connection: close"
// asks the relay to end the connection after its answer, so reading to the end replaces any
// parsing of the response's length. Connection and send failures throw, while an HTTP error status
// is returned to the caller.
std::pair<int, std::string> RelayServer::raw_request(const std::string& method,
                                                     const std::string& target,
                                                     const std::string& body, bool with_token) {
#ifdef _WIN32
  static const bool winsock_ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_ready) throw std::runtime_error("WSAStartup failed");
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
  const auto close_socket = [](SOCKET s) { ::closesocket(s); };
  constexpr int kNoSignal = 0;
  using Length = int;
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const auto close_socket = [](int s) { ::close(s); };
  constexpr int kNoSignal = MSG_NOSIGNAL;
  using Length = std::size_t;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(plain_port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(fd);
    throw std::runtime_error("cannot reach zelk-relay");
  }
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
      (with_token ? "Authorization: Bearer " + options_.token + "\r\n" : std::string()) +
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may accept only part of the request, so it continues from the count already sent.
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n =
        ::send(fd, request.data() + sent, static_cast<Length>(request.size() - sent), kNoSignal);
    if (n <= 0) {
      close_socket(fd);
      throw std::runtime_error("cannot talk to zelk-relay");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[4096];
  for (int n; (n = static_cast<int>(::recv(fd, buf, sizeof buf, 0))) > 0;)
    response.append(buf, static_cast<std::size_t>(n));
  close_socket(fd);
  const std::size_t space = response.find(' ');
  // In "HTTP/1.1 404 Not Found" the first space is at 8, and atoi reads 404 and stops at the next
  // space. A response without a space gives status 0.
  const int status = space == std::string::npos ? 0 : std::atoi(response.c_str() + space + 1);
  const std::size_t head_end = response.find("\r\n\r\n");
  return {status, head_end == std::string::npos ? std::string() : response.substr(head_end + 4)};
}

// Any status outside 200 to 299 throws with the relay's answer in the message, so a fault that
// could not be set fails the test at that call.
std::string RelayServer::control(const std::string& method, const std::string& target,
                                 const std::string& body) {
  auto [status, payload] = raw_request(method, target, body);
  if (status < 200 || status >= 300)
    throw std::runtime_error("control " + target + " failed: " + std::to_string(status) + " " +
                             payload);
  return payload;
}

void RelayServer::force_status(const std::string& path, int status, long count,
                               const std::string& method, const std::string& location) {
  // Encoding the path keeps a ? or & inside it from being taken as part of this request's own
  // query.
  std::string target = "/_test/fault?path=" + percent_encode(path) +
                       "&status=" + std::to_string(status) + "&count=" + std::to_string(count);
  // Empty filters are left out of the query altogether, not sent as empty values.
  if (!method.empty()) target += "&method=" + percent_encode(method);
  if (!location.empty()) target += "&location=" + percent_encode(location);
  control("POST", target);
}

void RelayServer::close_websockets_on_accept(const std::string& key_hex, long count) {
  control("POST", "/_test/ws-close?key=" + key_hex + "&count=" + std::to_string(count));
}

void RelayServer::drop_websockets(const std::string& key_hex) {
  control("POST", "/_test/drop?key=" + key_hex);
}

void RelayServer::inject(const std::string& key_hex, const std::string& raw, Where where,
                         bool binary) {
  const char* w = where == Where::Inbox ? "inbox" : where == Where::Push ? "push" : "both";
  // The raw message travels as the request body, so its bytes need no encoding.
  control("POST", "/_test/inject?key=" + key_hex + "&where=" + w + (binary ? "&binary=1" : ""),
          raw);
}

void RelayServer::pad_inbox(const std::string& key_hex, std::size_t bytes, long count) {
  control("POST", "/_test/pad-inbox?key=" + key_hex + "&bytes=" + std::to_string(bytes) +
                      "&count=" + std::to_string(count));
}

void RelayServer::reset_faults() {
  control("POST", "/_test/reset");
}

// Reads the answer as words separated by white space: a known name takes the values after it, and
// an unknown word is skipped. For example, "ws_open ab12 2" sets ws_open["ab12"] to 2.
RelayStats RelayServer::stats() {
  RelayStats s;
  std::istringstream in(control("GET", "/_test/stats"));
  std::string word;
  while (in >> word) {
    if (word == "client_connections") {
      in >> s.client_connections;
    } else if (word == "ws_upgrades") {
      in >> s.ws_upgrades;
    } else if (word == "msg_posts") {
      in >> s.msg_posts;
    } else if (word == "upd_posts") {
      in >> s.upd_posts;
    } else if (word == "ws_open") {
      std::string key;
      int n = 0;
      in >> key >> n;
      s.ws_open[key] = n;
    } else if (word == "request") {
      RelayStats::Request r;
      in >> r.method >> r.target >> r.status;
      s.requests.push_back(std::move(r));
    }
  }
  return s;
}

// Tests the condition before looking at the clock, so it runs at least once even with a limit of
// zero, and once more after the last sleep. The limit does not interrupt a condition that blocks.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelk::test
