/*
 * Turns a StoreError into its display text: the text for its kind, with the detail filled in.
 */
#include "store/store_error.h"

#include <array>

namespace zelk::store {
namespace {

constexpr std::array kTexts = {ZELK_STORE_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string display_store_error(const StoreError& e) {
  return fill_error_text(error_text(kTexts, e.kind), e.detail);
}

}  // namespace zelk::store
