// RelayTransport, the relay client the App owns: the HTTP half (RelayHttp), the device queues
// and one push-listener thread per device key, started by the first fetch_envelopes for that
// key and detached. The engine calls it from one command at a time (under the App lock);
// listener threads touch only the devices lock's data and their own RelayHttp copy, and never
// the App, the store or the page. Destroying the client sets the stop flag, which ends the
// listeners at their next check; it does not wait for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/secret_text.h"
#include "transport/device_queue.h"
#include "transport/envelope.h"
#include "transport/relay_http.h"
#include "transport/transport_error.h"
#include "transport/ws_client.h"

namespace zelk::transport {

class WsTls;

// The stop flag of the listeners: set once, read by every listener. The condition variable
// only cuts a back-off sleep short once the flag is set.
struct StopFlag {
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards nothing but the wait below
  std::condition_variable wake;

  void set();
  bool is_set() const { return stop.load(); }
  // Sleeps `d`, returning early once the flag is set.
  void sleep_for(std::chrono::milliseconds d);
};

// How a listener waits between connection attempts. The unit is one second in the program;
// tests shorten it. `on_wait`, when set, is told each wait (in units) before it starts, from
// the listener thread. `on_read`, when set, is told before each blocking read of an open
// connection, once the stop flag has been checked for that read, from the listener thread.
struct ListenerTiming {
  std::chrono::milliseconds unit{1000};
  std::function<void(unsigned units)> on_wait;
  std::function<void()> on_read;
  WsTimeouts ws{};
  RequestTiming http{};  // every HTTP request of the client, not only the listener's
};

// The wait after `d`: twice the smaller of d and 15, so 1, 2, 4, 8, 16, 30, 30, ...
[[nodiscard]] constexpr unsigned next_backoff(unsigned d) {
  return 2 * (d < 15 ? d : 15);
}

// "https://" becomes "wss://", else "http://" becomes "ws://"; any other text is kept as is.
[[nodiscard]] std::string ws_base_for(std::string_view base_url);

class RelayTransport {
 public:
  ~RelayTransport();
  RelayTransport(RelayTransport&&) noexcept = default;
  RelayTransport& operator=(RelayTransport&&) noexcept;

  RelayHttp& http() { return http_; }
  const RelayHttp& http() const { return http_; }
  const std::string& ws_base() const { return ws_base_; }

  // A copy of every envelope queued for `device` since its first call and not released, in
  // arrival order. The first call for a key reads the inbox once over HTTP in the caller's
  // thread (a failure is dropped) and starts the key's listener; later calls only copy. Never
  // returns an error.
  [[nodiscard]] std::expected<std::vector<Envelope>, TransportError> fetch_envelopes(
      const Key32& device);
  // Drops envelopes the engine has finished with from the key's queue for good (see
  // release_envelopes in device_queue.h): later fetches no longer copy them.
  void release_envelopes(const Key32& device, std::span<const DuplicateKey> finished) {
    transport::release_envelopes(*devices_, device, finished);
  }

  // Tells the key's queue which routes the engine can handle now, so that a flood on other
  // routes is dropped before anything it could show (see deliver_to_device).
  void set_routes_in_use(const Key32& device, std::vector<Id16> routes) {
    transport::set_routes_in_use(*devices_, device, std::move(routes));
  }
  // The bounds of every queue; tests lower them.
  void set_queue_bounds(QueueBounds bounds) {
    std::lock_guard lock(devices_->mutex);
    devices_->bounds = bounds;
  }
  // Envelopes dropped from the key's queue to keep it within its bounds.
  [[nodiscard]] std::uint64_t dropped_envelopes(const Key32& device) {
    std::lock_guard lock(devices_->mutex);
    auto it = devices_->devices.find(device);
    return it == devices_->devices.end() ? 0 : it->second.dropped;
  }

  [[nodiscard]] std::expected<std::optional<Bytes>, TransportError> fetch_bootstrap(
      const Id16& id) const {
    return http_.fetch_bootstrap(id);
  }
  [[nodiscard]] std::expected<void, TransportError> put_bootstrap(
      const Id16& id, std::span<const std::uint8_t> bytes) const {
    return http_.put_bootstrap(id, bytes);
  }
  [[nodiscard]] std::expected<void, TransportError> delete_bootstrap(const Id16& id) const {
    return http_.delete_bootstrap(id);
  }
  [[nodiscard]] std::expected<void, TransportError> post_envelope(const Envelope& envelope) const {
    return http_.post_envelope(envelope);
  }
  void mark_updated() const { http_.mark_updated(); }

 private:
  friend std::expected<RelayTransport, TransportError> relay_transport_new(std::string_view,
                                                                           std::string_view,
                                                                           ListenerTiming,
                                                                           std::string_view);
  RelayTransport(RelayHttp http, std::string ws_base, SecretText ws_token,
                 std::shared_ptr<WsTls> tls, ListenerTiming timing);

  // Immutable after construction; the engine's thread only.
  RelayHttp http_;
  std::string ws_base_;
  SecretText ws_token_;
  // Shared with every listener thread; the map and its queues only under its own lock.
  std::shared_ptr<DeviceMap> devices_;
  // Shared with every listener thread; null only in a moved-from client.
  std::shared_ptr<StopFlag> stop_;
  std::shared_ptr<WsTls> tls_;
  ListenerTiming timing_;
};

// Prepares TLS and the HTTP client; makes no request and starts no thread. The only failure
// is the TLS set-up: Backend "tls init: ...". A non-empty `ca_file` is trusted by both halves
// in place of the default file that SSL_CERT_FILE names.
[[nodiscard]] std::expected<RelayTransport, TransportError> relay_transport_new(
    std::string_view base_url, std::string_view token, ListenerTiming timing = {},
    std::string_view ca_file = {});

// One WebSocket text message read as a single record and converted; any failure gives none.
[[nodiscard]] std::optional<Envelope> parse_ws_text(std::string_view text);

// What one listener thread owns.
struct ListenerContext {
  Key32 device;
  std::string url;
  SecretText token;
  RelayHttp http;
  std::shared_ptr<DeviceMap> devices;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<WsTls> tls;
  ListenerTiming timing;
};

// The body of a listener thread: runs ws_listen on what it took over.
void ws_thread_main(ListenerContext context);

// The listener loop: connect, re-read the inbox after each connect, queue every pushed
// envelope, and wait 1, 2, 4, 8, 16, 30, 30 ... units between failed attempts (1 again after
// any connection that held). Every failure is ignored. Returns only once the stop flag is seen.
void ws_listen(const ListenerContext& context);

// Sets the stop flag; does not wait for the listeners.
void stop_listener(StopFlag& stop);

}  // namespace zelk::transport
