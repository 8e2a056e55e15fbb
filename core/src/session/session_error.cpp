/*
 * Turns a session failure into its display text by filling the template of its kind.
 */
#include "session/session_error.h"

#include <array>

namespace zelk::session {
namespace {

constexpr std::array kTexts = {ZELK_SESSION_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string display_session_error(const SessionError& e) {
  // Errors built by SessionError::of carry an empty olm_text.
  const std::string_view carried =
      e.kind == SessionErrorKind::Degraded ? display_violation(e.violation) : e.olm_text;
  return fill_error_text(error_text(kTexts, e.kind), carried);
}

}  // namespace zelk::session
