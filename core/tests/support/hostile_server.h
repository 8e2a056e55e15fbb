// A tiny misbehaving HTTP server on a free loopback port, for the faults the real relay cannot
// produce: it never answers, drips its answer one byte at a time, or completes a WebSocket
// upgrade and then never answers a ping. Serves each connection on its own thread until the
// server is destroyed, which closes every connection and joins the threads. Counters may be
// read from any thread; everything else belongs to the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

class HostileServer {
 public:
  // A socket: SOCKET under Winsock, a descriptor elsewhere.
#ifdef _WIN32
  using Socket = std::uintptr_t;
#else
  using Socket = int;
#endif
  enum class Behaviour : std::uint8_t {
    // Reads the request and never answers.
    Silent,
    // Answers "200 OK" with a long body sent one byte per `drip_interval`.
    Drip,
    // Completes a WebSocket upgrade, then reads and drops every frame, answering no ping.
    UpgradeThenDeaf,
  };

  explicit HostileServer(Behaviour behaviour,
                         std::chrono::milliseconds drip_interval = std::chrono::seconds(1));
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::uint16_t port() const {
    return port_;
  }
  std::string http_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  std::string ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_);
  }
  // Connections accepted so far.
  long connections() const {
    return connections_.load();
  }
  // Upgrades completed so far (UpgradeThenDeaf only).
  long upgrades() const {
    return upgrades_.load();
  }

 private:
  void accept_loop();
  void serve(Socket fd);

  Behaviour behaviour_;
  std::chrono::milliseconds drip_interval_;
  Socket listen_fd_ = static_cast<Socket>(-1);
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> connections_{0};
  std::atomic<long> upgrades_{0};
  std::mutex mutex_;              // guards the two vectors below
  std::vector<Socket> open_fds_;  // shut down by the destructor to end blocked handlers
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace zelk::test
