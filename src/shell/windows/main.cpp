// zelkora.exe: the Windows program, windowed (no console), with no command line and no
// environment variable of its own. It runs the setup step; the WebView2 window and its page,
// which would take over the main thread from there, are not part of this build, so the program
// ends after setup: 0 once everything opened, 101 when it failed, with the same text on the
// standard error stream as the Linux program gives for a failed setup.
#include <cstdio>
#include <string>

#include "setup/setup.h"
#include "shell/window/shell_error.h"

int main() {
  auto state = zelk::setup::setup_app(zelk::setup::SetupOptions{});
  if (!state) {
    const std::string text =
        zelk::shell::shell_failure_text(zelk::shell::ShellFailure::Setup, state.error());
    std::fprintf(stderr, "%s\n", text.c_str());
    return 101;
  }
  return 0;
}
