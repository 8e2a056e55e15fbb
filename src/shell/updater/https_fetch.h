// One HTTPS GET for the updater: the manifest and the package. Only https, also after a
// redirect; the server's certificate and host name are always checked (against the system's
// trust store, or a CA file given for tests). The HTTP client's time-outs: 6 s to connect, a
// transfer that stalls for 10 s fails, and so does one not done by its deadline. Blocking; safe
// from any thread (each call has its own connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "updater/update_error.h"

namespace zelk::updater {

// The body of a 200 answer, read whole. InsecureUrl for a URL that is not https; TooLarge for
// a body over `cap` bytes; HttpStatus for any other final status (detail: the number); Network
// for everything else, a body cut short before its announced length and a request still
// running `deadline` after it started (redirects included) among them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, UpdateError> https_get(
    std::string_view url, std::size_t cap, const std::optional<std::filesystem::path>& ca_file,
    std::chrono::milliseconds deadline);

}  // namespace zelk::updater
