#include "shell/window/navigation.h"

#include "config/grant.h"

namespace zelk::shell {

namespace {

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace

bool same_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.size() < origin.size()) return false;
  if (!equal_folded(uri.substr(0, origin.size()), origin)) return false;
  if (uri.size() == origin.size()) return true;
  // Whatever follows must end the authority: "zelk://app.evil/" or "zelk://app@evil/" is not
  // "zelk://app".
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view page_origin) {
  const bool opener_may_open = config::in_opener_scope(navigation.uri);
  if (navigation.kind == NavigationKind::NewWindow) {
    // The program has one window: a new one is never made, whatever the URL.
    return opener_may_open ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
  }
  if (navigation.link_click && navigation.ctrl_or_shift && opener_may_open &&
      !same_origin(navigation.uri, page_origin))
    return NavigationVerdict::OpenExternally;
  return same_origin(navigation.uri, page_origin) ? NavigationVerdict::Allow
                                                  : NavigationVerdict::Refuse;
}

}  // namespace zelk::shell
