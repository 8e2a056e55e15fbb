/*
 * Keeps one envelope queue per device key filled from two sources, an inbox read over HTTP and a
 * WebSocket that pushes new records. The first fetch for a key reads the inbox in the caller's
 * thread and detaches a listener, which connects, reads the inbox again, queues pushed messages
 * and backs off before reconnecting. Callers and listeners share the device map, under its lock,
 * and one stop flag, which outlives the client because each listener holds a reference.
 */
#include "transport/relay_transport.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "transport/stored_envelope.h"
#include "transport/ws_client.h"

namespace zelk::transport {

void StopFlag::set() {
  {
    // Storing under the mutex keeps a sleeper that has just found the flag false, but does not
    // wait yet, from missing the notification and sleeping out its full time.
    std::lock_guard lock(mutex);
    stop.store(true);
  }
  wake.notify_all();
}

void StopFlag::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  wake.wait_for(lock, d, [this] { return stop.load(); });
}

void stop_listener(StopFlag& stop) {
  stop.set();
}

std::string ws_base_for(std::string_view base_url) {
  if (base_url.starts_with("https://")) return "wss://" + std::string(base_url.substr(8));
  if (base_url.starts_with("http://")) return "ws://" + std::string(base_url.substr(7));
  return std::string(base_url);
}

RelayTransport::RelayTransport(RelayHttp http, std::string ws_base, SecretText ws_token,
                               std::shared_ptr<WsTls> tls, ListenerTiming timing)
    : http_(std::move(http)),
      ws_base_(std::move(ws_base)),
      ws_token_(std::move(ws_token)),
      devices_(std::make_shared<DeviceMap>()),
      stop_(std::make_shared<StopFlag>()),
      tls_(std::move(tls)),
      timing_(std::move(timing)) {}

RelayTransport::~RelayTransport() {
  if (stop_) stop_listener(*stop_);
}

RelayTransport& RelayTransport::operator=(RelayTransport&& other) noexcept {
  if (this != &other) {
    // The old listeners must be told before stop_ is replaced: afterwards only they would hold the
    // old flag, and nothing could set it.
    if (stop_) stop_listener(*stop_);
    http_ = std::move(other.http_);
    ws_base_ = std::move(other.ws_base_);
    ws_token_ = std::move(other.ws_token_);
    devices_ = std::move(other.devices_);
    stop_ = std::move(other.stop_);
    tls_ = std::move(other.tls_);
    timing_ = std::move(other.timing_);
  }
  return *this;
}

std::expected<RelayTransport, TransportError> relay_transport_new(std::string_view base_url,
                                                                  std::string_view token,
                                                                  ListenerTiming timing,
                                                                  std::string_view ca_file) {
  auto tls = ws_tls_new(ca_file);
  if (!tls) return std::unexpected(TransportError::backend("tls init: " + tls.error().text));
  auto http = RelayHttp::create(base_url, SecretText(std::string(token)), timing.http, ca_file);
  if (!http) return std::unexpected(http.error());
  std::string ws_base = ws_base_for(http->base_url());
  return RelayTransport(std::move(*http), std::move(ws_base), SecretText(std::string(token)),
                        std::move(*tls), std::move(timing));
}

std::expected<std::vector<Envelope>, TransportError> RelayTransport::fetch_envelopes(
    const Key32& device) {
  bool start = false;
  {
    std::lock_guard lock(devices_->mutex);
    DeviceQueue& entry = devices_->devices[device];
    if (!entry.started) {
      // Marked under the lock before any I/O and not reset, so a key gets one listener at most,
      // even if the read below fails.
      entry.started = true;
      start = true;
    }
  }
  if (start) {
    // Network I/O, so outside the devices lock.
    if (auto first = http_.fetch_inbox(device))
      deliver_to_device(*devices_, device, std::move(*first));
    ListenerContext context{device,    ws_base_ + "/inbox/" + hex_encode_32(device),
                            ws_token_, http_,
                            devices_,  stop_,
                            tls_,      timing_};
    try {
      std::thread(ws_thread_main, std::move(context)).detach();
    } catch (const std::system_error&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  return queued_envelopes(*devices_, device);
}

std::optional<Envelope> parse_ws_text(std::string_view text) {
  auto record = read_stored_envelope(text);
  if (!record) return std::nullopt;
  auto envelope = envelope_from_wire(std::move(*record));
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

void ws_thread_main(ListenerContext context) {
  ws_listen(context);
}

namespace {

// One connection from the re-read of the inbox to its end. Returns once the connection is
// gone or the stop flag was seen before a read (then a Close frame has been sent).
void serve_connection(const ListenerContext& c, WsConnection& ws) {
  // Read only once the socket is open: a read before connecting would miss what the relay stored
  // between the two.
  if (auto inbox = c.http.fetch_inbox(c.device))
    deliver_to_device(*c.devices, c.device, std::move(*inbox));
  for (;;) {
    // The flag is looked at only between reads; setting it does not interrupt a read that is
    // already blocked.
    if (c.stop->is_set()) {
      ws.close();
      return;
    }
    if (c.timing.on_read) c.timing.on_read();
    WsConnection::Message m = ws.read();
    if (m.kind == WsConnection::Kind::Closed) return;
    if (m.kind == WsConnection::Kind::Binary && !is_valid_utf8(m.data)) continue;
    if (auto envelope = parse_ws_text(m.data)) {
      std::vector<Envelope> one;
      one.push_back(std::move(*envelope));
      deliver_to_device(*c.devices, c.device, std::move(one));
    }
  }
}

}  // namespace

void ws_listen(const ListenerContext& c) {
  unsigned d = 1;
  for (;;) {
    if (c.stop->is_set()) return;
    // A token that cannot travel as a header value never leaves the process: the attempt
    // fails before any traffic, and only the back-off follows.
    if (auto auth = bearer_header_value(c.token.view())) {
      auto ws = WsConnection::connect(c.url, *auth, *c.tls, c.timing.ws);
      // Wiped before serving, which can block for as long as the connection holds.
      wipe(*auth);
      if (ws) {
        serve_connection(c, **ws);
        d = 1;
        if (c.stop->is_set()) return;
      }
    }
    if (c.stop->is_set()) return;
    if (c.timing.on_wait) c.timing.on_wait(d);
    // With a unit of 1000 ms and d at 16 this waits up to 16 s; the next d is 2 * 15 = 30 and
    // stays there.
    c.stop->sleep_for(c.timing.unit * d);
    d = next_backoff(d);
  }
}

}  // namespace zelk::transport
