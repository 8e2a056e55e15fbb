#include "session/session_error.h"

namespace zelk::session {

std::string display_session_error(const SessionError& e) {
  switch (e.kind) {
    case SessionErrorKind::SendingBlocked:
      return "sending is blocked by the conversation's trust state";
    case SessionErrorKind::ExpectedPreKey:
      return "expected an Olm pre-key message for first contact";
    case SessionErrorKind::ExpectedAppFrame:
      return "expected an application message frame";
    case SessionErrorKind::MalformedWire:
      return "malformed wire bytes";
    case SessionErrorKind::AnchorMismatch:
      return "rekey bundle identity does not match the trusted peer identity (anchor check "
             "failed)";
    case SessionErrorKind::Degraded:
      return "conversation degraded: " + std::string(display_violation(e.violation));
    case SessionErrorKind::SessionCreation:
      return "olm (zelk): creating the session failed: " + e.olm_text;
    case SessionErrorKind::Encryption:
      return "olm (zelk): encryption failed: " + e.olm_text;
  }
  return {};
}

}  // namespace zelk::session
