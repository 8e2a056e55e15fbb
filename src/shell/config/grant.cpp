/*
 * Decides at run time whether a built-in command or a link is permitted, using the tables that
 * grant.h resolves during the build. Command admission searches the sorted table and turns a miss
 * into the shared refusal text; link admission tries the glob matcher on the scope patterns until
 * one fits. No mutable state is kept.
 */
#include "config/grant.h"

#include <utility>

namespace zelk::config {
namespace {

// Indexed by ShellError; "{}" stands for the command's name.
constexpr std::array<std::string_view, 2> kShellErrorTexts = {
    "command {} not allowed",
    "command {} not found",
};
static_assert(kShellErrorTexts.size() == std::to_underlying(ShellError::NotFound) + 1,
              "one text per ShellError, in declaration order");

}  // namespace

std::string shell_error_text(ShellError error, std::string_view command) {
  std::string text(kShellErrorTexts[std::to_underlying(error)]);
  // Each text needs its placeholder: without one, find gives npos and replace throws.
  text.replace(text.find("{}"), 2, command);
  return text;
}

std::expected<void, std::string> admit_builtin(std::string_view command, std::string_view window,
                                               CallOrigin origin) {
  // The binary search relies on the table being sorted by command; the loop then covers all
  // entries of that name.
  const auto it = std::lower_bound(
      kGrantTable.begin(), kGrantTable.end(), command,
      [](const GrantEntry& entry, std::string_view name) { return entry.command < name; });
  for (auto e = it; e != kGrantTable.end() && e->command == command; ++e) {
    if (e->window == window && e->origin == origin) return {};
  }
  return std::unexpected(shell_error_text(ShellError::NotAllowed, command));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-track point: the last "*" seen.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more byte and retry: for "a*c" on "abcbc", the c at index 2
      // leaves text over, so the star grows to "bcb".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool in_opener_scope(std::string_view url) {
  return std::ranges::any_of(kOpenerUrlScope,
                             [url](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace zelk::config
