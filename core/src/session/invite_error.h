// Failures of first contact, with their fixed display texts, both made from the one list
// below. `Session` carries the session layer's error and shows its text unchanged ("{}").
// Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_text.h"
#include "session/session_error.h"

#define ZELK_INVITE_ERRORS(X)                                                         \
  X(Session, "{}")                                                                    \
  X(NoPendingInvite,                                                                  \
    "no pending invite with that id (already consumed, cancelled, or never existed)") \
  X(BadInviteMac, "first-contact authentication failed (bad invite-secret MAC)")      \
  X(NotPreKey, "expected an Olm pre-key message for first contact")

namespace zelk::session {

enum class InviteErrorKind : std::uint8_t { ZELK_INVITE_ERRORS(ZELK_ERROR_KIND) };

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
