// CoreError: the one error of every engine operation and of loading the application state.
// It wraps the store, transport, session and first-contact errors, showing their texts
// unchanged, or names one of the engine's own four failures, whose texts are in the list below. A
// wrapping kind is only ever made from the error it wraps: CoreError takes a kind alone only for
// the four own failures, and only as a constant, checked when compiled. fail() is how the engine
// returns one. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error_text.h"
#include "session/invite_error.h"
#include "session/session_error.h"
#include "store/store_error.h"
#include "transport/transport_error.h"

// The kinds of CoreError and their texts. A wrapping kind's text is "{}" alone: the wrapped
// error's own text, unchanged.
#define ZELK_CORE_ERRORS(X)                          \
  X(Store, "{}")                                     \
  X(Transport, "{}")                                 \
  X(Session, "{}")                                   \
  X(Invite, "{}")                                    \
  X(NoSuchConversation, "no such conversation")      \
  X(MalformedInviteLink, "malformed invite link")    \
  X(MalformedData, "malformed stored/received data") \
  X(NotAuthorized, "not authorized for this action")

namespace zelk::app {

enum class CoreErrorKind : std::uint8_t { ZELK_CORE_ERRORS(ZELK_ERROR_KIND) };

// True for the kinds that carry a lower layer's error.
[[nodiscard]] constexpr bool is_wrapping(CoreErrorKind kind) {
  return kind == CoreErrorKind::Store || kind == CoreErrorKind::Transport ||
         kind == CoreErrorKind::Session || kind == CoreErrorKind::Invite;
}

// One of the engine's own failures, known when compiled: CoreErrorKind::MalformedData converts,
// CoreErrorKind::Store (or a kind only known at run time) does not compile.
class OwnFailure {
 public:
  consteval OwnFailure(CoreErrorKind kind) : kind_(kind) {  // NOLINT: converts on purpose
    if (is_wrapping(kind)) throw "a wrapping CoreError kind needs the error it wraps";
  }
  [[nodiscard]] constexpr CoreErrorKind kind() const { return kind_; }

 private:
  CoreErrorKind kind_;
};

class CoreError {
 public:
  CoreError(store::StoreError e) : error_(std::in_place_type<store::StoreError>, std::move(e)) {}
  CoreError(transport::TransportError e)
      : error_(std::in_place_type<transport::TransportError>, std::move(e)) {}
  CoreError(session::SessionError e)
      : error_(std::in_place_type<session::SessionError>, std::move(e)) {}
  CoreError(session::InviteError e)
      : error_(std::in_place_type<session::InviteError>, std::move(e)) {}
  CoreError(OwnFailure own) : error_(std::in_place_type<CoreErrorKind>, own.kind()) {}

  [[nodiscard]] CoreErrorKind kind() const;
  // The wrapped error of type E, or null when this error wraps another one or none.
  template <class E>
  [[nodiscard]] const E* wrapped() const {
    return std::get_if<E>(&error_);
  }
  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  friend std::string display_core_error(const CoreError& e);
  std::variant<store::StoreError, transport::TransportError, session::SessionError,
               session::InviteError, CoreErrorKind>
      error_;
};

// The user-facing text: a wrapped error's own text, unchanged, or the own failure's fixed text.
[[nodiscard]] std::string display_core_error(const CoreError& e);

// Whose a failure is, on a path that acts on what a peer sent or posts to an inbox a peer
// controls. Own failures are this device's: they fail the operation (a poll fails, and the
// page shows it cannot reach the relay). A peer's failure stays with that peer: its body is
// dropped or its post skipped, and everyone else's work goes on.
enum class Fault : std::uint8_t { Own, Peer };

// Own: the store failing; the relay unreachable, timing out, failing (5xx) or refusing with a
// bound of its own or of this device's share ("relay full", "storage error", "sender quota
// full", "bootstrap area full"); this device's request refused as a whole (401, 403, 405).
// Peer: everything else: a recipient's inbox refusing ("inbox full", "too many inboxes": that
// inbox is new, another 4xx such as a body its fields made too large), a dead, used or foreign
// link, a bundle that does not open, a conversation that may not send, malformed data. The one
// place this is decided.
[[nodiscard]] Fault fault_of(const CoreError& error);

// The way an engine operation fails: `return fail(CoreErrorKind::NoSuchConversation);` or
// `return fail(std::move(posted.error()));` for a lower layer's error. The error is built in
// place: moving a temporary CoreError into std::unexpected trips a false maybe-uninitialized
// warning of g++ 12 at -O2.
[[nodiscard]] inline std::unexpected<CoreError> fail(OwnFailure own) {
  return std::unexpected<CoreError>(std::in_place, own);
}
template <class E>
requires(!std::is_same_v<std::remove_cvref_t<E>, CoreErrorKind> &&
         std::is_constructible_v<CoreError, E>)
    [[nodiscard]] std::unexpected<CoreError> fail(E&& error) {
  return std::unexpected<CoreError>(std::in_place, std::forward<E>(error));
}

}  // namespace zelk::app
