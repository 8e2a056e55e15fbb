#include "app/core_error.h"

namespace zelk::app {

CoreErrorKind CoreError::kind() const {
  switch (error.index()) {
    case 0:
      return CoreErrorKind::Store;
    case 1:
      return CoreErrorKind::Transport;
    case 2:
      return CoreErrorKind::Session;
    case 3:
      return CoreErrorKind::Invite;
    default:
      return std::get<CoreErrorKind>(error);
  }
}

std::string display_core_error(const CoreError& e) {
  struct Visitor {
    std::string operator()(const store::StoreError& s) const {
      return store::display_store_error(s);
    }
    std::string operator()(const transport::TransportError& t) const {
      return transport::display_transport_error(t);
    }
    std::string operator()(const session::SessionError& s) const {
      return session::display_session_error(s);
    }
    std::string operator()(const session::InviteError& i) const {
      return session::display_invite_error(i);
    }
    std::string operator()(CoreErrorKind k) const {
      switch (k) {
        case CoreErrorKind::NoSuchConversation:
          return "no such conversation";
        case CoreErrorKind::MalformedInviteLink:
          return "malformed invite link";
        case CoreErrorKind::MalformedData:
          return "malformed stored/received data";
        case CoreErrorKind::NotAuthorized:
          return "not authorized for this action";
        default:
          return {};
      }
    }
  };
  return std::visit(Visitor{}, e.error);
}

}  // namespace zelk::app
