// The relay access token is held as a SecretText: wiped when a copy goes away, never printed.
#pragma once

#include "base/secret_text.h"

namespace zelk::transport {

using zelk::SecretText;

}  // namespace zelk::transport
