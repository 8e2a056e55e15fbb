#include "relay_server.h"

// Asio uses std::atomic_thread_fence, which the thread sanitizer cannot model; it says so at
// every instantiation. Each Asio object here is used by one thread only, so the fences order
// nothing between threads.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/wipe.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace zelk::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A client that falls this far behind its pushes is dropped; it re-reads the inbox when it
// reconnects, so nothing is lost.
constexpr std::size_t kMaxQueuedPushes = 1024;
constexpr std::size_t kRequestLogMax = 10000;
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kSweepInterval = std::chrono::seconds(60);

class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection for a server shutdown: a WebSocket says goodbye first.
  virtual void shutdown() = 0;
};

class Pusher : public Connection {
 public:
  virtual void push(std::shared_ptr<const std::string> text, bool binary) = 0;
  // Ends the connection at once, without a Close frame.
  virtual void drop() = 0;
};

struct ForcedStatus {
  std::string method;  // empty matches every method
  std::string path;
  unsigned status = 500;
  std::string location;
  long remaining = -1;  // -1: every matching request
};

struct CountedFault {
  std::string key;
  long remaining = -1;
  std::size_t bytes = 0;  // padded inbox size, for the padding fault
};

struct LoggedRequest {
  std::string method;
  std::string target;
  unsigned status = 0;
};

bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
        hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

using Query = std::unordered_map<std::string, std::string>;

std::pair<std::string, Query> split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  std::string path(target.substr(0, q));
  Query query;
  if (q == std::string_view::npos) return {path, query};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    query[percent_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {path, query};
}

long query_number(const Query& q, const std::string& name, long fallback) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  const long v = std::strtol(it->second.c_str(), &end, 10);
  return (end != nullptr && *end == '\0') ? v : fallback;
}

std::string query_text(const Query& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

Response make_response(unsigned version, bool keep_alive, http::status status,
                       std::string body = {}, std::string_view content_type = "text/plain") {
  Response res{status, version};
  res.set(http::field::server, "zelk-relay");
  if (!body.empty() || status == http::status::ok) res.set(http::field::content_type, content_type);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response make_response(const Request& req, http::status status, std::string body = {},
                       std::string_view content_type = "text/plain") {
  return make_response(req.version(), req.keep_alive(), status, std::move(body), content_type);
}

// Only the start of an identifier goes into the log: enough to follow one inbox, not enough
// to use an invite id.
std::string loggable(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || path.size() - last <= 9) return std::string(path);
  return std::string(path.substr(0, last + 9)) + "...";
}

class Server {
 public:
  Server(asio::io_context& io, const ServerConfig& config, RelayStore& store)
      : io_(io),
        config_(config),
        store_(store),
        tls_(ssl::context::tls_server),
        signals_(io, SIGINT, SIGTERM),
        stdin_(io),
        sweep_(io),
        grace_(io),
        drain_(io) {
    expected_auth_ = "Bearer " + config.token;
  }
  ~Server() { wipe(expected_auth_); }

  int start();
  void shutdown();
  ssl::context& tls() { return tls_; }
  std::size_t max_body() const {
    return std::max(store_.limits().envelope_max_bytes, store_.limits().bootstrap_max_bytes);
  }

  void track(const std::shared_ptr<Connection>& c) {
    if (connections_.size() > 2 * live_hint_ + 64) {
      connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
      live_hint_ = connections_.size();
    }
    connections_.push_back(c);
  }
  // The first request of a connection was a control request: it was no client's.
  void control_connection() { --client_connections_; }

  Response handle(const Request& req);
  // Refuses the upgrade with a response, or names the inbox key and whether to close the
  // WebSocket right after accepting it.
  std::optional<Response> check_upgrade(const Request& req, std::string& key, bool& close_at_once);
  void ws_opened(const std::string& key, std::shared_ptr<Pusher> p) {
    sockets_[key].push_back(std::move(p));
  }
  void ws_closed(const std::string& key, Pusher* p) {
    auto it = sockets_.find(key);
    if (it == sockets_.end()) return;
    std::erase_if(it->second, [p](const std::shared_ptr<Pusher>& s) { return s.get() == p; });
    if (it->second.empty()) sockets_.erase(it);
  }

 private:
  bool authorized(const Request& req) const {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    const std::string_view got(it->value().data(), it->value().size());
    return equal_constant_time(
        std::span(reinterpret_cast<const unsigned char*>(got.data()), got.size()),
        std::span(reinterpret_cast<const unsigned char*>(expected_auth_.data()),
                  expected_auth_.size()));
  }
  std::optional<Response> forced(const Request& req, const std::string& path);
  Response route(const Request& req, const std::string& path, const Query& query);
  Response inbox_post(const Request& req, const std::string& key, const Query& query);
  Response control(const Request& req, const std::string& path, const Query& query);
  void push(const std::string& key, const std::string& record, bool binary);
  void log(const Request& req, unsigned status);
  void accept(tcp::acceptor& acceptor, bool tls);
  void watch_stdin();
  void schedule_sweep();
  void check_drained();

  asio::io_context& io_;
  const ServerConfig& config_;
  RelayStore& store_;
  std::string expected_auth_;  // secret: "Bearer " and the token
  ssl::context tls_;
  std::list<tcp::acceptor> acceptors_;
  asio::signal_set signals_;
  asio::posix::stream_descriptor stdin_;
  std::array<char, 256> stdin_buffer_{};
  asio::steady_timer sweep_;
  asio::steady_timer grace_;
  asio::steady_timer drain_;
  bool stopping_ = false;
  std::list<std::weak_ptr<Connection>> connections_;
  std::size_t live_hint_ = 0;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Pusher>>> sockets_;
  // Test-only state, used when config_.test_faults is set.
  std::vector<ForcedStatus> forced_;
  std::vector<CountedFault> ws_close_;
  std::vector<CountedFault> padded_;
  std::deque<LoggedRequest> requests_;
  long client_connections_ = 0;
  long ws_upgrades_ = 0;
  std::uint64_t msg_posts_ = 0;
  std::uint64_t upd_posts_ = 0;
};

template <class Stream>
class WsSession : public Pusher, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Server& server, std::string key, bool close_at_once)
      : ws_(std::move(stream)),
        server_(server),
        key_(std::move(key)),
        close_at_once_(close_at_once) {}

  void run(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    // Pings keep idle pushes alive through middle boxes and find clients that vanished.
    websocket::stream_base::timeout timeout{std::chrono::seconds(10), std::chrono::seconds(60),
                                            true};
    ws_.set_option(timeout);
    ws_.read_message_max(64 * 1024);  // clients send nothing but control frames
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zelk-relay"); }));
    ws_.async_accept(
        req, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void push(std::shared_ptr<const std::string> text, bool binary) override {
    if (!open_ || closing_) return;
    if (queue_.size() >= kMaxQueuedPushes) return drop();
    queue_.push_back({std::move(text), binary});
    if (!writing_) write();
  }

  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void shutdown() override {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away,
                    [self = this->shared_from_this()](beast::error_code) { self->drop(); });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool binary = false;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return;
    if (close_at_once_) {
      closing_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = this->shared_from_this()](beast::error_code) { self->drop(); });
      return;
    }
    open_ = true;
    server_.ws_opened(key_, this->shared_from_this());
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      self->buffer_.clear();
      self->read();
    });
  }

  void ended() {
    if (!open_) return;
    open_ = false;
    server_.ws_closed(key_, this);
  }

  void write() {
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(*queue_.front().text),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->drop();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<Stream> ws_;
  Server& server_;
  std::string key_;
  bool close_at_once_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool writing_ = false;
  std::deque<Outgoing> queue_;
  beast::flat_buffer buffer_;
};

template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, Server& server) : stream_(std::move(stream)), server_(server) {}

  void run() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

  void shutdown() override {
    if (upgraded_) return;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(server_.max_body());
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      const auto& head = parser_->get();
      return respond(
          make_response(head.version(), false, http::status::payload_too_large, "body too large"));
    }
    if (ec) return finish();
    Request req = parser_->release();
    if (first_) {
      first_ = false;
      if (std::string_view(req.target()).starts_with("/_test/")) server_.control_connection();
    }
    if (websocket::is_upgrade(req)) {
      std::string key;
      bool close_at_once = false;
      if (auto refusal = server_.check_upgrade(req, key, close_at_once))
        return respond(std::move(*refusal));
      upgraded_ = true;
      auto ws =
          std::make_shared<WsSession<Stream>>(std::move(stream_), server_, key, close_at_once);
      server_.track(ws);
      ws->run(std::move(req));
      return;
    }
    respond(server_.handle(req));
  }

  void respond(Response res) {
    auto shared = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *shared,
                      [self = this->shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || !shared->keep_alive()) return self->finish();
                        self->read();
                      });
  }

  void finish() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool first_ = true;
  bool upgraded_ = false;
};

int Server::start() {
  if (config_.tls_port) {
    beast::error_code ec;
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_.use_certificate_chain_file(config_.cert_file, ec);
    if (!ec) tls_.use_private_key_file(config_.key_file, ssl::context::pem, ec);
    if (ec) {
      std::cerr << "zelk-relay: cannot load the TLS certificate or key: " << ec.message() << "\n";
      return 1;
    }
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(config_.host, ec);
  if (ec) {
    std::cerr << "zelk-relay: bad listen address " << config_.host << "\n";
    return 1;
  }
  std::string banner = "zelk-relay listening";
  for (auto [port, tls] :
       {std::pair{config_.plain_port, false}, std::pair{config_.tls_port, true}}) {
    if (!port) continue;
    auto& acceptor = acceptors_.emplace_back(io_);
    tcp::endpoint endpoint(address, *port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "zelk-relay: cannot listen on " << config_.host << ":" << *port << ": "
                << ec.message() << "\n";
      return 1;
    }
    const auto bound = acceptor.local_endpoint();
    const std::string host =
        address.is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    banner += std::string(tls ? " tls=" : " plain=") + host + ":" + std::to_string(bound.port());
    accept(acceptor, tls);
  }
  std::cout << banner << std::endl;
  signals_.async_wait([this](beast::error_code e, int) {
    if (!e) shutdown();
  });
  if (config_.exit_on_stdin_eof) {
    stdin_.assign(::dup(STDIN_FILENO));
    watch_stdin();
  }
  schedule_sweep();
  return 0;
}

void Server::watch_stdin() {
  stdin_.async_read_some(asio::buffer(stdin_buffer_), [this](beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec != asio::error::operation_aborted) shutdown();
      return;
    }
    watch_stdin();
  });
}

void Server::schedule_sweep() {
  sweep_.expires_after(kSweepInterval);
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    store_.sweep(now_ms());
    schedule_sweep();
  });
}

void Server::accept(tcp::acceptor& acceptor, bool tls) {
  acceptor.async_accept([this, &acceptor, tls](beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      retry->async_wait([this, &acceptor, tls, retry](beast::error_code) {
        if (!stopping_) accept(acceptor, tls);
      });
      return;
    }
    ++client_connections_;
    if (tls) {
      auto s = std::make_shared<HttpSession<TlsStream>>(
          TlsStream(beast::tcp_stream(std::move(socket)), tls_), *this);
      track(s);
      s->run();
    } else {
      auto s = std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), *this);
      track(s);
      s->run();
    }
    accept(acceptor, tls);
  });
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ec;
  for (auto& a : acceptors_) a.close(ec);
  signals_.cancel(ec);
  if (stdin_.is_open()) stdin_.close(ec);
  sweep_.cancel();
  for (auto& weak : connections_)
    if (auto c = weak.lock()) c->shutdown();
  // A peer that never answers the Close frame must not hold the process.
  grace_.expires_after(kShutdownGrace);
  grace_.async_wait([this](beast::error_code e) {
    if (!e) io_.stop();
  });
  check_drained();
}

void Server::check_drained() {
  // Once every connection is gone only the grace timer is left; cancelling it lets run end.
  const bool any = std::any_of(connections_.begin(), connections_.end(),
                               [](const std::weak_ptr<Connection>& w) { return !w.expired(); });
  if (!any) {
    grace_.cancel();
    return;
  }
  drain_.expires_after(std::chrono::milliseconds(20));
  drain_.async_wait([this](beast::error_code ec) {
    if (!ec) check_drained();
  });
}

void Server::log(const Request& req, unsigned status) {
  if (config_.verbose) {
    const auto [path, query] = split_target(req.target());
    std::cerr << "zelk-relay: " << req.method_string() << " " << loggable(path) << " " << status
              << "\n";
  }
  if (!config_.test_faults) return;
  requests_.push_back({std::string(req.method_string()), std::string(req.target()), status});
  if (requests_.size() > kRequestLogMax) requests_.pop_front();
}

std::optional<Response> Server::forced(const Request& req, const std::string& path) {
  if (!config_.test_faults) return std::nullopt;
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != req.method_string())) continue;
    Response res = make_response(req, static_cast<http::status>(it->status), "forced");
    if (!it->location.empty()) res.set(http::field::location, it->location);
    if (it->remaining > 0 && --it->remaining == 0) forced_.erase(it);
    return res;
  }
  return std::nullopt;
}

std::optional<Response> Server::check_upgrade(const Request& req, std::string& key,
                                              bool& close_at_once) {
  const auto [path, query] = split_target(req.target());
  ++ws_upgrades_;
  std::optional<Response> refusal;
  if (!authorized(req)) {
    refusal = make_response(req, http::status::unauthorized, "unauthorized");
  } else if (auto f = forced(req, path)) {
    refusal = std::move(f);
  } else if (!path.starts_with("/inbox/") || !is_hex(std::string_view(path).substr(7), 64)) {
    refusal = make_response(req, http::status::not_found, "not found");
  } else if (req.method() != http::verb::get) {
    refusal = make_response(req, http::status::method_not_allowed, "method not allowed");
  }
  if (refusal) {
    log(req, refusal->result_int());
    return refusal;
  }
  key = lower(std::string_view(path).substr(7));
  for (auto it = ws_close_.begin(); it != ws_close_.end(); ++it) {
    if (it->key != key) continue;
    close_at_once = true;
    if (it->remaining > 0 && --it->remaining == 0) ws_close_.erase(it);
    break;
  }
  log(req, 101);
  return std::nullopt;
}

Response Server::handle(const Request& req) {
  const auto [path, query] = split_target(req.target());
  if (!authorized(req)) {
    log(req, 401);
    return make_response(req, http::status::unauthorized, "unauthorized");
  }
  if (config_.test_faults && path.starts_with("/_test/")) return control(req, path, query);
  Response res = [&] {
    if (auto f = forced(req, path)) return std::move(*f);
    return route(req, path, query);
  }();
  log(req, res.result_int());
  return res;
}

Response Server::route(const Request& req, const std::string& path, const Query& query) {
  const std::string_view p(path);
  if (p.starts_with("/inbox/") && is_hex(p.substr(7), 64)) {
    const std::string key = lower(p.substr(7));
    if (req.method() == http::verb::get) {
      std::string body = store_.inbox_json(key, now_ms());
      for (auto it = padded_.begin(); it != padded_.end(); ++it) {
        if (it->key != key) continue;
        if (body.size() < it->bytes) body.insert(body.size() - 1, it->bytes - body.size(), ' ');
        if (it->remaining > 0 && --it->remaining == 0) padded_.erase(it);
        break;
      }
      return make_response(req, http::status::ok, std::move(body), "application/json");
    }
    if (req.method() == http::verb::post) return inbox_post(req, key, query);
    return make_response(req, http::status::method_not_allowed, "method not allowed");
  }
  if (p.starts_with("/bootstrap/") && is_hex(p.substr(11), 32)) {
    const std::string id = lower(p.substr(11));
    switch (req.method()) {
      case http::verb::get: {
        auto blob = store_.bootstrap_get(id, now_ms());
        if (!blob) return make_response(req, http::status::not_found, "not found");
        return make_response(req, http::status::ok, std::move(*blob), "application/octet-stream");
      }
      case http::verb::put: {
        if (req.body().size() > store_.limits().bootstrap_max_bytes)
          return make_response(req, http::status::payload_too_large, "body too large");
        if (auto ok = store_.bootstrap_put(id, req.body(), now_ms()); !ok) {
          std::cerr << "zelk-relay: storage error: " << ok.error() << "\n";
          return make_response(req, http::status::internal_server_error, "storage error");
        }
        return make_response(req, http::status::no_content);
      }
      case http::verb::delete_: {
        auto gone = store_.bootstrap_delete(id);
        if (!gone) return make_response(req, http::status::internal_server_error, "storage error");
        return make_response(req, *gone ? http::status::no_content : http::status::not_found);
      }
      default:
        return make_response(req, http::status::method_not_allowed, "method not allowed");
    }
  }
  return make_response(req, http::status::not_found, "not found");
}

Response Server::inbox_post(const Request& req, const std::string& key, const Query& query) {
  if (req.body().size() > store_.limits().envelope_max_bytes)
    return make_response(req, http::status::payload_too_large, "body too large");
  // Only a record that every client can read is stored: one bad record would fail every
  // later read of the whole inbox.
  auto record = transport::read_stored_envelope(req.body());
  if (!record)
    return make_response(req, http::status::bad_request, "bad envelope: " + record.error().text());
  auto envelope = transport::envelope_from_wire(std::move(*record));
  if (!envelope)
    return make_response(req, http::status::bad_request, "bad envelope: " + envelope.error().text);
  const std::uint64_t now = now_ms();
  std::string stored = transport::write_relay_frame(*envelope, now);
  if (auto ok = store_.inbox_append(key, stored, now); !ok) {
    std::cerr << "zelk-relay: storage error: " << ok.error() << "\n";
    return make_response(req, http::status::internal_server_error, "storage error");
  }
  if (query_text(query, "msg") == "1") ++msg_posts_;
  if (query_text(query, "upd") == "1") ++upd_posts_;
  push(key, stored, false);
  return make_response(req, http::status::no_content);
}

void Server::push(const std::string& key, const std::string& record, bool binary) {
  auto it = sockets_.find(key);
  if (it == sockets_.end()) return;
  auto text = std::make_shared<const std::string>(record);
  // push may drop a socket, which removes it from the list we walk.
  auto targets = it->second;
  for (auto& p : targets) p->push(text, binary);
}

Response Server::control(const Request& req, const std::string& path, const Query& query) {
  auto bad = [&](std::string why) {
    return make_response(req, http::status::bad_request, std::move(why));
  };
  auto ok = [&] { return make_response(req, http::status::no_content); };
  const std::string key = lower(query_text(query, "key"));
  const bool needs_key = path != "/_test/fault" && path != "/_test/reset" && path != "/_test/stats";
  if (needs_key && !is_hex(key, 64)) return bad("key must be 64 hex digits");
  if (path == "/_test/stats") {
    std::string out;
    out += "client_connections " + std::to_string(client_connections_) + "\n";
    out += "ws_upgrades " + std::to_string(ws_upgrades_) + "\n";
    out += "msg_posts " + std::to_string(msg_posts_) + "\n";
    out += "upd_posts " + std::to_string(upd_posts_) + "\n";
    for (const auto& [k, list] : sockets_)
      out += "ws_open " + k + " " + std::to_string(list.size()) + "\n";
    for (const auto& r : requests_)
      out += "request " + r.method + " " + r.target + " " + std::to_string(r.status) + "\n";
    return make_response(req, http::status::ok, std::move(out));
  }
  if (path == "/_test/reset") {
    forced_.clear();
    ws_close_.clear();
    padded_.clear();
    requests_.clear();
    return ok();
  }
  if (path == "/_test/fault") {
    ForcedStatus f;
    f.path = query_text(query, "path");
    f.method = query_text(query, "method");
    f.location = query_text(query, "location");
    const long status = query_number(query, "status", 500);
    if (f.path.empty() || status < 100 || status > 599)
      return bad("need path and a status of 100 to 599");
    f.status = static_cast<unsigned>(status);
    f.remaining = query_number(query, "count", -1);
    forced_.push_back(std::move(f));
    return ok();
  }
  if (path == "/_test/ws-close") {
    ws_close_.push_back({key, query_number(query, "count", -1), 0});
    return ok();
  }
  if (path == "/_test/pad-inbox") {
    const long bytes = query_number(query, "bytes", -1);
    if (bytes < 2) return bad("need bytes");
    padded_.push_back({key, query_number(query, "count", -1), static_cast<std::size_t>(bytes)});
    return ok();
  }
  if (path == "/_test/drop") {
    auto it = sockets_.find(key);
    if (it != sockets_.end()) {
      auto targets = it->second;
      for (auto& p : targets) p->drop();
    }
    return ok();
  }
  if (path == "/_test/inject") {
    const std::string where =
        query_text(query, "where").empty() ? "both" : query_text(query, "where");
    if (where != "inbox" && where != "push" && where != "both")
      return bad("where is inbox, push or both");
    if (where != "push") {
      if (auto stored = store_.inbox_append(key, req.body(), now_ms()); !stored)
        return bad(stored.error());
    }
    if (where != "inbox") push(key, req.body(), query_text(query, "binary") == "1");
    return ok();
  }
  return make_response(req, http::status::not_found, "no such control");
}

}  // namespace

int run_server(const ServerConfig& config, RelayStore& store) {
  asio::io_context io(1);
  Server server(io, config, store);
  if (int rc = server.start(); rc != 0) return rc;
  io.run();
  return 0;
}

}  // namespace zelk::relay
