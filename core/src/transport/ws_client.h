// The WebSocket client of the push listener: one blocking connection over ws:// or wss://,
// read message by message. Used only by the listener threads, one connection per thread; the
// shared WsTls is safe to use from all of them at once. The connect and the upgrade end within
// a deadline; an open connection pings when it has been quiet and ends when even the pong does
// not come (WsTimeouts). Boost.Beast stays inside ws_client.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "transport/transport_error.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace zelk::transport {

// The TLS client context for wss:// (the system's OpenSSL with its default trust store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR; on Windows, where OpenSSL's default store is a path
// of the build machine, the system's root store when neither is set; peer and host name
// verified). A non-empty `ca_file` takes the place of the default file, as SSL_CERT_FILE would,
// without the environment being written while other threads may read it. Made on first use and
// never destroyed, one per trust-store setting: later calls share it.
class WsTls;
[[nodiscard]] std::expected<std::shared_ptr<WsTls>, TransportError> ws_tls_new(
    std::string_view ca_file = {});

#ifdef _WIN32
// Adds every certificate of the system's root store to `store`; answers how many it took (one
// already there counts too).
std::size_t add_system_roots(x509_store_st* store);
#endif

struct WsUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string target;  // path and query, at least "/"
};
// Only "ws://" and "wss://" URLs with a host are usable; anything else is Backend.
[[nodiscard]] std::expected<WsUrl, TransportError> parse_ws_url(std::string_view url);

inline constexpr int kMaxWsRedirects = 3;

struct WsTimeouts {
  // TCP, TLS and the upgrade, all redirects included; also bounds the closing handshake.
  std::chrono::milliseconds connect{10000};
  // Nothing received for half of this sends a ping; nothing by its end closes the connection.
  std::chrono::milliseconds idle{40000};
};

class WsConnection {
 public:
  enum class Kind : std::uint8_t { Text, Binary, Closed };
  struct Message {
    Kind kind = Kind::Closed;
    std::string data;
  };

  // TCP, TLS for wss://, then the upgrade with `authorization` as the Authorization header.
  // Follows at most kMaxWsRedirects redirects; the header goes along only while the redirect
  // stays on the same scheme, host and port, so the token never reaches another server. A
  // redirect from wss:// to ws:// (or http://) is not followed and fails the connect.
  [[nodiscard]] static std::expected<std::unique_ptr<WsConnection>, TransportError> connect(
      std::string_view url, std::string_view authorization, WsTls& tls, WsTimeouts timeouts = {});

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next data message. Pings are answered and sent inside; a Close frame, a lost
  // connection, a missing pong or a protocol error give Kind::Closed.
  Message read();
  // Sends a Close frame without status code and closes; failures are ignored.
  void close();

  struct Impl;

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::transport
