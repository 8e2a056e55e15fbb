// The wall clock in milliseconds since the Unix epoch, the time unit of every record.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelk {

// Seconds * 1000 + nanoseconds / 1e6, truncating. A clock set before 1970 gives 0.
std::uint64_t now_ms();
std::uint64_t to_ms(std::chrono::system_clock::time_point t);

}  // namespace zelk
