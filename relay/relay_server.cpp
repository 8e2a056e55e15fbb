#include "relay_server.h"

// Asio uses std::atomic_thread_fence, which the thread sanitizer cannot model, and GCC says so
// at every instantiation. The warning is silenced; the relay's tests run clean under the
// sanitizer all the same.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "relay_log.h"
#include "relay_request.h"
#include "relay_service.h"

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
// Bounds the TLS handshake, each request (head and body) and each response write.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// A request refused on its head is answered at once; the body its client may still be
// sending is read and thrown away, up to this long, so that the client sees the answer
// rather than a reset connection.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Besides the byte bound: a client this many pushes behind is dropped too.
constexpr std::size_t kMaxQueuedPushes = 1024;
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kSweepInterval = std::chrono::seconds(60);
constexpr std::uint64_t kCapWarningIntervalMs = 60 * 1000;
// Descriptors kept free of connections: the database, the listening sockets, standard streams.
constexpr std::size_t kReservedDescriptors = 64;

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// Bytes of response bodies being written and of queued pushes, for the whole server.
class OutgoingBudget {
 public:
  explicit OutgoingBudget(std::size_t max) : max_(max) {}
  [[nodiscard]] bool take(std::size_t n) {
    std::size_t cur = used_.load();
    do {
      if (n > 0 && cur + n > max_) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

class Hub;

// One admitted connection; gives its place back when the last owner lets go.
class ConnectionSlot {
 public:
  ConnectionSlot(Hub& hub, asio::ip::address address) : hub_(hub), address_(std::move(address)) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  Hub& hub_;
  asio::ip::address address_;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection for a server shutdown (a WebSocket says goodbye first). Safe from any
  // thread: the work runs on the connection's strand.
  virtual void shutdown() = 0;
};

Response to_response(unsigned version, bool keep_alive, Reply r) {
  Response res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "zelk-relay");
  if (!r.body.empty() || r.status == 200) res.set(http::field::content_type, r.content_type);
  if (!r.location.empty()) res.set(http::field::location, r.location);
  if (r.status == 503) res.set(http::field::retry_after, "1");
  res.keep_alive(keep_alive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

template <class Fields>
RequestHead head_of(const http::request_header<Fields>& h, std::string_view sender) {
  return {sv(h.method_string()), sv(h.target()), sv(h[http::field::authorization]), sender};
}

// What every connection shares: the service, the outgoing budget, the connection caps and
// the list of live connections for a shutdown. Outlives the io_context, so that a session
// destroyed with the io_context's pending handlers still finds it. Any thread.
class Hub {
 public:
  Hub(const ServerConfig& config, RelayService& service)
      : config_(config), service_(service), budget_(config.outgoing_max_bytes) {
    rlimit nofile{};
    max_connections_ = config.max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
      const auto usable = static_cast<std::size_t>(nofile.rlim_cur);
      max_connections_ = std::min(
          max_connections_, usable > kReservedDescriptors ? usable - kReservedDescriptors : 1);
    }
  }

  RelayService& service() { return service_; }
  OutgoingBudget& budget() { return budget_; }
  const ServerConfig& config() const { return config_; }
  std::size_t max_connections() const { return max_connections_; }

  // Admits a new connection from `address`, or refuses it (nullptr) when a cap is reached.
  [[nodiscard]] std::unique_ptr<ConnectionSlot> admit(const asio::ip::address& address);
  void release(const asio::ip::address& address);
  void track(const std::shared_ptr<Connection>& c);
  [[nodiscard]] std::vector<std::shared_ptr<Connection>> live();

 private:
  const ServerConfig& config_;
  RelayService& service_;
  OutgoingBudget budget_;
  std::size_t max_connections_ = 0;

  std::mutex mutex_;
  // State below is protected by mutex_.
  std::list<std::weak_ptr<Connection>> connections_;
  std::size_t live_hint_ = 0;
  std::size_t open_connections_ = 0;
  std::map<asio::ip::address, std::size_t> per_address_;
  std::uint64_t last_cap_warning_ms_ = 0;
};

ConnectionSlot::~ConnectionSlot() {
  hub_.release(address_);
}

// The listening side: acceptors, signals, the standard-input watch and the timers.
class Server {
 public:
  Server(asio::io_context& io, Hub& hub)
      : io_(io),
        strand_(asio::make_strand(io)),
        hub_(hub),
        config_(hub.config()),
        tls_(ssl::context::tls_server),
        signals_(strand_, SIGINT, SIGTERM),
        stdin_(strand_),
        sweep_(strand_),
        grace_(strand_),
        drain_(strand_) {}

  // Called before the I/O threads run.
  int start();

 private:
  // Runs on strand_, like every handler below.
  void shutdown();
  void accept(tcp::acceptor& acceptor, bool tls);
  void watch_stdin();
  void schedule_sweep();
  void check_drained();

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  Hub& hub_;
  const ServerConfig& config_;
  ssl::context tls_;
  std::list<tcp::acceptor> acceptors_;
  asio::signal_set signals_;
  asio::posix::stream_descriptor stdin_;
  std::array<char, 256> stdin_buffer_{};
  asio::steady_timer sweep_;
  asio::steady_timer grace_;
  asio::steady_timer drain_;
  bool stopping_ = false;
};

template <class Stream>
class WsSession : public Pusher,
                  public Connection,
                  public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Hub& hub, std::string key, bool close_at_once,
            std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(stream)),
        hub_(hub),
        key_(std::move(key)),
        close_at_once_(close_at_once),
        slot_(std::move(slot)) {}

  ~WsSession() override {
    for (const auto& o : queue_) release(o.text->size());
  }

  void run(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    // Pings keep idle pushes alive through middle boxes and find clients that vanished.
    websocket::stream_base::timeout timeout{std::chrono::seconds(10), std::chrono::seconds(60),
                                            true};
    ws_.set_option(timeout);
    ws_.read_message_max(64 * 1024);  // clients send nothing but control frames
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zelk-relay"); }));
    // Registered before the handshake's answer goes out: the client reads the inbox over HTTP
    // once it has that answer, so every record stored later must reach this socket. Pushes
    // wait in the queue until the handshake is done.
    if (!close_at_once_) {
      registered_ = true;
      hub_.service().ws_opened(key_, this->shared_from_this());
    }
    ws_.async_accept(
        req, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // Any thread. The bytes are counted here, before the message waits for the strand, so
  // that the bound holds however far behind the socket's thread is.
  void push(std::shared_ptr<const std::string> text, bool binary) override {
    const std::size_t size = text->size();
    const std::size_t queued = queued_bytes_.fetch_add(size);
    if (queued > 0 && queued + size > hub_.config().push_queue_max_bytes) {
      queued_bytes_.fetch_sub(size);
      return drop();
    }
    if (!hub_.budget().take(size)) {
      queued_bytes_.fetch_sub(size);
      return drop();
    }
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text),
                                    binary]() mutable { self->enqueue(std::move(text), binary); });
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  void shutdown() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      // A socket still in its handshake cannot say goodbye yet; it is just closed.
      if (!self->accepted_) return self->close_socket();
      self->ws_.async_close(websocket::close_code::going_away,
                            [self](beast::error_code) { self->close_socket(); });
    });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool binary = false;
  };

  void release(std::size_t size) {
    queued_bytes_.fetch_sub(size);
    hub_.budget().give(size);
  }

  void close_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void on_accept(beast::error_code ec) {
    if (ec) return ended();
    if (close_at_once_) {
      closing_ = true;
      ws_.async_close(
          websocket::close_code::normal,
          [self = this->shared_from_this()](beast::error_code) { self->close_socket(); });
      return;
    }
    accepted_ = true;
    if (!queue_.empty()) write();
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
    if (!registered_) return;
    registered_ = false;
    hub_.service().ws_closed(key_, this);
  }

  void enqueue(std::shared_ptr<const std::string> text, bool binary) {
    if (!registered_ || closing_) return release(text->size());
    if (queue_.size() >= kMaxQueuedPushes) {
      release(text->size());
      return close_socket();
    }
    queue_.push_back({std::move(text), binary});
    if (accepted_ && !writing_) write();
  }

  void write() {
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(*queue_.front().text),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->close_socket();
                      self->release(self->queue_.front().text->size());
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  const std::string key_;
  const bool close_at_once_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::atomic<std::size_t> queued_bytes_{0};  // pushed and not yet written; any thread
  // State below is used on the socket's strand only.
  bool registered_ = false;  // with the service, from the upgrade until the socket ends
  bool accepted_ = false;    // the handshake is done: pushes may be written
  bool closing_ = false;
  bool writing_ = false;
  std::deque<Outgoing> queue_;
  beast::flat_buffer buffer_;
};

template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot, std::string sender)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        hub_(hub),
        slot_(std::move(slot)),
        sender_(std::move(sender)) {}

  void run() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read_head();
                              });
    } else {
      read_head();
    }
  }

  // Posted on the executor kept from the start: after an upgrade the stream is moved into the
  // WebSocket session, and a moved-from TLS stream has no executor to ask for.
  void shutdown() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->upgraded_) return;  // the stream now belongs to the WebSocket
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

 private:
  enum class After { Read, Close, Linger };

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(hub_.service().max_body());
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::body_limit) return too_large();
    if (ec) return finish();
    const auto& header = parser_->get();
    const RequestHead head = head_of(header, sender_);
    if (first_) {
      first_ = false;
      if (head.target.starts_with("/_test/")) hub_.service().control_connection();
    }
    if (auto answer = hub_.service().screen(head)) {
      const bool clean = parser_->is_done() && answer->status < 400 && header.keep_alive();
      return respond(std::move(*answer), header.version(), clean ? After::Read : After::Linger);
    }
    if (parser_->is_done()) return on_body({});
    // A body larger than its area takes is refused on its declared length, before any of it
    // is read (the head's limit above is the largest of any area); a chunked one is cut off
    // at the same bound.
    const std::size_t limit = hub_.service().body_limit(head);
    if (const auto length = parser_->content_length(); length && *length > limit)
      return too_large();
    parser_->body_limit(limit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code e, std::size_t) { self->on_body(e); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return too_large();
    if (ec) return finish();
    Request req = parser_->release();
    const RequestHead head = head_of(req, sender_);
    if (websocket::is_upgrade(req)) {
      auto upgrade = hub_.service().check_upgrade(head);
      if (upgrade.refusal)
        return respond(std::move(*upgrade.refusal), req.version(),
                       req.keep_alive() ? After::Read : After::Close);
      upgraded_ = true;
      auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), hub_, upgrade.key,
                                                    upgrade.close_at_once, std::move(slot_));
      hub_.track(ws);
      ws->run(std::move(req));
      return;
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    Reply answer = hub_.service().handle(head, std::move(req.body()));
    respond(std::move(answer), version, keep_alive ? After::Read : After::Close);
  }

  void too_large() {
    respond(Reply{413, "body too large", "text/plain", {}}, parser_->get().version(),
            After::Linger);
  }

  void respond(Reply answer, unsigned version, After after) {
    // A response is held in memory until its client has read it: all of them together stay
    // within the outgoing budget.
    std::size_t taken = answer.body.size();
    if (!hub_.budget().take(taken)) {
      answer = Reply{503, "busy", "text/plain", {}};
      taken = 0;  // the short refusal itself is not counted
    }
    budgeted_ = taken;
    auto res =
        std::make_shared<Response>(to_response(version, after == After::Read, std::move(answer)));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, after](beast::error_code ec, std::size_t) {
          self->hub_.budget().give(std::exchange(self->budgeted_, 0));
          if (ec) return self->finish();
          if (after == After::Linger) return self->linger();
          if (after == After::Close) return self->finish();
          self->read_head();
        });
  }

  // Stops sending, then reads and discards what the client still sends, for a short while.
  void linger() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(stream_).expires_after(kLingerTimeout);
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  void finish() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  Stream stream_;
  typename Stream::executor_type executor_;
  Hub& hub_;
  std::unique_ptr<ConnectionSlot> slot_;
  const std::string sender_;
  // State below is used on the connection's strand only.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> discard_{};
  std::size_t budgeted_ = 0;
  bool first_ = true;
  bool upgraded_ = false;
};

void Hub::track(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex_);
  if (connections_.size() > 2 * live_hint_ + 64) {
    connections_.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    live_hint_ = connections_.size();
  }
  connections_.push_back(c);
}

std::vector<std::shared_ptr<Connection>> Hub::live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex_);
  for (auto& weak : connections_)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

std::unique_ptr<ConnectionSlot> Hub::admit(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  std::size_t& from_here = per_address_[address];
  if (open_connections_ >= max_connections_ || from_here >= config_.max_connections_per_address) {
    if (from_here == 0) per_address_.erase(address);
    const std::uint64_t now = now_ms();
    if (now >= last_cap_warning_ms_ + kCapWarningIntervalMs) {
      last_cap_warning_ms_ = now;
      log_line(LogLevel::Warn, "connection cap reached; new connections are closed at once");
    }
    return nullptr;
  }
  ++from_here;
  ++open_connections_;
  return std::make_unique<ConnectionSlot>(*this, address);
}

void Hub::release(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  --open_connections_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

int Server::start() {
  if (config_.tls_port) {
    beast::error_code ec;
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_.use_certificate_chain_file(config_.cert_file, ec);
    if (!ec) tls_.use_private_key_file(config_.key_file, ssl::context::pem, ec);
    if (ec) {
      log_line(LogLevel::Error, "cannot load the TLS certificate or key: " + ec.message());
      return 1;
    }
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(config_.host, ec);
  if (ec) {
    log_line(LogLevel::Error, "bad listen address " + config_.host);
    return 1;
  }
  std::string banner = "zelk-relay listening";
  for (auto [port, tls] :
       {std::pair{config_.plain_port, false}, std::pair{config_.tls_port, true}}) {
    if (!port) continue;
    auto& acceptor = acceptors_.emplace_back(strand_);
    tcp::endpoint endpoint(address, *port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log_line(LogLevel::Error, "cannot listen on " + config_.host + ":" + std::to_string(*port) +
                                    ": " + ec.message());
      return 1;
    }
    const auto bound = acceptor.local_endpoint();
    const std::string host =
        address.is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    banner += std::string(tls ? " tls=" : " plain=") + host + ":" + std::to_string(bound.port());
    accept(acceptor, tls);
  }
  log_line(LogLevel::Info, banner.substr(std::string_view("zelk-relay ").size()) +
                               " threads=" + std::to_string(config_.threads) +
                               " max_connections=" + std::to_string(hub_.max_connections()));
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
    hub_.service().sweep(now_ms());
    schedule_sweep();
  });
}

void Server::accept(tcp::acceptor& acceptor, bool tls) {
  // Each connection gets a strand of its own; its handlers never run on two threads at once.
  acceptor.async_accept(asio::make_strand(io_), [this, &acceptor, tls](beast::error_code ec,
                                                                       tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto retry = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(100));
      retry->async_wait([this, &acceptor, tls, retry](beast::error_code) {
        if (!stopping_) accept(acceptor, tls);
      });
      return;
    }
    beast::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    auto slot = peer_error ? nullptr : hub_.admit(peer.address());
    if (!slot) {
      socket.close(peer_error);
      return accept(acceptor, tls);
    }
    hub_.service().count_connection();
    // Without it a reply or push written in more than one piece (a TLS record each) waits for
    // the peer's delayed acknowledgement of the first: tens of milliseconds added to a
    // message's way whenever that happens.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string sender = sender_of_address(peer.address().to_string());
    if (tls) {
      auto s = std::make_shared<HttpSession<TlsStream>>(
          TlsStream(beast::tcp_stream(std::move(socket)), tls_), hub_, std::move(slot),
          std::move(sender));
      hub_.track(s);
      s->run();
    } else {
      auto s = std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), hub_,
                                                          std::move(slot), std::move(sender));
      hub_.track(s);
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
  for (auto& c : hub_.live()) c->shutdown();
  // A peer that never answers the Close frame must not hold the process.
  grace_.expires_after(kShutdownGrace);
  grace_.async_wait([this](beast::error_code e) {
    if (!e) io_.stop();
  });
  check_drained();
}

void Server::check_drained() {
  // Once every connection is gone only the grace timer is left; cancelling it lets run end.
  if (hub_.live().empty()) {
    grace_.cancel();
    return;
  }
  drain_.expires_after(std::chrono::milliseconds(20));
  drain_.async_wait([this](beast::error_code ec) {
    if (!ec) check_drained();
  });
}

}  // namespace

int run_server(const ServerConfig& config, RelayStore& store) {
  RelayService service({config.token, config.test_faults, config.verbose}, store);
  Hub hub(config, service);
  const unsigned threads = std::max(1u, config.threads);
  {
    asio::io_context io(static_cast<int>(threads));
    Server server(io, hub);
    if (int rc = server.start(); rc != 0) return rc;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    // The service still holds the sessions of open WebSockets; they must go while their
    // io_context exists. Sessions held by pending handlers go with the io_context.
    service.forget_sockets();
  }
  log_line(LogLevel::Info, "stopped");
  return 0;
}

}  // namespace zelk::relay
