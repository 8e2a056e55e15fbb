// A real zelk-relay process on free loopback ports (plain HTTP, and TLS with a certificate of a
// test CA made at first use), started and stopped by one test; the transport and engine suites
// share it. The CA is trusted through SSL_CERT_FILE, which the first start (or ca_file) sets
// for the whole process: do that before creating any relay client. Also drives the server's
// test-only faults and reads its request log. One thread uses a RelayServer at a time; failures
// to start or to control the server throw std::runtime_error.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace zelk::test {

// A token of the documented form (64 lowercase hex digits).
inline constexpr std::string_view kRelayTestToken =
    "7a656c6b2d746573742d746f6b656e2d7a656c6b2d746573742d746f6b656e21";

struct RelayOptions {
  bool tls = true;
  bool test_faults = true;
  std::string token = std::string(kRelayTestToken);
  std::filesystem::path db{};  // empty: in memory only
  std::vector<std::string> extra_args{};
};

struct RelayStats {
  struct Request {
    std::string method;
    std::string target;  // path and query
    int status = 0;
  };
  // TCP connections of clients (the helper's own control connections are not counted).
  long client_connections = 0;
  long ws_upgrades = 0;
  long msg_posts = 0;
  long upd_posts = 0;
  std::map<std::string, int> ws_open;  // open push sockets per inbox key
  std::vector<Request> requests;       // in arrival order, control requests left out

  // Requests with this method whose target starts with `prefix`, and with this status unless
  // it is 0. WebSocket upgrades are logged with status 101.
  int count(std::string_view method, std::string_view prefix, int status = 0) const;
};

class RelayServer {
 public:
  enum class Where { Inbox, Push, Both };

  [[nodiscard]] static std::unique_ptr<RelayServer> start(RelayOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Ends the process cleanly (end of its standard input, then SIGTERM, SIGKILL only after
  // 10 s) and returns its exit status; 0 after a clean shutdown. Idempotent.
  int stop();
  // A new process with the same options (and database file), on new ports.
  void restart();
#ifdef _WIN32
  bool running() const {
    return child_.has_value();
  }
#else
  bool running() const {
    return pid_ > 0;
  }
  // The server process, for tests that stop and continue it (SIGSTOP, SIGCONT).
  pid_t pid() const {
    return pid_;
  }
#endif

  std::string http_url() const;   // "http://127.0.0.1:PORT"
  std::string https_url() const;  // "https://localhost:PORT"; needs tls
  std::uint16_t http_port() const {
    return plain_port_;
  }
  const std::string& token() const {
    return options_.token;
  }
  static std::filesystem::path ca_file();
  // The zelk-relay executable (ZELK_RELAY_BIN overrides the one built with the tests).
  static std::filesystem::path binary();

  // Test-only faults.
  // The next `count` requests (-1: all) on `path` (and `method`, when given) get `status`, with
  // a Location header when `location` is given. Applies to WebSocket upgrades too.
  void force_status(const std::string& path, int status, long count = -1,
                    const std::string& method = "", const std::string& location = "");
  // The next `count` WebSockets of the inbox are closed right after the upgrade.
  void close_websockets_on_accept(const std::string& key_hex, long count = -1);
  // Ends every open WebSocket of the inbox at once, without a Close frame.
  void drop_websockets(const std::string& key_hex);
  // Stores `raw` in the inbox unchecked and/or pushes it to the inbox's open WebSockets.
  void inject(const std::string& key_hex, const std::string& raw, Where where = Where::Both,
              bool binary = false);
  // The next `count` inbox reads answer a body padded with spaces to exactly `bytes`.
  void pad_inbox(const std::string& key_hex, std::size_t bytes, long count = -1);
  void reset_faults();
  RelayStats stats();
  // One request on the plain port, outside the client under test: the status and the body.
  std::pair<int, std::string> raw_request(const std::string& method, const std::string& target,
                                          const std::string& body = {}, bool with_token = true);
  int open_websockets(const std::string& key_hex) {
    auto s = stats();
    auto it = s.ws_open.find(key_hex);
    return it == s.ws_open.end() ? 0 : it->second;
  }

 private:
  explicit RelayServer(RelayOptions options);
  void launch();
  std::string control(const std::string& method, const std::string& target,
                      const std::string& body = {});

  RelayOptions options_;
  std::filesystem::path dir_;
#ifdef _WIN32
  // The Linux zelk-relay, started through wine; it ends when its input is closed.
  std::optional<ChildProcess> child_;
#else
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
#endif
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
};

// Polls `condition` every few milliseconds until it holds or `limit` has passed. The limit only
// bounds a broken test; no test depends on how long anything takes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zelk::test
