// zelkora-testbed: the desktop program with the test build's control channel attached, for the
// tests of the real window and for the start-up benchmark. Everything else is the program's.
#include "shell/window/shell.h"
#include "shell/window/testing/control_channel.h"

namespace {

class Observer : public zelk::shell::ShellObserver {
 public:
  void window_created(GtkWindow* window, WebKitWebView* view) override {
    channel_.attach(window, view);
  }
  void navigation_decided(zelk::shell::NavigationVerdict verdict) override {
    using zelk::shell::NavigationVerdict;
    channel_.navigation(verdict == NavigationVerdict::Allow            ? "allow"
                        : verdict == NavigationVerdict::OpenExternally ? "open-externally"
                                                                       : "refuse");
  }
  void failure_dialog(GtkDialog* dialog, std::string_view text) override {
    channel_.dialog(dialog, text);
  }

 private:
  zelk::shell::testing::ControlChannel channel_;
};

}  // namespace

int main() {
  static Observer observer;
  zelk::shell::run({.observer = &observer});
}
