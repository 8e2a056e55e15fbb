/*
 * Admits a URL by the opener scope before GIO sees it, and reports either failure with a text
 * chosen by kind alone.
 */
#include "shell/window/link_opener.h"

#include <gio/gio.h>

#include "config/grant.h"
#include "shell/window/shell_error.h"

namespace zelk::shell {

std::expected<void, std::string> open_with_system_handler(std::string_view url) {
  if (!config::in_opener_scope(url))
    return std::unexpected(std::string(shell_failure_text(ShellFailure::OutsideScope)));
  // GIO needs a terminated C string, which a string_view does not promise.
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // GIO's message may quote the URL; it is dropped.
    g_clear_error(&error);
    return std::unexpected(std::string(shell_failure_text(ShellFailure::OpenFailed)));
  }
  return {};
}

}  // namespace zelk::shell
