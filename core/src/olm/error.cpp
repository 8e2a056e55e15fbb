/*
 * Expands the error list into a compile-time table of texts and looks up each value's text.
 */
#include "olm/error.h"

#include <array>

namespace zelk::olm {
namespace {

constexpr std::array kTexts = {ZELK_OLM_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string_view display_olm_error(OlmError e) {
  return error_text(kTexts, e);
}

}  // namespace zelk::olm
