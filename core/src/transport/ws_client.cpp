#include "transport/ws_client.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Asio uses std::atomic_thread_fence, which the thread sanitizer cannot model; it says so at
// every instantiation. Each Asio object here is used by one thread only, so the fences order
// nothing between threads.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "base/openssl_exit.h"

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>  // after windows.h, which it needs
#endif

namespace zelk::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class WsTls {
 public:
  asio::ssl::context context{asio::ssl::context::tls_client};
};

#ifdef _WIN32
// OpenSSL's default trust store on Windows is the folder of an installed OpenSSL, which nothing
// fills: when no trust store is named, the certificates of the system's root store are trusted
// as well, as every other program there does (the HTTP requests ask libcurl for the same).
std::size_t add_system_roots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return 0;
  std::size_t taken = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++taken;
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  return taken;
}
#endif

std::expected<std::shared_ptr<WsTls>, TransportError> ws_tls_new(std::string_view ca_file) {
  keep_openssl_at_exit();
  // Contexts are never destroyed, for the same reason: listener threads end at any time, also
  // while the process exits, and must not free TLS state that others share. So the table is
  // never destroyed either: at exit it would drop its references, and a listener ending then
  // would free its context while the exit goes on. One per place the trust store was pointed to
  // (SSL_CERT_FILE, SSL_CERT_DIR), which the context reads when it is made; normally one.
  static std::mutex mutex;
  static auto& contexts =
      *new std::map<std::pair<std::string, std::string>, std::shared_ptr<WsTls>>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  std::lock_guard lock(mutex);
  const std::pair<std::string, std::string> named{
      ca_file.empty() ? env(X509_get_default_cert_file_env()) : std::string(ca_file),
      env(X509_get_default_cert_dir_env())};
  auto& slot = contexts[named];
  if (slot) return slot;
  try {
    auto tls = std::make_shared<WsTls>();
    if (ca_file.empty()) {
      tls->context.set_default_verify_paths();
    } else {
      tls->context.load_verify_file(named.first);
      SSL_CTX_set_default_verify_dir(tls->context.native_handle());
    }
#ifdef _WIN32
    if (named.first.empty() && named.second.empty()) {
      (void)add_system_roots(SSL_CTX_get_cert_store(tls->context.native_handle()));
    }
#endif
    tls->context.set_verify_mode(asio::ssl::verify_peer);
    slot = std::move(tls);
    return slot;
  } catch (const std::exception& e) {
    return std::unexpected(TransportError::backend(std::string(e.what())));
  }
}

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool same_origin(const WsUrl& a, const WsUrl& b) {
  return a.tls == b.tls && iequal(a.host, b.host) && a.port == b.port;
}

// A redirect target: absolute (ws, wss, or their http and https forms) or a path on the same
// server.
std::expected<WsUrl, TransportError> resolve_location(const WsUrl& from,
                                                      std::string_view location) {
  if (!location.empty() && location.front() == '/') {
    WsUrl next = from;
    next.target = std::string(location);
    return next;
  }
  if (location.starts_with("https://"))
    return parse_ws_url("wss://" + std::string(location.substr(8)));
  if (location.starts_with("http://"))
    return parse_ws_url("ws://" + std::string(location.substr(7)));
  return parse_ws_url(location);
}

}  // namespace

std::expected<WsUrl, TransportError> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(TransportError::backend("not a ws:// or wss:// URL"));
  }
  const std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(TransportError::backend("credentials in URL"));
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(TransportError::backend("malformed host"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(TransportError::backend("malformed host"));
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected(TransportError::backend("no host in URL"));
  for (char c : port)
    if (c < '0' || c > '9') return std::unexpected(TransportError::backend("malformed port"));
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return std::unexpected(TransportError::backend("malformed path"));
  return out;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsConnection::Impl {
  asio::io_context io;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  beast::flat_buffer buffer;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

namespace {

std::string host_header(const WsUrl& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? "443" : "80")) host += ":" + u.port;
  return host;
}

// Starts one asynchronous operation and runs the connection's own io_context until it has
// completed. Every operation is asynchronous only so that the stream's timers can bound it;
// one thread drives the io_context, so nothing here runs concurrently. A timer left armed by
// the stream (the keep-alive ping) stays queued and runs during a later operation.
template <class Start>
beast::error_code run_op(asio::io_context& io, Start&& start) {
  beast::error_code result;
  bool done = false;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) {
      if (done) break;
      return asio::error::operation_aborted;
    }
  }
  return result;
}

// One attempt at one URL. On a declined upgrade `response` holds the server's answer.
template <class Ws>
beast::error_code handshake(asio::io_context& io, Ws& ws, const WsUrl& u,
                            std::string_view authorization, websocket::response_type& response) {
  const std::string auth(authorization);
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (!auth.empty()) req.set(http::field::authorization, auth);
    req.set(http::field::user_agent, "zelkora");
  }));
  const std::string host = host_header(u);
  return run_op(io, [&](auto handler) { ws.async_handshake(response, host, u.target, handler); });
}

beast::error_code open_tcp(asio::io_context& io, beast::tcp_stream& stream, const WsUrl& u) {
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(u.host, u.port, ec);
  if (ec) return ec;
  if (ec = run_op(io, [&](auto handler) { stream.async_connect(results, handler); }); ec) return ec;
  // The upgrade request and every Close or pong go out at once, not after the relay's delayed
  // acknowledgement of what was sent before; a socket that refuses the option still works.
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return {};
}

// Once open, the stream's own timers take over: a ping after half the idle time without
// anything received, the connection given up when nothing (not even the pong) has come by
// its end, and the closing handshake bounded by the connect time.
template <class Ws>
void arm_keepalive(Ws& ws, const WsTimeouts& timeouts) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeouts.connect;
  t.idle_timeout = timeouts.idle;
  t.keep_alive_pings = true;
  ws.set_option(t);
}

}  // namespace

std::expected<std::unique_ptr<WsConnection>, TransportError> WsConnection::connect(
    std::string_view url, std::string_view authorization, WsTls& tls, WsTimeouts timeouts) {
  auto first = parse_ws_url(url);
  if (!first) return std::unexpected(first.error());
  WsUrl current = *first;
  bool send_auth = true;
  // TCP, TLS and the upgrade of every hop share one deadline: a server that accepts and then
  // says nothing cannot hold the listener.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  try {
    for (int redirects = 0;; ++redirects) {
      auto impl = std::make_unique<Impl>();
      websocket::response_type response;
      beast::error_code ec;
      const std::string_view auth = send_auth ? authorization : std::string_view();
      if (current.tls) {
        auto& ws = impl->ws.emplace<TlsWs>(impl->io, tls.context);
        auto& stream = ws.next_layer();
        beast::get_lowest_layer(ws).expires_at(deadline);
        if (ec = open_tcp(impl->io, beast::get_lowest_layer(ws), current); ec)
          return std::unexpected(TransportError::backend(ec.message()));
        boost::system::error_code addr_ec;
        asio::ip::make_address(current.host, addr_ec);
        if (addr_ec && SSL_set_tlsext_host_name(stream.native_handle(), current.host.c_str()) != 1)
          return std::unexpected(TransportError::backend("cannot set the TLS server name"));
        stream.set_verify_callback(asio::ssl::host_name_verification(current.host));
        ec = run_op(impl->io, [&](auto handler) {
          stream.async_handshake(asio::ssl::stream_base::client, handler);
        });
        if (ec) return std::unexpected(TransportError::backend(ec.message()));
        ec = handshake(impl->io, ws, current, auth, response);
        if (!ec) arm_keepalive(ws, timeouts);
      } else {
        auto& ws = impl->ws.emplace<PlainWs>(impl->io);
        beast::get_lowest_layer(ws).expires_at(deadline);
        if (ec = open_tcp(impl->io, ws.next_layer(), current); ec)
          return std::unexpected(TransportError::backend(ec.message()));
        ec = handshake(impl->io, ws, current, auth, response);
        if (!ec) arm_keepalive(ws, timeouts);
      }
      if (!ec) return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
      const unsigned status = response.result_int();
      const bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (ec != websocket::error::upgrade_declined || !redirect)
        return std::unexpected(TransportError::backend(ec.message()));
      if (redirects == kMaxWsRedirects)
        return std::unexpected(TransportError::backend("too many redirects"));
      auto next = resolve_location(current, std::string_view(response[http::field::location]));
      if (!next)
        return std::unexpected(TransportError::backend("bad redirect: " + next.error().text));
      // Frames and the inbox's contents never travel in the clear after asking for TLS.
      if (current.tls && !next->tls)
        return std::unexpected(
            TransportError::backend("redirect not followed: it would leave wss"));
      send_auth = send_auth && same_origin(current, *next);
      current = std::move(*next);
    }
  } catch (const std::exception& e) {
    return std::unexpected(TransportError::backend(std::string(e.what())));
  }
}

WsConnection::Message WsConnection::read() {
  Message out;
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          impl_->buffer.clear();
          const beast::error_code ec =
              run_op(impl_->io, [&](auto handler) { ws.async_read(impl_->buffer, handler); });
          if (ec) return;
          out.kind = ws.got_text() ? Kind::Text : Kind::Binary;
          out.data = beast::buffers_to_string(impl_->buffer.data());
        }
      },
      impl_->ws);
  return out;
}

void WsConnection::close() {
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
          (void)run_op(impl_->io, [&](auto handler) {
            ws.async_close(websocket::close_reason(websocket::close_code::none), handler);
          });
        }
      },
      impl_->ws);
}

}  // namespace zelk::transport
