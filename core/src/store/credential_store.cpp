/*
 * Turns a credential store failure into its display text, putting the carried detail in place of
 * "{}".
 */
#include "store/credential_store.h"

#include <array>

namespace zelk::store {
namespace {

constexpr std::array kTexts = {ZELK_KEYCHAIN_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kTexts));

}  // namespace

std::string display_keychain_error(const KeychainError& e) {
  return fill_error_text(error_text(kTexts, e.kind), e.detail);
}

}  // namespace zelk::store
