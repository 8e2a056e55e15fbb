// What the relay does with a request once its bytes are in: the token check on the head, the
// inbox and bootstrap requests against the store, the push of every new record to the
// inbox's open WebSockets, and the test-only control requests. Knows nothing of sockets: the
// server (relay_server.cpp) feeds it heads and bodies from its I/O threads and writes back
// the replies. Thread rules: every member function may be called from any thread; the store,
// the WebSocket registry and the test-only state are reachable only under mutex_, which is
// never held while a socket is read or written (Pusher::push only queues).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay_request.h"
#include "relay_store.h"

namespace zelk::relay {

struct RequestHead {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // path and query as sent
  std::string_view authorization;
  std::string_view sender;  // sender_of_address of the peer; charged for what it stores
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::string location;
};

// An open push WebSocket, as the service sees it.
class Pusher {
 public:
  virtual ~Pusher() = default;
  // Queues one message; never blocks and never calls back into the service. A socket that
  // cannot take it any more ends itself.
  virtual void push(std::shared_ptr<const std::string> text, bool binary) = 0;
  // Ends the connection at once, without a Close frame. Like push, only schedules the work
  // and never calls back into the service.
  virtual void drop() = 0;
};

struct ServiceOptions {
  std::string token;  // secret: compared, never logged
  bool test_faults = false;
  bool verbose = false;  // one log line per request
};

class RelayService {
 public:
  RelayService(ServiceOptions options, RelayStore& store);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Decides on the head alone, before any byte of a body is read: the answer of the health
  // check (which needs no token) or the refusal of a request without the token. std::nullopt:
  // read the body, then call handle or check_upgrade.
  [[nodiscard]] std::optional<Reply> screen(const RequestHead& head);
  [[nodiscard]] Reply handle(const RequestHead& head, std::string body);

  struct Upgrade {
    std::optional<Reply> refusal;  // set: answer this instead of upgrading
    std::string key;               // the inbox's key in lowercase hex
    bool close_at_once = false;    // test fault: close right after the upgrade
  };
  [[nodiscard]] Upgrade check_upgrade(const RequestHead& head);
  void ws_opened(const std::string& key, std::shared_ptr<Pusher> pusher);
  // Safe to call for a pusher that was never registered or is already gone.
  void ws_closed(const std::string& key, const Pusher* pusher);

  // A client's TCP connection was accepted; its first request was a control request (it was
  // the test helper's, not a client's).
  void count_connection();
  void control_connection();

  void sweep(std::uint64_t now_ms);
  // Lets go of every registered WebSocket, once the I/O threads have stopped.
  void forget_sockets();
  // The largest body any request may carry.
  [[nodiscard]] std::size_t max_body() const;
  // The largest body this request may carry: a blob's bound for the bootstrap area, max_body
  // for everything else.
  [[nodiscard]] std::size_t body_limit(const RequestHead& head) const;

 private:
  struct ForcedStatus {
    std::string method;  // empty matches every method
    std::string path;
    unsigned status = 500;
    std::string location;
    std::string body = "forced";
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

  // A posted frame as read before the lock was taken: the receive time, and the record to
  // store or why the frame was refused (none when the body was too large to be read).
  struct Posted {
    std::uint64_t now = 0;
    std::optional<std::expected<std::string, std::string>> record;
  };

  // Everything below that is called with `_locked` expects mutex_ to be held.
  std::optional<Reply> forced_locked(const RequestHead& head, const std::string& path);
  Reply route_locked(const RequestHead& head, const PathArea& area, const Query& query,
                     std::string body, Posted posted);
  Reply inbox_post_locked(const RequestHead& head, const std::string& key, const Query& query,
                          std::size_t body_size, Posted posted);
  Reply control_locked(const std::string& path, const Query& query, const std::string& body);
  void push_locked(const std::string& key, const std::string& record, bool binary);
  void log_request_locked(const RequestHead& head, const std::string& path, unsigned status);

  ServiceOptions options_;  // set at construction, read-only after

  std::mutex mutex_;
  // State below is protected by mutex_.
  RelayStore& store_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Pusher>>> sockets_;
  // Test-only state, used when options_.test_faults is set.
  std::vector<ForcedStatus> forced_;
  std::vector<CountedFault> ws_close_;
  std::vector<CountedFault> padded_;
  std::deque<LoggedRequest> requests_;
  long client_connections_ = 0;
  long ws_upgrades_ = 0;
  std::uint64_t msg_posts_ = 0;
  std::uint64_t upd_posts_ = 0;
};

}  // namespace zelk::relay
