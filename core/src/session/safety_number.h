// Safety numbers: the 60-digit text two users compare to confirm each other's identity keys.
// The same on both devices whichever key is their own. Pure, safe from any thread.
#pragma once

#include <string>

#include "base/ids.h"

namespace zelk::session {

// The domain label hashed before the two keys; every device uses the same one.
inline constexpr std::string_view kSafetyNumberLabel = "zelk-safety-number-v1";

// Twelve groups of five digits separated by single spaces: 71 characters.
std::string compute_safety_number(const Key32& a, const Key32& b);

}  // namespace zelk::session
