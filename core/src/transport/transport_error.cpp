/*
 * Expands the error list into a table of templates and fills the one for an error's kind with its
 * text.
 */
#include "transport/transport_error.h"

#include <array>

namespace zelk::transport {
namespace {

constexpr std::array kTexts = {ZELK_TRANSPORT_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string display_transport_error(const TransportError& e) {
  return fill_error_text(error_text(kTexts, e.kind), e.text);
}

}  // namespace zelk::transport
