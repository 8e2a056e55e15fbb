#include "store/credential_store.h"

#include <array>

namespace zelk::store {
namespace {

// Indexed by KeychainErrorKind; "{}" stands for the carried text.
constexpr std::array<std::string_view, 2> kTexts = {
    "keychain error: {}",
    "stored DB key is malformed",
};

}  // namespace

std::string display_keychain_error(const KeychainError& e) {
  std::string text(kTexts[static_cast<std::size_t>(e.kind)]);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, e.detail);
  return text;
}

}  // namespace zelk::store
