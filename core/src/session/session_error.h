// Failures of the conversation session layer, with their fixed display texts.
#pragma once

#include <string>

#include "session/state_machine.h"

namespace zelk::session {

enum class SessionErrorKind : std::uint8_t {
  SendingBlocked,
  ExpectedPreKey,
  ExpectedAppFrame,
  MalformedWire,
  AnchorMismatch,
  Degraded,         // carries the violation that was detected
  SessionCreation,  // carries the Olm implementation's own text
  Encryption,       // carries the Olm implementation's own text
};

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
