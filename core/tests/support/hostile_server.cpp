/*
 * Runs a loopback listener whose acceptor thread gives each connection a handler thread, which
 * reads the request head and then acts out the configured behaviour. Waits for input are 50 ms
 * polls, so a loop with nothing to read soon sees the stop flag. Shutdown depends on order: the
 * flag is set, the acceptor joined, the sockets shut down to free handlers stuck in a send, and
 * then the handlers joined.
 */
#include "support/hostile_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/openssl_exit.h"

namespace zelk::test {
namespace {

using Socket = HostileServer::Socket;

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
constexpr int kShutBoth = SD_BOTH;
bool invalid(Socket fd) {
  return fd == INVALID_SOCKET;
}
void close_socket(Socket fd) {
  ::closesocket(fd);
}
// True when the socket has something to read within `ms`.
bool readable(Socket fd, int ms) {
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}
long send_some(Socket fd, std::string_view data) {
  return ::send(fd, data.data(), static_cast<int>(data.size()), 0);
}
long recv_some(Socket fd, char* buf, std::size_t size) {
  return ::recv(fd, buf, static_cast<int>(size), 0);
}
void start_sockets() {
  // A function-local static runs WSAStartup once per process, even when servers are built on
  // several threads.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!ready) throw std::runtime_error("WSAStartup failed");
}
#else
constexpr int kShutBoth = SHUT_RDWR;
bool invalid(Socket fd) {
  return fd < 0;
}
void close_socket(Socket fd) {
  ::close(fd);
}
bool readable(Socket fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}
long send_some(Socket fd, std::string_view data) {
  // MSG_NOSIGNAL turns a write to a peer that has left into an error return; without it SIGPIPE
  // could end the whole test process.
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}
long recv_some(Socket fd, char* buf, std::size_t size) {
  return ::recv(fd, buf, size, 0);
}
void start_sockets() {}
#endif

// A send may take only part of the data, so the loop drops what was sent and repeats. False means
// that the connection failed.
bool send_all(Socket fd, std::string_view data) {
  while (!data.empty()) {
    const long n = send_some(fd, data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of the request head; false when the peer left or the server stops.
bool read_head(Socket fd, std::string& head, const std::atomic<bool>& stop) {
  char buf[4096];
  // A head may arrive in several pieces, so the whole text is searched again after each read.
  // Bytes that follow the blank line stay in head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop.load()) return false;
    if (!readable(fd, 50)) continue;
    const long n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Header names are case-insensitive, so the search runs on lowered copies, but the value is cut
// from the original because a WebSocket key is case-sensitive. The leading line break makes the
// name match only at the start of a line. A missing header gives an empty string.
std::string header_value(const std::string& head, std::string name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // The 3 stands for CR, LF and the colon: for the 17 characters of Sec-WebSocket-Key the value
  // starts at at + 20, before spaces are skipped.
  std::size_t start = at + name.size() + 3;
  const std::size_t end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') ++start;
  return head.substr(start, end - start);
}

// The WebSocket handshake proves itself with the base64 of the SHA-1 of the key joined to a fixed
// GUID. The 20-byte digest becomes 28 characters, which fit in out with the terminating null.
std::string websocket_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  keep_openssl_at_exit();  // this process's clients may still be inside OpenSSL at its exit
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64] = {0};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Waits until the peer leaves or the server stops, dropping whatever arrives.
void drain(Socket fd, const std::atomic<bool>& stop) {
  char buf[4096];
  while (!stop.load()) {
    if (!readable(fd, 50)) continue;
    if (recv_some(fd, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

HostileServer::HostileServer(Behaviour behaviour, std::chrono::milliseconds drip_interval)
    : behaviour_(behaviour), drip_interval_(drip_interval) {
  start_sockets();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (invalid(listen_fd_)) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back for the URLs.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<int>(sizeof addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because accept_loop needs the listening socket.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
  stop_.store(true);
  // Once the acceptor has ended, no handler can be added, so handlers_ can be walked below without
  // the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (Socket fd : open_fds_) ::shutdown(fd, kShutBoth);
  }
  for (auto& t : handlers_) t.join();
  close_socket(listen_fd_);
}

void HostileServer::accept_loop() {
  while (!stop_.load()) {
    if (!readable(listen_fd_, 50)) continue;
    const Socket fd = ::accept(listen_fd_, nullptr, nullptr);
    if (invalid(fd)) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // The socket is listed before its handler starts, so the destructor can reach every connection
    // that has a running handler.
    open_fds_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      serve(fd);
      ::shutdown(fd, kShutBoth);
    });
  }
}

void HostileServer::serve(Socket fd) {
  std::string head;
  if (!read_head(fd, head, stop_)) return;
  switch (behaviour_) {
    case Behaviour::Silent:
      drain(fd, stop_);
      return;
    case Behaviour::Drip: {
      // The promised length keeps the client waiting for more: at one byte a second, 100000 bytes
      // take over 27 hours.
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
      while (!stop_.load()) {
        if (!send_all(fd, "x")) return;
        // The interval is slept in 10 ms slices so that a long one cannot hold up the destructor's
        // join.
        for (auto slept = std::chrono::milliseconds(0); slept < drip_interval_ && !stop_.load();
             slept += std::chrono::milliseconds(10))
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    case Behaviour::UpgradeThenDeaf: {
      const std::string key = header_value(head, "Sec-WebSocket-Key");
      if (!send_all(fd,
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        websocket_accept(key) + "\r\n\r\n"))
        return;
      // Counted only after the whole answer was sent, so a failed handshake does not show in
      // upgrades().
      upgrades_.fetch_add(1);
      drain(fd, stop_);
      return;
    }
  }
}

}  // namespace zelk::test
