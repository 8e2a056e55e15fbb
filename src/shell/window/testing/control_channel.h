// The test build's control channel: line-delimited JSON on a socket that the test hands to
// the program (its number in ZELK_TESTBED_FD). The test sends {"id", "op", ...} and gets
// {"id", "ok", "value" | "error"} back; the program also sends events {"event", ...} as they
// happen: "window", "load" (committed, finished), "rendered" (the page's first frame after
// its root element has content), "shown" (the first frame with the element that
// ZELK_TESTBED_SHOWN selects, when that is set), "navigation" (the verdict), "dialog" (a failure
// dialog's text), and the start-up trace's "setup", "file" and "command" (see trace()). Every
// event carries the monotonic clock's time in "ms" and "us".
//
// Ops: "eval" {"js": body of an async function, run in the page} -> its JSON value; "state"
// -> title, width, height, uri, visible; "resize" {"width","height"} -> the size the window
// took; "screenshot" {"path"} -> the PNG's width and height; "click" {"x","y","ctrl"} -> a
// button press and release on the view; "ping"; "close" (as the window manager's close);
// "dismiss" (closes the failure dialog).
//
// Compiled only into the test programs; never into zelkora. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelk::shell::testing {

class ControlChannel {
 public:
  // Reads ZELK_TESTBED_FD; a program started without it runs without a channel.
  ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  void attach(GtkWindow* window, WebKitWebView* view);
  void navigation(std::string_view verdict);
  void dialog(GtkDialog* dialog, std::string_view text);
  // An event of the start-up trace, with `fields` beside its name and time.
  void trace(std::string_view name, const nlohmann::json& fields);

 private:
  static void on_destroy(GtkWidget* window, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer self);
  static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer self);
  using Answer = std::function<void(bool ok, nlohmann::json value)>;
  void handle(const std::string& line);
  void take_screenshot(std::string path, Answer answer, int tries_left);
  void send(const std::string& json);
  void event(std::string_view name, std::string_view extra_json = {});

  int fd_ = -1;
  GIOChannel* channel_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkDialog* dialog_ = nullptr;
  bool rendered_ = false;
};

}  // namespace zelk::shell::testing
