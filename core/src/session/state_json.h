// JSON forms of the conversation state, violations and trust values, as plug-ins of the record
// codec. A state without data is its name as a string; a state with a violation is a one-key
// object {"Degraded":"CounterRegressed"}. A trust value is its text as a string. Pure.
#pragma once

#include <string_view>

#include "codec/json_codec.h"
#include "session/state_machine.h"

namespace zelk::session {

constexpr auto json_enum(codec::Tag<Violation>) {
  return codec::enumeration<Violation>(
      "Violation", {"CounterRegressed", "CounterGapTooLarge", "DuplicateWithDifferentCiphertext",
                    "AuthenticationFailed", "AckReferencesUnknownState", "UnackedThresholdExceeded",
                    "SafetyNumberMismatch", "FirstContactUnauthenticated", "IllegalTransition"});
}

// Appends the member "key":"<trust text>" to the object being written.
void write_trust_state_field(codec::Writer& w, std::string_view key, TrustState trust);
// The same with the key "trust".
void serialize_trust_field(codec::Writer& w, TrustState trust);

}  // namespace zelk::session

template <>
struct zelk::codec::Json<zelk::session::ConversationState> {
  static void write(Writer& w, const session::ConversationState& s);
  [[nodiscard]] static Status read(Reader& r, session::ConversationState& out);
};

template <>
struct zelk::codec::Json<zelk::session::TrustState> {
  static void write(Writer& w, session::TrustState t);
  [[nodiscard]] static Status read(Reader& r, session::TrustState& out);
};
