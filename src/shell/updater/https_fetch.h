// One HTTPS GET for the updater: the manifest and the package. Only https, also after a
// redirect; the server's certificate and host name are always checked (against the system's
// trust store, or a CA file given for tests). The HTTP client's time-outs: 6 s to connect, a
// transfer that stalls for 10 s fails, and so does one not done by its deadline or one slower
// than its speed floor. Blocking; safe from any thread (each call has its own connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/update_error.h"

namespace zelk::updater {

struct FetchLimits {
  std::size_t cap = 0;  // most bytes of the body
  // The whole request, redirects included, ends by then.
  std::chrono::milliseconds deadline{0};
  // A transfer that brings fewer than `floor_bytes_per_second` × `floor_window` bytes within
  // `floor_window` (counted from its start, then from each time it has brought that much)
  // fails: a server that trickles a few bytes a second is no download that ever finishes.
  std::size_t floor_bytes_per_second = 1024;
  std::chrono::milliseconds floor_window{30'000};
};

// The detail of a TooSlow failure under `limits`: "under 1 KB/s for 30 s".
[[nodiscard]] std::string speed_floor_text(const FetchLimits& limits);

// The body of a 200 answer, read whole. InsecureUrl for a URL that is not https; TooLarge for
// a body over `limits.cap` bytes; TooSlow for one below the speed floor; HttpStatus for any
// other final status (detail: the number); Network for everything else, a body cut short
// before its announced length and a request still running at the deadline among them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, UpdateError> https_get(
    std::string_view url, const FetchLimits& limits,
    const std::optional<std::filesystem::path>& ca_file);

// The same, written to the file open as `fd` as it arrives (from the file's current offset),
// so that a body of any size costs no memory; answers the number of bytes written. The
// failures of https_get, and InstallFailed when the file cannot be written; the file may then
// hold part of the body.
[[nodiscard]] std::expected<std::uint64_t, UpdateError> https_get_to_file(
    std::string_view url, const FetchLimits& limits,
    const std::optional<std::filesystem::path>& ca_file, int fd);

}  // namespace zelk::updater
