// A relay that answers slowly, for the shell's tests: a loopback forwarder to the relay's plain
// port which, once slowed down, holds every chunk of the relay's answers for the delay before
// passing it on. It notes the request line of each request it passes to the relay. Two threads
// per connection, all ended and joined by the destructor; `requests` and `slow_down` may be
// called from any thread. Header only; failures to start throw std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelk::test {

class SlowRelay {
 public:
  explicit SlowRelay(std::uint16_t relay_port) : relay_port_(relay_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("slow relay: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowRelay() {
    stop_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  // "http://127.0.0.1:PORT", for a relay.json of this machine.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // From now on the relay's answers wait this long; 0 lets them through at once.
  void slow_down(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }
  // Requests passed on whose request line begins with `prefix` ("POST /inbox/").
  int requests(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return std::string_view(l).starts_with(prefix);
    }));
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    while (!stop_.load()) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(relay_port_);
      if (::connect(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(relay);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(relay);
      pumps_.emplace_back([this, client, relay] { pump(client, relay, false); });
      pumps_.emplace_back([this, client, relay] { pump(relay, client, true); });
    }
  }

  // Copies `from` to `to` until either end closes; answers wait for the delay.
  void pump(int from, int to, bool answers) {
    char chunk[16384];
    for (ssize_t n; (n = ::recv(from, chunk, sizeof chunk, 0)) > 0;) {
      const std::string_view data(chunk, static_cast<std::size_t>(n));
      if (!answers && !data.empty() && data.front() >= 'A' && data.front() <= 'Z') {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(data.substr(0, data.find("\r\n")));
      }
      if (answers && delay_ms_.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      if (::send(to, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t relay_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> delay_ms_{0};
  mutable std::mutex mutex_;  // guards fds_, pumps_ and lines_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::vector<std::string> lines_;
  std::thread acceptor_;
};

}  // namespace zelk::test
