// The one UTF-8 check of the program, for text that arrives from peers and the relay: whether
// bytes are well-formed UTF-8, and the lossy conversion that shows ill-formed bytes as U+FFFD.
// Well-formed is the Unicode definition: no overlong forms, no surrogates, nothing above
// U+10FFFF. Used by the transport, the message-body decoder, the link parser and the record
// writer. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

// One step through a text: a well-formed sequence (valid, its length), or the maximal
// ill-formed subpart at that place (not valid, its length, at least 1).
struct Utf8Step {
  std::size_t length;
  bool valid;
};
// The step at text[at]; `at` must be inside the text.
[[nodiscard]] Utf8Step utf8_step(std::string_view text, std::size_t at);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subpart by one U+FFFD (the usual practice of the Unicode
// standard), so the result is always valid UTF-8 and valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// The same, taking over the buffer when the text is valid already.
[[nodiscard]] std::string utf8_lossy(std::string&& bytes);

}  // namespace zelk
