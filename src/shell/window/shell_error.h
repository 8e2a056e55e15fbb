// The shell's own failure texts: the fatal failures of start-up and the refusals of the bridge
// and its built-in commands. One list, from which the enum and the text table are made. None of
// them carries a URL, an argument or a token. Both programs, the Linux window and the Windows
// program, take their start-up texts from here. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_text.h"

#define ZELK_SHELL_FAILURES(X)                                                \
  /* the shell could not be built */                                          \
  X(Running, "error while running Zelkora")                                   \
  /* a failed setup, then the setup hook's failure */                         \
  X(Setup, "failed to set up Zelkora: setup hook failed")                     \
  /* the window `main` could not be made */                                   \
  X(WindowCreation, "failed to set up Zelkora: the window could not be made") \
  /* the page posted something that is not {cmd, args} */                     \
  X(InvalidRequest, "invalid command request")                                \
  /* a command answered with text that is not JSON */                         \
  X(InvalidAnswer, "invalid command answer")                                  \
  /* a built-in command's arguments */                                        \
  X(InvalidArguments, "invalid arguments")                                    \
  /* the link opener refuses the URL */                                       \
  X(OutsideScope, "the link opener may not open this URL")                    \
  /* no application took the URL */                                           \
  X(OpenFailed, "no application could open the URL")                          \
  /* an update download or install before any release was offered */          \
  X(NothingOffered, "updater: no update has been offered")                    \
  /* an install before the download */                                        \
  X(NothingDownloaded, "updater: no update has been downloaded")

namespace zelk::shell {

enum class ShellFailure : std::uint8_t { ZELK_SHELL_FAILURES(ZELK_ERROR_KIND) };

[[nodiscard]] std::string_view shell_failure_text(ShellFailure failure);

// The text, then ": " and `detail` when there is one.
[[nodiscard]] std::string shell_failure_text(ShellFailure failure, std::string_view detail);

}  // namespace zelk::shell
