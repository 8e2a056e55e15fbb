/*
 * Puts what an error carries into a copy of its fixed text.
 */
#include "base/error_text.h"

namespace zelk {

std::string fill_error_text(std::string_view text, std::string_view carried) {
  std::string out(text);
  // Only one replacement is made, so a "{}" inside `carried` stays as it is.
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, carried);
  return out;
}

}  // namespace zelk
