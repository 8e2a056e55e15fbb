// The relay server: inbox and bootstrap requests over HTTP/1.1, and a push WebSocket per
// open inbox, on one plain port and one TLS port, every request behind the bearer token.
// run_server owns one I/O thread (the caller's) on which every connection, the store and the
// test-only fault state live, so none of them needs a lock. It returns after a clean
// shutdown (SIGINT, SIGTERM, or the end of standard input when asked), once every socket
// has been closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_store.h"

namespace zelk::relay {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> plain_port;  // 0 picks a free port
  std::optional<std::uint16_t> tls_port;
  std::string cert_file;  // PEM chain and key of the TLS port
  std::string key_file;
  std::string token;  // secret: compared, never logged
  // Enables the /_test/ control requests: forced statuses and redirects, WebSockets closed at
  // once or dropped, raw records injected, and the request log.
  bool test_faults = false;
  bool exit_on_stdin_eof = false;
  bool verbose = false;
};

// Binds the ports, prints "zelk-relay listening plain=HOST:PORT tls=HOST:PORT" (the
// configured ones) on standard output, and serves until shutdown. Returns the exit status:
// 0 after a clean shutdown, 1 when the ports or the TLS files cannot be set up.
[[nodiscard]] int run_server(const ServerConfig& config, RelayStore& store);

}  // namespace zelk::relay
