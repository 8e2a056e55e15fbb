// The link opener: hands a URL that its scope admits ("mailto:*", "tel:*", "http://*",
// "https://*") to the system's default handler for it. Used for links the page means for
// another window and for the built-in command `opener:open_url`. Main thread (GIO looks the
// handler up and starts it before returning). Never logs the URL: links carry invite secrets.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelk::shell {

// OutsideScope or OpenFailed texts (shell_error.h) on failure.
[[nodiscard]] std::expected<void, std::string> open_with_system_handler(std::string_view url);

}  // namespace zelk::shell
