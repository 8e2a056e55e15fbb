// CoreError: the one error of every engine operation and of loading the application state.
// It wraps the store, transport, session and first-contact errors, showing their texts
// unchanged, or names one of the engine's own four failures. Plain values.
#pragma once

#include <string>
#include <variant>

#include "session/invite_error.h"
#include "session/session_error.h"
#include "store/store_error.h"
#include "transport/transport_error.h"

namespace zelk::app {

enum class CoreErrorKind : std::uint8_t {
  Store,
  Transport,
  Session,
  Invite,
  NoSuchConversation,
  MalformedInviteLink,
  MalformedData,
  NotAuthorized,
};

struct CoreError {
  std::variant<store::StoreError, transport::TransportError, session::SessionError,
               session::InviteError, CoreErrorKind>
      error;

  CoreError(store::StoreError e) : error(std::move(e)) {}
  CoreError(transport::TransportError e) : error(std::move(e)) {}
  CoreError(session::SessionError e) : error(std::move(e)) {}
  CoreError(session::InviteError e) : error(std::move(e)) {}
  // Only the four variants without data.
  CoreError(CoreErrorKind k) : error(k) {}

  CoreErrorKind kind() const;
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

[[nodiscard]] std::string display_core_error(const CoreError& e);

}  // namespace zelk::app
