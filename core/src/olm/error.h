// Failures of the Olm implementation: one enum, one fixed text per value (the table lives in
// error.cpp). Every fallible operation of zelk::olm returns one of these as a value; nothing in
// this module throws. Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::olm {

enum class OlmError : std::uint8_t {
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
  IdentityMismatch,
  UnknownRatchetKey,
  MessageGapTooLarge,
  CryptoFailure,
  UnsupportedSigningKey,
};

// Short fixed English texts, for instance "the message could not be authenticated".
std::string_view display_olm_error(OlmError e);

}  // namespace zelk::olm
