// Failures of the Olm implementation, one enum with one fixed text per value.
#pragma once

#include <string_view>

namespace zelk::olm {

enum class OlmError {
  BadMessageVersion,
  BadMessageFormat,
  BadMessageMac,
  BadMessageKeyId,
  UnknownMessageIndex,
  BadSignature,
  InvalidBase64,
  BadAccountKey,
  BadPickle,
  NonContributoryKey,
  SessionMismatch,
};

// Fixed, short English texts such as "BAD_MESSAGE_MAC"-style descriptions.
std::string_view display_olm_error(OlmError e);

}  // namespace zelk::olm
