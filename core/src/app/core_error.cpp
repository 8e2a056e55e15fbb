#include "app/core_error.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace zelk::app {
namespace {

struct Entry {
  CoreErrorKind kind;
  // Empty for a wrapping kind, which shows the wrapped error's own text.
  std::string_view text;
};

constexpr std::array kTexts{
    Entry{CoreErrorKind::Store, {}},
    Entry{CoreErrorKind::Transport, {}},
    Entry{CoreErrorKind::Session, {}},
    Entry{CoreErrorKind::Invite, {}},
    Entry{CoreErrorKind::NoSuchConversation, "no such conversation"},
    Entry{CoreErrorKind::MalformedInviteLink, "malformed invite link"},
    Entry{CoreErrorKind::MalformedData, "malformed stored/received data"},
    Entry{CoreErrorKind::NotAuthorized, "not authorized for this action"},
};

constexpr bool table_complete() {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (std::to_underlying(kTexts[i].kind) != i) return false;
    if (is_wrapping(kTexts[i].kind) != kTexts[i].text.empty()) return false;
  }
  return kTexts.back().kind == CoreErrorKind::NotAuthorized;
}
static_assert(table_complete(),
              "one entry per CoreErrorKind in declaration order, a text for each own failure");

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
    // OwnFailure lets no wrapping kind in here, so the entry always has its text.
    return std::string(kTexts[std::to_underlying(kind)].text);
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

}  // namespace zelk::app
