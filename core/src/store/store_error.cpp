#include "store/store_error.h"

#include <array>
#include <string_view>

namespace zelk::store {
namespace {

// Indexed by StoreErrorKind; "{}" stands for the carried text.
constexpr std::array<std::string_view, 4> kTexts = {
    "store backend error: {}",
    "serialization error: {}",
    "at-rest decryption failed (wrong key or corrupt/tampered data)",
    "stored blob is malformed (too short)",
};

}  // namespace

std::string display_store_error(const StoreError& e) {
  std::string text(kTexts[static_cast<std::size_t>(e.kind)]);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, e.detail);
  return text;
}

}  // namespace zelk::store
