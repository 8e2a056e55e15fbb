// Plain sockets to a relay on loopback, for what the real client never does: requests with
// chosen headers, heads without their bodies, idle connections, WebSockets that never read.
// Every read is bounded by a receive time-out, which only stops a broken test. One thread
// per RawSocket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::relay::testing {

class RawSocket {
 public:
  // Connects to 127.0.0.1:port; a receive buffer of `rcvbuf` bytes when given, set before
  // connecting so that the advertised window stays small. From another loopback address
  // (127.0.0.2, say) when `from` is given, for a peer that the relay tells apart.
  explicit RawSocket(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return;
      }
    }
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
      if (fd_ < 0) return false;
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `end` has arrived (everything read so far is returned, `end` included), or
  // the peer closes or the time-out strikes (what arrived until then).
  std::string read_until(std::string_view end) {
    std::string out;
    char c = 0;
    while (fd_ >= 0 && !out.ends_with(end)) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }

  std::string read_all() {
    std::string out;
    char buf[4096];
    for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // The status of a response head ("HTTP/1.1 401 ..."), 0 when there is none.
  static int status_of(std::string_view response) {
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::atoi(std::string(response.substr(9, 3)).c_str());
  }
  static std::string body_of(std::string_view response) {
    const std::size_t at = response.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
  }

 private:
  int fd_ = -1;
};

// One request on a fresh connection ("Connection: close"), `headers` given whole (each line
// with its CRLF). The status (0 when the relay closed without answering) and the body.
inline std::pair<int, std::string> request(std::uint16_t port, std::string_view method,
                                           std::string_view target, std::string_view headers,
                                           std::string_view body = {}, const char* from = nullptr) {
  RawSocket s(port, 0, from);
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + std::string(body);
  if (!s.send(text)) return {0, {}};
  const std::string response = s.read_all();
  return {RawSocket::status_of(response), RawSocket::body_of(response)};
}

inline std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// Opens a push WebSocket on the inbox and reads the handshake's answer; the socket is left
// unread from then on. Empty when the upgrade was refused.
inline RawSocket open_websocket(std::uint16_t port, std::string_view key_hex,
                                std::string_view token, int rcvbuf = 0) {
  RawSocket s(port, rcvbuf);
  const std::string head = "GET /inbox/" + std::string(key_hex) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n" +
                           bearer(token) + "\r\n";
  if (!s.send(head) || RawSocket::status_of(s.read_until("\r\n\r\n")) != 101) s.close();
  return s;
}

}  // namespace zelk::relay::testing
