/*
 * Keeps the start-up and refusal texts in one compile-time table indexed by the enum; a detail is
 * appended to the same text, so Setup with "x" ends in "setup hook failed: x".
 */
#include "shell/window/shell_error.h"

#include <array>

namespace zelk::shell {

namespace {

constexpr std::array kTexts = {ZELK_SHELL_FAILURES(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string_view shell_failure_text(ShellFailure failure) {
  const std::string_view text = error_text(kTexts, failure);
  return text.empty() ? std::string_view("shell failure") : text;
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
