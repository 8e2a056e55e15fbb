#include "shell/window/shell_error.h"

#include <array>
#include <utility>

namespace zelk::shell {

namespace {

struct Entry {
  ShellFailure failure;
  std::string_view text;
};

constexpr std::array kTexts{
    Entry{ShellFailure::Running, "error while running Zelkora"},
    Entry{ShellFailure::Setup, "failed to set up Zelkora: setup hook failed"},
    Entry{ShellFailure::WindowCreation, "failed to set up Zelkora: the window could not be made"},
    Entry{ShellFailure::InvalidRequest, "invalid command request"},
    Entry{ShellFailure::InvalidAnswer, "invalid command answer"},
    Entry{ShellFailure::InvalidArguments, "invalid arguments"},
    Entry{ShellFailure::OutsideScope, "the link opener may not open this URL"},
    Entry{ShellFailure::OpenFailed, "no application could open the URL"},
    Entry{ShellFailure::NothingOffered, "updater: no update has been offered"},
    Entry{ShellFailure::NothingDownloaded, "updater: no update has been downloaded"},
};

constexpr bool table_complete() {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (std::to_underlying(kTexts[i].failure) != i) return false;
  return true;
}
static_assert(table_complete(), "one text per ShellFailure, in declaration order");

}  // namespace

std::string_view shell_failure_text(ShellFailure failure) {
  const auto i = static_cast<std::size_t>(std::to_underlying(failure));
  return i < kTexts.size() ? kTexts[i].text : std::string_view("shell failure");
}

std::string shell_failure_text(ShellFailure failure, std::string_view detail) {
  std::string text(shell_failure_text(failure));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace zelk::shell
