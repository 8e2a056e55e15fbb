// UTF-8 checks for text that arrives from the relay. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelk::transport {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence by U+FFFD, one replacement per maximal ill-formed
// subpart (the usual practice of Unicode's chapter 3), leaving valid text unchanged.
[[nodiscard]] std::string utf8_lossy(std::string bytes);

}  // namespace zelk::transport
