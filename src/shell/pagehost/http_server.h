// A small HTTP/1.1 server for the page host: loopback only, one thread per connection,
// keep-alive, bodies by Content-Length only. It knows nothing of the page or the commands:
// each request goes to the handler, whose response it writes back. The handler runs on the
// connection's thread and may block; it must be safe to call from several threads at once.
// `run` returns once `stop` is called (from any thread, or a signal handler), after every
// connection has been closed and its thread joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::pagehost {

struct HttpRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value; null when the request has none.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  bool head_only = false;  // a HEAD request: headers with the body's length, no body
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Largest request head and body accepted; larger requests get 431 or 413 and the connection
// is closed.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

class HttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port). Fails with the system's text.
  [[nodiscard]] static std::expected<HttpServer, std::string> bind_loopback(std::uint16_t port);

  HttpServer(HttpServer&& other) noexcept;
  HttpServer& operator=(HttpServer&&) = delete;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Serves until stop(); see the header comment. `on_stop` runs once the server stops taking
  // connections and before it waits for the open ones, so the caller can cut short work that
  // they wait for.
  void run(const HttpHandler& handler, const std::function<void()>& on_stop = {});
  // Async-signal-safe: writes one byte to the server's wake-up pipe.
  void stop() const;

 private:
  HttpServer(int listen_fd, int wake_read, int wake_write, std::uint16_t port)
      : listen_fd_(listen_fd), wake_read_(wake_read), wake_write_(wake_write), port_(port) {}

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
};

// The reason phrase of a status code this server sends.
[[nodiscard]] std::string_view status_text(int status);

// Parses one request head (request line and headers, without the final empty line).
// std::nullopt for anything that is not HTTP/1.0 or HTTP/1.1 of the expected form.
struct ParsedHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::map<std::string, std::string> headers;
};
[[nodiscard]] std::optional<ParsedHead> parse_request_head(std::string_view head);

}  // namespace zelk::pagehost
