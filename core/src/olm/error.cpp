#include "olm/error.h"

#include <array>
#include <utility>

namespace zelk::olm {

namespace {

struct Entry {
  OlmError error;
  std::string_view text;
};

constexpr std::array kTexts{
    Entry{OlmError::BadMessageVersion, "unsupported message version"},
    Entry{OlmError::BadMessageFormat, "the message could not be decoded"},
    Entry{OlmError::BadMessageMac, "the message could not be authenticated"},
    Entry{OlmError::BadMessageKeyId, "the message names an unknown one-time key"},
    Entry{OlmError::UnknownMessageIndex,
          "the message key for this index is no longer held (already used or dropped)"},
    Entry{OlmError::BadSignature, "bad signature"},
    Entry{OlmError::InvalidBase64, "invalid base64"},
    Entry{OlmError::BadAccountKey, "invalid account key"},
    Entry{OlmError::BadPickle, "the pickle could not be read"},
    Entry{OlmError::NonContributoryKey,
          "a Diffie-Hellman step gave a non-contributory (all-zero) shared secret"},
    Entry{OlmError::SessionMismatch, "the pre-key message belongs to another session"},
    Entry{OlmError::IdentityMismatch,
          "the pre-key message was made by another identity key than the one expected"},
    Entry{OlmError::UnknownRatchetKey, "the message uses a ratchet key this session cannot follow"},
    Entry{OlmError::MessageGapTooLarge, "too many messages were skipped on one chain"},
    Entry{OlmError::CryptoFailure, "a cryptographic library call failed"},
    Entry{OlmError::UnsupportedSigningKey, "this form of signing key cannot sign"},
};

constexpr bool table_complete() {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (std::to_underlying(kTexts[i].error) != i) return false;
  return true;
}
static_assert(table_complete(), "one text per OlmError, in declaration order");

}  // namespace

std::string_view display_olm_error(OlmError e) {
  const auto i = static_cast<std::size_t>(std::to_underlying(e));
  return i < kTexts.size() ? kTexts[i].text : std::string_view("unknown Olm error");
}

}  // namespace zelk::olm
