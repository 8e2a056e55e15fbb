/*
 * Turns a CoreError into its kind, its user-facing text and the side at fault. Two visitors over
 * the error's variant yield the kind and the text, so a new alternative needs an overload in both.
 * Fault is decided from the relay's status and reason for transport errors, and from the kind
 * alone for the rest.
 */
#include "app/core_error.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace zelk::app {
namespace {

constexpr std::array kTexts = {ZELK_CORE_ERRORS(ZELK_ERROR_TEXT)};

// The wrapping kinds, and only they, show the wrapped error's text.
constexpr bool wrapping_texts_match() {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    // The list in core_error.h expands into both the enum and the texts, in one order, so index i
    // is also the kind's value.
    if (is_wrapping(static_cast<CoreErrorKind>(i)) != (kTexts[i] == "{}")) return false;
  }
  return true;
}
static_assert(all_texts_given(kTexts));
static_assert(wrapping_texts_match(), "the text \"{}\" for exactly the wrapping kinds");

struct Display {
  std::string operator()(const store::StoreError& e) const { return store::display_store_error(e); }
  std::string operator()(const transport::TransportError& e) const {
    return transport::display_transport_error(e);
  }
  std::string operator()(const session::SessionError& e) const {
    return session::display_session_error(e);
  }
  std::string operator()(const session::InviteError& e) const {
    return session::display_invite_error(e);
  }
  std::string operator()(CoreErrorKind kind) const {
    // OwnFailure lets no wrapping kind in here, so the text is always the kind's own.
    return std::string(error_text(kTexts, kind));
  }
};

struct KindOf {
  CoreErrorKind operator()(const store::StoreError&) const { return CoreErrorKind::Store; }
  CoreErrorKind operator()(const transport::TransportError&) const {
    return CoreErrorKind::Transport;
  }
  CoreErrorKind operator()(const session::SessionError&) const { return CoreErrorKind::Session; }
  CoreErrorKind operator()(const session::InviteError&) const { return CoreErrorKind::Invite; }
  CoreErrorKind operator()(CoreErrorKind kind) const { return kind; }
};

}  // namespace

CoreErrorKind CoreError::kind() const {
  return std::visit(KindOf{}, error_);
}

std::string display_core_error(const CoreError& e) {
  return std::visit(Display{}, e.error_);
}

namespace {

Fault transport_fault(const transport::TransportError& e) {
  // Without a relay status there is no refusal to pin on a peer.
  if (e.kind != transport::TransportErrorKind::Backend || e.status == 0) return Fault::Own;
  // Must come before the range test below, which would make every 507 Own: "inbox full" is Peer,
  // "relay full" stays Own.
  if (e.status == 507) {
    return e.reason == "inbox full" || e.reason == "too many inboxes" ? Fault::Peer : Fault::Own;
  }
  if (e.status == 401 || e.status == 403 || e.status == 405) return Fault::Own;
  // So 404 or 413 is Peer, 503 is Own.
  return e.status >= 400 && e.status < 500 ? Fault::Peer : Fault::Own;
}

}  // namespace

Fault fault_of(const CoreError& error) {
  if (const auto* transport = error.wrapped<transport::TransportError>()) {
    return transport_fault(*transport);
  }
  // Transport errors have already returned, so Store is the one kind left that is Own.
  return error.kind() == CoreErrorKind::Store ? Fault::Own : Fault::Peer;
}

}  // namespace zelk::app
