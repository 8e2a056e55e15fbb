// What the window does with each navigation its web view asks about: the page stays on its own
// origin, and links meant for another window (or clicked with Ctrl or Shift held) whose URL the
// link opener's scope admits go to the system's handler instead. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::shell {

enum class NavigationKind : std::uint8_t {
  Load,       // the view (or a frame in it) is about to load another document
  NewWindow,  // the page asks for a new window: target="_blank", window.open()
};

struct Navigation {
  std::string_view uri;
  NavigationKind kind = NavigationKind::Load;
  bool link_click = false;     // a click on a link, as opposed to script, forms, reloads
  bool ctrl_or_shift = false;  // held during that click
};

enum class NavigationVerdict : std::uint8_t {
  Allow,           // a document of the page's own origin
  OpenExternally,  // handed to the system's default handler; the view stays where it is
  Refuse,          // nothing happens
};

// Whether `uri` belongs to `origin` ("zelk://app", "http://localhost:1420"): the same scheme and
// authority, compared without regard to case, followed by nothing or a path, query or fragment.
[[nodiscard]] bool same_origin(std::string_view uri, std::string_view origin);

[[nodiscard]] NavigationVerdict decide_navigation(const Navigation& navigation,
                                                  std::string_view page_origin);

}  // namespace zelk::shell
