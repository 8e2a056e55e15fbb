// zelkora.exe: the Windows program, windowed (no console), with no command line and no
// environment variable of its own. It runs the setup step; the WebView2 window and its page,
// which would take over the main thread from there, are not part of this build, so the program
// ends after setup: 0 once everything opened, 101 with the setup's text on the standard error
// stream when it failed.
#include <cstdio>

#include "setup/setup.h"

int main() {
  auto state = zelk::setup::setup_app(zelk::setup::SetupOptions{});
  if (!state) {
    std::fprintf(stderr, "error while running Zelkora: setup failed: %s\n", state.error().c_str());
    return 101;
  }
  return 0;
}
