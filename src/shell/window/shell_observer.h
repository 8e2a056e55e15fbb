// Hooks through which the test build of the program watches and drives its window. The
// program itself attaches none. Every hook runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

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
};

}  // namespace zelk::shell
