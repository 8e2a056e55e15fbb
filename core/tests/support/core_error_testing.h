// How the engine tests look at a CoreError: by value (its kind, and for a wrapping kind the
// error it wraps), never by a copy of its display text, which only the core error's own test
// spells out. error_of gives a result's error or none, and gtest prints a CoreError as its
// kind and text. Header only, because the support library does not link the engine.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "app/core_error.h"
#include "session/session_error.h"
#include "store/store_error.h"

namespace zelk::app {

// Found by gtest through the argument's namespace.
inline void PrintTo(const CoreError& e, std::ostream* out) {
  *out << "CoreError(kind " << static_cast<int>(e.kind()) << ": " << display_core_error(e) << ")";
}

}  // namespace zelk::app

namespace zelk::test {

// The result's error; none on success.
template <class T>
std::optional<app::CoreError> error_of(const std::expected<T, app::CoreError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The kind of the result's error; none on success.
template <class T>
std::optional<app::CoreErrorKind> kind_of(const std::expected<T, app::CoreError>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// For failure messages: "success", or the error's display text.
template <class T>
std::string describe(const std::expected<T, app::CoreError>& result) {
  return result ? std::string("success") : app::display_core_error(result.error());
}

// A store failure as the store's fault injection makes it (Backend with the rule's text).
inline app::CoreError injected(std::string text = "injected failure") {
  return app::CoreError(store::StoreError::backend(std::move(text)));
}

// A refusal of the session layer that carries nothing but its kind (SendingBlocked, ...).
inline app::CoreError session_refusal(session::SessionErrorKind kind) {
  return app::CoreError(session::SessionError::of(kind));
}

}  // namespace zelk::test
