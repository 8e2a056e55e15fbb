// The relay server's network side: inbox and bootstrap requests over HTTP/1.1, and a push
// WebSocket per open inbox, on one plain port and one TLS port. run_server runs a pool of
// I/O threads (the caller's among them); each connection lives on a strand of its own, and
// everything shared between connections lives in the RelayService under its lock. It
// returns after a clean shutdown (SIGINT, SIGTERM, or the end of standard input when
// asked), once every socket has been closed.
#pragma once

#include <cstddef>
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
  unsigned threads = 4;
  // Connections beyond either cap are closed as soon as they are accepted. The total is also
  // kept below the process's descriptor limit.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 256;
  // A WebSocket whose unsent pushes would pass this many bytes is dropped (its client
  // reconnects and reads the inbox over HTTP, so nothing is lost).
  std::size_t push_queue_max_bytes = 4 * 1024 * 1024;
  // All response bodies being written and all queued pushes together. A response that would
  // pass it is answered "503 busy" instead, a push that would drops its WebSocket.
  std::size_t outgoing_max_bytes = 256 * 1024 * 1024;
};

// Binds the ports, prints "zelk-relay listening plain=HOST:PORT tls=HOST:PORT" (the
// configured ones) on standard output, and serves until shutdown. Returns the exit status:
// 0 after a clean shutdown, 1 when the ports or the TLS files cannot be set up.
[[nodiscard]] int run_server(const ServerConfig& config, RelayStore& store);

}  // namespace zelk::relay
