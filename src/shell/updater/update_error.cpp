/*
 * Builds displayable messages: a kind selects its text from a table expanded from the enum's own
 * list, and a detail, if given, follows it.
 */
#include "updater/update_error.h"

#include <array>

namespace zelk::updater {
namespace {

constexpr std::array kTexts = {ZELK_UPDATE_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string_view update_error_kind_text(UpdateErrorKind kind) {
  const std::string_view text = error_text(kTexts, kind);
  // An empty lookup result still gives a readable message.
  return text.empty() ? std::string_view("unknown update error") : text;
}

std::string UpdateError::text() const {
  std::string out(update_error_kind_text(kind));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace zelk::updater
