// The shell's own failure texts: the fatal failures of start-up and the refusals of the
// bridge and its built-in commands. One table, checked complete at compile time. None of them
// carries a URL, an argument or a token. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::shell {

enum class ShellFailure : std::uint8_t {
  Running,            // the shell could not be built: "error while running Zelkora"
  Setup,              // a failed setup, then the setup hook's failure
  WindowCreation,     // the window `main` could not be made
  InvalidRequest,     // the page posted something that is not {cmd, args}
  InvalidAnswer,      // a command answered with text that is not JSON
  InvalidArguments,   // a built-in command's arguments
  OutsideScope,       // the link opener refuses the URL
  OpenFailed,         // no application took the URL
  NothingOffered,     // an update download or install before any release was offered
  NothingDownloaded,  // an install before the download
};

[[nodiscard]] std::string_view shell_failure_text(ShellFailure failure);

// The text, then ": " and `detail` when there is one.
[[nodiscard]] std::string shell_failure_text(ShellFailure failure, std::string_view detail);

}  // namespace zelk::shell
