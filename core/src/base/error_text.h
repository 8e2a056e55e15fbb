// How every layer lists its error kinds: one list per error type, one line per kind with its
// fixed display text beside it, from which both the enum and the text table are made, so that a
// kind cannot exist without its text and the table cannot fall out of step with the enum:
//
//   #define ZELK_STORE_ERRORS(X) X(Backend, "store backend error: {}") X(TooShort, "...")
//   enum class StoreErrorKind : std::uint8_t { ZELK_STORE_ERRORS(ZELK_ERROR_KIND) };
//   constexpr std::array kTexts = {ZELK_STORE_ERRORS(ZELK_ERROR_TEXT)};  // in the .cpp
//
// "{}" in a text stands for what the error carries (the database's text, the JSON error).
// A list line may carry more columns after the text, which these two macros ignore.
// Pure, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#define ZELK_ERROR_KIND(name, ...) name,
#define ZELK_ERROR_TEXT(name, text, ...) std::string_view{text},

namespace zelk {

// The text of `kind` in a table made from its list. Every value of the enum has one; the empty
// text stands only for a value made by casting an out-of-range number.
template <class Kind, std::size_t N>
constexpr std::string_view error_text(const std::array<std::string_view, N>& texts, Kind kind) {
  const auto i = static_cast<std::size_t>(std::to_underlying(kind));
  return i < N ? texts[i] : std::string_view{};
}

// Checked by each table with a static_assert: no kind was given an empty text.
template <std::size_t N>
constexpr bool all_texts_given(const std::array<std::string_view, N>& texts) {
  for (std::string_view t : texts)
    if (t.empty()) return false;
  return true;
}

// `text` with its first "{}" replaced by `carried`; a text without "{}" is returned as it is.
[[nodiscard]] std::string fill_error_text(std::string_view text, std::string_view carried);

}  // namespace zelk
