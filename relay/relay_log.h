// The relay's log on standard error: one line per event, "2025-01-02T03:04:05.678Z WARN text",
// time in UTC. A line is written with one call under a lock, so lines of different threads
// never interleave. Callers pass fixed texts, statuses and shortened paths only: never the
// token, a whole identifier, a query or anything of a request body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::relay {

enum class LogLevel : std::uint8_t { Error, Warn, Info };

// "2025-01-02T03:04:05.678Z INFO " for that time; pure.
[[nodiscard]] std::string log_prefix(LogLevel level, std::uint64_t time_ms);
// Writes the prefix of now, `text` and a line break to standard error.
void log_line(LogLevel level, std::string_view text);

}  // namespace zelk::relay
