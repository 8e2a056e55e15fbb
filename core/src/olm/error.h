// Failures of the Olm implementation: one enum, one fixed text per value, both made from the one
// list below. Every fallible operation of zelk::olm returns one of these as a value; nothing in
// this module throws. Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error_text.h"

#define ZELK_OLM_ERRORS(X)                                                                        \
  X(BadMessageVersion, "unsupported message version")                                             \
  X(BadMessageFormat, "the message could not be decoded")                                         \
  X(BadMessageMac, "the message could not be authenticated")                                      \
  X(BadMessageKeyId, "the message names an unknown one-time key")                                 \
  X(UnknownMessageIndex,                                                                          \
    "the message key for this index is no longer held (already used or dropped)")                 \
  X(BadSignature, "bad signature")                                                                \
  X(InvalidBase64, "invalid base64")                                                              \
  X(BadAccountKey, "invalid account key")                                                         \
  X(BadPickle, "the pickle could not be read")                                                    \
  X(NonContributoryKey, "a Diffie-Hellman step gave a non-contributory (all-zero) shared secret") \
  X(SessionMismatch, "the pre-key message belongs to another session")                            \
  X(IdentityMismatch,                                                                             \
    "the pre-key message was made by another identity key than the one expected")                 \
  X(UnknownRatchetKey, "the message uses a ratchet key this session cannot follow")               \
  X(MessageGapTooLarge, "too many messages were skipped on one chain")                            \
  X(CryptoFailure, "a cryptographic library call failed")                                         \
  X(UnsupportedSigningKey, "this form of signing key cannot sign")

namespace zelk::olm {

enum class OlmError : std::uint8_t { ZELK_OLM_ERRORS(ZELK_ERROR_KIND) };

// Short fixed English texts, for instance "the message could not be authenticated".
std::string_view display_olm_error(OlmError e);

}  // namespace zelk::olm
