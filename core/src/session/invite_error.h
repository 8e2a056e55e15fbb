// Failures of first contact, with their fixed display texts. `Session` carries the session
// layer's error and shows its text unchanged.
#pragma once

#include <string>

#include "session/session_error.h"

namespace zelk::session {

enum class InviteErrorKind : std::uint8_t { Session, NoPendingInvite, BadInviteMac, NotPreKey };

struct InviteError {
  InviteErrorKind kind;
  SessionError session = SessionError::of(SessionErrorKind::MalformedWire);  // Session only

  static InviteError of(InviteErrorKind k) { return {k}; }
  static InviteError from(SessionError e) { return {InviteErrorKind::Session, std::move(e)}; }
  friend bool operator==(const InviteError& a, const InviteError& b) {
    return a.kind == b.kind && (a.kind != InviteErrorKind::Session || a.session == b.session);
  }
};

std::string display_invite_error(const InviteError& e);

}  // namespace zelk::session
