// Failures of the conversation session layer, with their fixed display texts, both made from
// the one list below; "{}" stands for what the error carries (the name of the violation, or
// the Olm implementation's own text). Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_text.h"
#include "session/state_machine.h"

#define ZELK_SESSION_ERRORS(X)                                                              \
  X(SendingBlocked, "sending is blocked by the conversation's trust state")                 \
  X(ExpectedPreKey, "expected an Olm pre-key message for first contact")                    \
  X(ExpectedAppFrame, "expected an application message frame")                              \
  X(MalformedWire, "malformed wire bytes")                                                  \
  X(AnchorMismatch,                                                                         \
    "rekey bundle identity does not match the trusted peer identity (anchor check failed)") \
  /* carries the violation that was detected */                                             \
  X(Degraded, "conversation degraded: {}")                                                  \
  /* these two carry the Olm implementation's own text */                                   \
  X(SessionCreation, "olm (zelk): creating the session failed: {}")                         \
  X(Encryption, "olm (zelk): encryption failed: {}")                                        \
  /* a received frame that does not decrypt; the conversation is as it was */               \
  X(NotDecrypted, "the message does not decrypt in this conversation's session")

namespace zelk::session {

enum class SessionErrorKind : std::uint8_t { ZELK_SESSION_ERRORS(ZELK_ERROR_KIND) };

struct SessionError {
  SessionErrorKind kind;
  Violation violation = Violation::IllegalTransition;
  std::string olm_text;

  static SessionError of(SessionErrorKind k) { return {k, Violation::IllegalTransition, {}}; }
  static SessionError degraded(Violation v) { return {SessionErrorKind::Degraded, v, {}}; }
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

std::string display_session_error(const SessionError& e);

}  // namespace zelk::session
