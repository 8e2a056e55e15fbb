// The window `main`: one GTK window holding one WebKitGTK view, made from the compiled-in
// window settings. It serves the page from the asset table through our own secure URI scheme
// (or, in development builds, loads it from the development server), keeps the view on the
// page's origin, sends links meant for another window to the link opener, and carries the
// page's command requests from the script message handler "zelk" to the bridge and the
// answers back.
//
// Main thread only. Files are served only once open_page() has been called (after setup);
// requests that arrive before wait for it, and after refuse_page() none is served.
#pragma once

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_table.h"
#include "shell/window/bridge.h"
#include "shell/window/shell_observer.h"

namespace zelk::shell {

class MainWindow {
 public:
  // Makes and shows the window and starts loading the page. The text of the failure when the
  // window or its view cannot be made. `on_closed` runs once the window has been closed.
  [[nodiscard]] static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      const assets::AssetTable& assets, Bridge& bridge, ShellObserver* observer,
      std::function<void()> on_closed);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void open_page();
  void refuse_page();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // The window-state reads of the built-in commands, as JSON texts.
  [[nodiscard]] std::string title_json() const;
  [[nodiscard]] std::string inner_size_json() const;  // physical pixels
  [[nodiscard]] std::string outer_size_json() const;  // physical pixels, frame included
  [[nodiscard]] bool is_maximized() const;
  [[nodiscard]] bool is_focused() const;
  [[nodiscard]] int scale_factor() const;
  [[nodiscard]] std::string_view theme() const;  // "dark" or "light", as the system is set
  void toggle_maximize();

 private:
  enum class Gate { Waiting, Open, Refused };

  MainWindow(const assets::AssetTable& assets, Bridge& bridge, ShellObserver* observer)
      : assets_(assets), bridge_(bridge), observer_(observer) {}

  static void on_destroy(GtkWidget* window, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);

  void serve(WebKitURISchemeRequest* request, std::int64_t requested_us);
  [[nodiscard]] bool from_page(std::string_view uri) const;

  const assets::AssetTable& assets_;
  Bridge& bridge_;
  ShellObserver* observer_;
  std::function<void()> on_closed_;
  std::string page_origin_;  // "zelk://app", or the development server's origin
  Gate gate_ = Gate::Waiting;
  struct Waiting {
    WebKitURISchemeRequest* request;  // one reference, until served
    std::int64_t requested_us;        // for the start-up trace
  };
  std::vector<Waiting> waiting_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace zelk::shell
