// A small HTTPS server on a free loopback port for the updater's tests: it answers GET
// requests from a table of routes, with a given status, body, redirect, a body cut short
// after some bytes (the announced length stays whole), a body dripped one byte at a time, or
// a body without end.
// One connection at a time, served on a thread of its own; routes can change while it runs.
// Failures to start throw std::runtime_error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zelk::updater::test {

struct Route {
  int status = 200;
  std::string body;
  std::optional<std::size_t> cut_after;  // send only this many bytes of the body, then close
  std::string location;                  // a Location header, for redirects
  // When set, the body goes out one byte per interval, until it is all sent, the client has
  // gone or the server stops.
  std::chrono::milliseconds drip_every{0};
  // When set, no length is announced and `body` goes out again and again, until the client
  // has gone or the server stops: a download that never ends.
  bool endless = false;
};

class HttpsTestServer {
 public:
  // Serves with this certificate chain and key (PEM files).
  [[nodiscard]] static std::unique_ptr<HttpsTestServer> start(const std::filesystem::path& cert,
                                                              const std::filesystem::path& key);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void set(const std::string& path, Route route);
  // "https://localhost:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // Requests for `path` that reached the server (after the TLS handshake).
  int requests(const std::string& path) const;

 private:
  HttpsTestServer() = default;
  void serve();
  void handle(int client);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};  // set by the destructor; ends a drip
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
};

}  // namespace zelk::updater::test
