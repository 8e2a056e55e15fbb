#include "session/invite_error.h"

namespace zelk::session {

std::string display_invite_error(const InviteError& e) {
  switch (e.kind) {
    case InviteErrorKind::Session:
      return display_session_error(e.session);
    case InviteErrorKind::NoPendingInvite:
      return "no pending invite with that id (already consumed, cancelled, or never existed)";
    case InviteErrorKind::BadInviteMac:
      return "first-contact authentication failed (bad invite-secret MAC)";
    case InviteErrorKind::NotPreKey:
      return "expected an Olm pre-key message for first contact";
  }
  return {};
}

}  // namespace zelk::session
