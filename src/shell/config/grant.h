// The grant of the window `main`: which of the shell's own built-in commands the page may call.
//
// The permission manifests below name each group's commands and default set; the grant names
// the sets the window gets, and the build resolves them (constexpr) into a sorted table of
// admitted commands plus the link opener's URL scope. The program carries only that result.
// Menus and the tray icon are groups without any part in this program: their default sets are
// empty, so they admit nothing. The page's own commands (the command layer) are not subject to
// the grant. Pure constants and pure functions, safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace zelk::config {

enum class CallOrigin : std::uint8_t {
  Local,   // the page's own origin (the asset scheme, or the page host's own address)
  Remote,  // anything else
};

// One admitted command: its full name "group:command", admitted only from `window` and the
// local origin. No entry names a web view or carries a scope of its own.
struct GrantEntry {
  std::string_view command;
  std::string_view window;
  CallOrigin origin = CallOrigin::Local;
};

// ----- Permission manifests ------------------------------------------------------------------

// A permission allows commands, or carries a scope that holds for its whole group.
struct Permission {
  std::string_view id;
  std::span<const std::string_view> commands;
  std::span<const std::string_view> scope;
};

// A named set of permissions and further sets.
struct PermissionSet {
  std::string_view id;
  std::span<const std::string_view> members;
};

namespace manifest {

inline constexpr std::array<std::string_view, 1> kAppVersion = {"app:version"};
inline constexpr std::array<std::string_view, 1> kWindowTitle = {"window:title"};
inline constexpr std::array<std::string_view, 1> kWindowInnerSize = {"window:inner_size"};
inline constexpr std::array<std::string_view, 1> kWindowOuterSize = {"window:outer_size"};
inline constexpr std::array<std::string_view, 1> kWindowIsMaximized = {"window:is_maximized"};
inline constexpr std::array<std::string_view, 1> kWindowIsFocused = {"window:is_focused"};
inline constexpr std::array<std::string_view, 1> kWindowScaleFactor = {"window:scale_factor"};
inline constexpr std::array<std::string_view, 1> kWindowTheme = {"window:theme"};
inline constexpr std::array<std::string_view, 1> kWindowToggleMaximize = {"window:toggle_maximize"};
inline constexpr std::array<std::string_view, 1> kOpenerOpenUrl = {"opener:open_url"};
inline constexpr std::array<std::string_view, 4> kOpenerDefaultUrls = {"mailto:*", "tel:*",
                                                                       "http://*", "https://*"};
inline constexpr std::array<std::string_view, 1> kUpdaterCheck = {"updater:check"};
inline constexpr std::array<std::string_view, 1> kUpdaterDownload = {"updater:download"};
inline constexpr std::array<std::string_view, 1> kUpdaterInstall = {"updater:install"};
inline constexpr std::array<std::string_view, 1> kUpdaterDownloadAndInstall = {
    "updater:download_and_install"};

inline constexpr std::array kPermissions = {
    Permission{"core:app:allow-version", kAppVersion, {}},
    Permission{"core:window:allow-title", kWindowTitle, {}},
    Permission{"core:window:allow-inner-size", kWindowInnerSize, {}},
    Permission{"core:window:allow-outer-size", kWindowOuterSize, {}},
    Permission{"core:window:allow-is-maximized", kWindowIsMaximized, {}},
    Permission{"core:window:allow-is-focused", kWindowIsFocused, {}},
    Permission{"core:window:allow-scale-factor", kWindowScaleFactor, {}},
    Permission{"core:window:allow-theme", kWindowTheme, {}},
    Permission{"core:window:allow-toggle-maximize", kWindowToggleMaximize, {}},
    Permission{"opener:allow-open-url", kOpenerOpenUrl, {}},
    Permission{"opener:allow-default-urls", {}, kOpenerDefaultUrls},
    Permission{"updater:allow-check", kUpdaterCheck, {}},
    Permission{"updater:allow-download", kUpdaterDownload, {}},
    Permission{"updater:allow-install", kUpdaterInstall, {}},
    Permission{"updater:allow-download-and-install", kUpdaterDownloadAndInstall, {}},
};

inline constexpr std::array<std::string_view, 1> kAppDefault = {"core:app:allow-version"};
inline constexpr std::array<std::string_view, 8> kWindowDefault = {
    "core:window:allow-title",      "core:window:allow-inner-size",
    "core:window:allow-outer-size", "core:window:allow-is-maximized",
    "core:window:allow-is-focused", "core:window:allow-scale-factor",
    "core:window:allow-theme",      "core:window:allow-toggle-maximize",
};
inline constexpr std::array<std::string_view, 4> kCoreDefault = {
    "core:app:default", "core:window:default", "core:menu:default", "core:tray:default"};
inline constexpr std::array<std::string_view, 2> kOpenerDefault = {"opener:allow-open-url",
                                                                   "opener:allow-default-urls"};
inline constexpr std::array<std::string_view, 4> kUpdaterDefault = {
    "updater:allow-check", "updater:allow-download", "updater:allow-install",
    "updater:allow-download-and-install"};

inline constexpr std::array kSets = {
    PermissionSet{"core:default", kCoreDefault},
    PermissionSet{"core:app:default", kAppDefault},
    PermissionSet{"core:window:default", kWindowDefault},
    // No menu and no tray icon exist, so their sets grant nothing.
    PermissionSet{"core:menu:default", {}},
    PermissionSet{"core:tray:default", {}},
    PermissionSet{"opener:default", kOpenerDefault},
    PermissionSet{"updater:default", kUpdaterDefault},
};

// What the window `main` is granted.
inline constexpr std::array<std::string_view, 3> kMainWindowGrant = {
    "core:default", "opener:default", "updater:default"};

}  // namespace manifest

// ----- Resolution (build time) ---------------------------------------------------------------

namespace detail {

inline constexpr std::size_t kMaxResolved = 64;
inline constexpr int kMaxSetDepth = 8;

struct Resolved {
  std::array<std::string_view, kMaxResolved> commands{};
  std::size_t command_count = 0;
  std::array<std::string_view, kMaxResolved> opener_scope{};
  std::size_t scope_count = 0;
};

consteval void add_unique(std::array<std::string_view, kMaxResolved>& list, std::size_t& count,
                          std::string_view item) {
  for (std::size_t i = 0; i < count; ++i)
    if (list[i] == item) return;
  if (count == list.size()) throw "too many entries in the resolved grant";
  list[count++] = item;
}

consteval void expand(std::string_view id, Resolved& out, int depth) {
  if (depth > kMaxSetDepth) throw "permission sets nested too deeply (a cycle?)";
  for (const PermissionSet& set : manifest::kSets) {
    if (set.id != id) continue;
    for (std::string_view member : set.members) expand(member, out, depth + 1);
    return;
  }
  for (const Permission& p : manifest::kPermissions) {
    if (p.id != id) continue;
    for (std::string_view c : p.commands) add_unique(out.commands, out.command_count, c);
    if (!p.scope.empty()) {
      if (!id.starts_with("opener:")) throw "only the link opener's group carries a scope";
      for (std::string_view s : p.scope) add_unique(out.opener_scope, out.scope_count, s);
    }
    return;
  }
  throw "the grant names an unknown permission or set";
}

consteval Resolved resolve() {
  Resolved out;
  for (std::string_view id : manifest::kMainWindowGrant) expand(id, out, 0);
  std::sort(out.commands.begin(), out.commands.begin() + out.command_count);
  return out;
}

}  // namespace detail

// The admitted built-in commands, sorted by name.
inline constexpr auto kGrantTable = [] {
  constexpr detail::Resolved resolved = detail::resolve();
  std::array<GrantEntry, resolved.command_count> table{};
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = GrantEntry{resolved.commands[i], kMainWindowLabel, CallOrigin::Local};
  return table;
}();

// The URLs the link opener may open: each must match one of these patterns ("*": any text).
inline constexpr auto kOpenerUrlScope = [] {
  constexpr detail::Resolved resolved = detail::resolve();
  std::array<std::string_view, resolved.scope_count> scope{};
  std::copy_n(resolved.opener_scope.begin(), scope.size(), scope.begin());
  return scope;
}();

// ----- Admission (run time) ------------------------------------------------------------------

// The shell's own refusals, each naming the command.
enum class ShellError : std::uint8_t {
  NotAllowed,  // "command <name> not allowed": a built-in command outside the grant
  NotFound,    // "command <name> not found": neither a built-in nor a page command
};

[[nodiscard]] std::string shell_error_text(ShellError error, std::string_view command);

// The page's commands are plain names; the shell's built-in commands are "group:command".
[[nodiscard]] constexpr bool is_builtin_name(std::string_view name) {
  return name.find(':') != std::string_view::npos;
}

// Success when the grant admits `command` from `window` and `origin`; otherwise the NotAllowed
// text. Exact, case-sensitive comparison of the whole name and label.
[[nodiscard]] std::expected<void, std::string> admit_builtin(std::string_view command,
                                                             std::string_view window,
                                                             CallOrigin origin);

// Whether `text` matches `pattern`, in which "*" stands for any run of bytes (empty included)
// and every other byte for itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// Whether the link opener may open `url`: it matches a pattern of kOpenerUrlScope.
[[nodiscard]] bool in_opener_scope(std::string_view url);

}  // namespace zelk::config
