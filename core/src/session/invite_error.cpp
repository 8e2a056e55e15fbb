/*
 * Turns an invite failure into its display text: the kind picks a fixed template, and a session
 * failure's own text fills its "{}".
 */
#include "session/invite_error.h"

#include <array>

namespace zelk::session {
namespace {

constexpr std::array kTexts = {ZELK_INVITE_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string display_invite_error(const InviteError& e) {
  const std::string carried =
      e.kind == InviteErrorKind::Session ? display_session_error(e.session) : std::string();
  return fill_error_text(error_text(kTexts, e.kind), carried);
}

}  // namespace zelk::session
