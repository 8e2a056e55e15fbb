/*
 * The current time goes through the same conversion as any other time point, so both clamp and
 * truncate alike.
 */
#include "base/clock.h"

namespace zelk {

std::uint64_t to_ms(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Cast to unsigned, a negative count would become a huge time.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

std::uint64_t now_ms() {
  return to_ms(std::chrono::system_clock::now());
}

}  // namespace zelk
