// AppLock: the one process-wide lock around the App, and the only way to reach it. A command
// body runs inside with_app, which holds the lock for the whole body; nothing else can name the
// guarded App. A body that fails abnormally (an exception escaping it: an allocation failure, a
// broken invariant deep in a library) may have left the App half-changed, so it marks the lock
// abandoned; nothing lowers the mark, and the next caller of with_app stops the program with a
// fatal message on the standard error stream rather than run on that App. Safe from any thread;
// callers wait in with_app while another body runs. Never take it inside a body.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "commands/command_error.h"

namespace zelk::commands {

// with_app's answer when the body failed abnormally; the lock is abandoned from then on.
struct BodyFailed {};

class AppLock {
 public:
  explicit AppLock(app::App app) : app_(std::move(app)) {}
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;

  // Runs body(App&) under the lock and answers its result. An exception escaping the body is
  // caught here: the lock is marked abandoned before it is released, and BodyFailed answered.
  // Stops the program when the lock is already abandoned.
  template <class Body>
  auto with_app(Body&& body) -> std::expected<std::invoke_result_t<Body&, app::App&>, BodyFailed> {
    using Result = std::invoke_result_t<Body&, app::App&>;
    const std::lock_guard hold(mutex_);
    if (abandoned_) stop_abandoned();
    try {
      if constexpr (std::is_void_v<Result>) {
        body(app_);
        return {};
      } else {
        return body(app_);
      }
    } catch (...) {
      abandoned_ = true;
      return std::unexpected(BodyFailed{});
    }
  }

 private:
  [[noreturn]] static void stop_abandoned() {
    const std::string_view text = abandoned_lock_text();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
  }

  std::mutex mutex_;
  // Both guarded by mutex_.
  app::App app_;
  bool abandoned_ = false;
};

}  // namespace zelk::commands
