// SharedState: what every command needs besides its arguments: the App behind the App lock, and
// the relay host name that the six link-making commands write into their links. Made once, by
// make_shared_state (dispatch.h) at the end of setup, and then shared by every thread that
// delivers requests; it lives until the program ends. The relay host name never changes, so it
// is read without the lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/app_lock.h"

namespace zelk::commands {

class SharedState {
 public:
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  AppLock& app_lock() { return lock_; }
  [[nodiscard]] std::string_view relay_host() const { return relay_host_; }

 private:
  SharedState(app::App app, std::string relay_host)
      : lock_(std::move(app)), relay_host_(std::move(relay_host)) {}
  friend std::expected<std::unique_ptr<SharedState>, std::string> make_shared_state(
      app::App app, std::string relay_host);

  AppLock lock_;
  const std::string relay_host_;
};

}  // namespace zelk::commands
