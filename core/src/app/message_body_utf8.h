// UTF-8 checks for text that arrives from peers: whether bytes are well-formed UTF-8, and the
// lossy conversion that shows a non-JSON payload as text. Well-formed means the Unicode
// definition: no overlong forms, no surrogates, nothing above U+10FFFF.
// Used by the message-body decoder and the group-link parser. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelk::app {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence by one U+FFFD, so the result is always valid
// UTF-8 and valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace zelk::app
