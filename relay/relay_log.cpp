/*
 * Builds each log line completely, with UTC time and level, before taking the lock, so that
 * threads wait only for the writing and their lines do not mix. Output goes straight to the
 * standard error descriptor, with no stream buffer.
 */
#include "relay_log.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.h"

namespace zelk::relay {
namespace {

// Indexed by the numeric value of LogLevel, so the order must match that enum.
constexpr std::array<std::string_view, 3> kLevelNames = {"ERROR", "WARN", "INFO"};

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string log_prefix(LogLevel level, std::uint64_t time_ms) {
  const auto seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 40> text{};
  const int n = std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<unsigned>(time_ms % 1000));
  std::string out(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  out += kLevelNames[static_cast<std::size_t>(level)];
  out += ' ';
  return out;
}

void log_line(LogLevel level, std::string_view text) {
  std::string line = log_prefix(level, now_ms());
  line += text;
  line += '\n';
  std::lock_guard lock(log_mutex());
  // A write may take only part of the line; the loop resumes at done, still under the lock.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // nowhere to log to; the relay carries on
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zelk::relay
