// Hooks through which the test build of the program watches and drives its window and traces
// its start (for the cold-start benchmark). The program itself attaches none. Every hook runs
// on the main thread but setup_step. Times are the monotonic clock's (g_get_monotonic_time), in
// microseconds.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string_view>

#include "setup/setup.h"
#include "shell/window/navigation.h"

namespace zelk::shell {

class ShellObserver {
 public:
  virtual ~ShellObserver() = default;
  // The window `main` exists and its view has started loading the page; setup has not run.
  virtual void window_created(GtkWindow* /*window*/, WebKitWebView* /*view*/) {}
  virtual void navigation_decided(NavigationVerdict /*verdict*/) {}
  // The message dialog of a fatal start-up failure is on screen, showing `text`.
  virtual void failure_dialog(GtkDialog* /*dialog*/, std::string_view /*text*/) {}

  // A step of setup has ended; on the thread that runs setup.
  virtual void setup_step(setup::SetupStep /*step*/) {}
  // Setup's result has reached the main loop; it ran from `started_us` to `ended_us`.
  virtual void setup_done(std::int64_t /*started_us*/, std::int64_t /*ended_us*/) {}
  // The view's request for `path` (asked for at `requested_us`) has been answered.
  virtual void file_served(std::string_view /*path*/, std::int64_t /*requested_us*/) {}
  // The answer of the command `name` (asked for at `requested_us`) has gone to the page.
  virtual void command_answered(std::string_view /*name*/, std::int64_t /*requested_us*/) {}
};

}  // namespace zelk::shell
