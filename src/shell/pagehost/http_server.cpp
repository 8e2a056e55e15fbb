/*
 * Accepts loopback HTTP connections on the thread that calls run and answers each on a thread of
 * its own, one request after another. Bytes pass from the socket into a per-connection buffer, are
 * cut into head and body, checked, handed to the handler as an HttpRequest, and the response is
 * written back as text. The accepting thread alone owns the connection list and closes the
 * connection sockets; a connection thread reports its end through an atomic flag. A pipe polled
 * beside the listening socket ends the loop, after which the connections are shut down and joined.
 */
#include "pagehost/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zelk::pagehost {
namespace {

// A connection idle this long between requests is closed; browsers open a new one.
constexpr int kIdleSeconds = 120;

// Changes ASCII letters only, so the result does not depend on the locale. Header names pass
// through here before they become map keys.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// send may take only part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// turns a vanished peer into an error return; without it SIGPIPE could end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Content-Length is the size of the body even when head_only keeps the body itself out, so HEAD
// announces the length GET would have.
std::string serialize(const HttpResponse& r, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(status_text(r.status)) + "\r\n";
  // A 204 has neither body nor length: the next response starts right after its head.
  if (r.status != 204) {
    out += "Content-Type: " + r.content_type +
           "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!r.head_only && r.status != 204) out += r.body;
  return out;
}

// One connection: requests read and answered in turn until the peer closes, asks to close,
// sends something unreadable, or stays idle.
void serve_connection(int fd, const HttpHandler& handler) {
  // Holds bytes received but not yet consumed. It outlives a single request, because one recv may
  // bring the end of one request together with the start of the next.
  std::string buffer;
  char chunk[16 * 1024];
  auto fill = [&]() -> bool {
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // closed, reset, idle time-out or shut down
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  // Answers with "Connection: close", and each caller returns straight after: once a request is
  // refused, the rest of the buffer is not read as another one.
  auto refuse = [&](int status) {
    HttpResponse r{status, "text/plain; charset=utf-8", std::string(status_text(status)) + "\n"};
    (void)send_all(fd, serialize(r, false));
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) return refuse(431);
      if (!fill()) return;
    }
    // The check in the loop sees only buffers without a head end. With 65000 bytes buffered and
    // the end arriving at 70000 in the next chunk, the loop stops normally and this line refuses
    // the head.
    if (head_end > kMaxHeadBytes) return refuse(431);
    auto head = parse_request_head(std::string_view(buffer).substr(0, head_end));
    if (!head) return refuse(400);
    buffer.erase(0, head_end + 4);

    if (head->headers.contains("transfer-encoding")) return refuse(501);
    std::size_t length = 0;
    if (auto it = head->headers.find("content-length"); it != head->headers.end()) {
      const std::string& v = it->second;
      // Nine digits at most, so stoul can neither throw nor overflow. 16777217 passes here and
      // gets 413 below; a ten-digit length gets 400.
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400);
      length = std::stoul(v);
      if (length > kMaxBodyBytes) return refuse(413);
    }
    while (buffer.size() < length) {
      if (!fill()) return;
    }

    HttpRequest request{std::move(head->method), std::move(head->target), std::move(head->headers),
                        buffer.substr(0, length)};
    buffer.erase(0, length);
    const std::string* connection = request.header("connection");
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay. The version
    // is still readable here because only the other members of head were moved out.
    const bool keep_alive = head->version == "HTTP/1.1"
                                ? !(connection != nullptr && lower(*connection) == "close")
                                : (connection != nullptr && lower(*connection) == "keep-alive");
    HttpResponse response = handler(request);
    response.head_only = request.method == "HEAD";
    if (!send_all(fd, serialize(response, keep_alive)) || !keep_alive) return;
  }
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  // The keys are in lower case and the name is looked up unchanged, so callers must pass it in
  // lower case.
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

std::string_view status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::optional<ParsedHead> parse_request_head(std::string_view head) {
  ParsedHead out;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // Exactly two spaces are accepted. For "GET /a HTTP/1.1" they are at 3 and 6, so the target is
  // the 6 - 3 - 1 = 2 characters from 4. Passing npos on avoids searching from npos + 1, which
  // wraps to 0.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(line.substr(sp2 + 1));
  if (out.method.empty() || !std::ranges::all_of(out.method, is_token_char)) return std::nullopt;
  if (out.target.empty() || out.target.front() != '/') return std::nullopt;
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return std::nullopt;

  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    // The last field has no line end, since the caller cuts the head before the empty line. Then
    // at becomes head.size() + 2 and the loop ends.
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    // A space is no token character, so "Host : x" and continuation lines that begin with a space
    // are refused.
    if (!std::ranges::all_of(name, is_token_char)) return std::nullopt;
    const std::string_view value = trim(field.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    std::string key = lower(name);
    // A repeated Host or Content-Length could make two readers see two requests.
    if ((key == "host" || key == "content-length") && out.headers.contains(key))
      return std::nullopt;
    auto [it, inserted] = out.headers.emplace(std::move(key), std::string(value));
    // Other repeated headers are joined in order of arrival: "a" and then "b" are stored as "a,
    // b".
    if (!inserted) it->second += ", " + std::string(value);
  }
  return out;
}

std::expected<HttpServer, std::string> HttpServer::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                           std::strerror(error));
  }
  // With port 0 the system picks the port; reading the address back gives the real number.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string("pipe: ") + std::strerror(error));
  }
  return HttpServer(fd, wake[0], wake[1], ntohs(addr.sin_port));
}

// The moved-from server keeps -1 in each descriptor, so its destructor closes nothing.
HttpServer::HttpServer(HttpServer&& other) noexcept
    : listen_fd_(std::exchange(other.listen_fd_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)),
      port_(other.port_) {}

HttpServer::~HttpServer() {
  for (int fd : {listen_fd_, wake_read_, wake_write_})
    if (fd >= 0) ::close(fd);
}

void HttpServer::stop() const {
  const char byte = 1;
  // The result can be ignored: the write end does not block, and a full pipe is readable anyway.
  // The byte is never read out, so a stop made before run still takes effect.
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
}

void HttpServer::run(const HttpHandler& handler, const std::function<void()>& on_stop) {
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // Touched by this thread only; each connection thread sets only its own `done`.
  std::list<Connection> connections;
  // Shutdown wakes a thread blocked in recv or send so that join can return. The descriptor is
  // closed only after the join; otherwise its number could be reused while the thread still held
  // it.
  auto reap = [&](bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (all) ::shutdown(it->fd, SHUT_RDWR);
      if (all || it->done.load()) {
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  };

  for (;;) {
    // The one-second limit lets finished connections be reaped even when no new one arrives.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    reap(false);
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // After this time recv fails, fill returns false and the connection ends, also in the middle
    // of a request.
    const timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread keeps a reference to this element; a list never moves its elements, as a vector
    // could.
    Connection& c = connections.emplace_back();
    c.fd = fd;
    c.thread = std::thread([&handler, &c] {
      serve_connection(c.fd, handler);
      ::shutdown(c.fd, SHUT_RDWR);
      c.done.store(true);
    });
  }
  // Must come before the final reap, whose joins wait for handlers still running.
  if (on_stop) on_stop();
  reap(true);
}

}  // namespace zelk::pagehost
