// What the window does with each navigation: the page's own origin only, and links meant for
// another window handed to the link opener when its scope admits them.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "shell/window/navigation.h"

namespace zelk::shell {
namespace {

using K = NavigationKind;
using V = NavigationVerdict;

// One navigation and its expected verdict. The first four fields go to decide_navigation in this
// order, and `ctrl_or_shift` stands for keys held during the navigation.
struct Case {
  std::string_view uri;
  K kind;
  bool link_click;
  bool ctrl_or_shift;
  V expected;
};

// The page's origin as decide_navigation takes it: scheme, host and port if there is one, with no
// slash at the end.
constexpr std::string_view kAssets = "zelk://app";
constexpr std::string_view kDevServer = "http://localhost:1420";

TEST(Navigation, TheEmbeddedPageStaysOnItsOrigin) {
  constexpr std::array kCases{
      Case{"zelk://app/index.html", K::Load, false, false, V::Allow},
      Case{"zelk://app/", K::Load, false, false, V::Allow},
      Case{"zelk://app", K::Load, false, false, V::Allow},
      Case{"zelk://app/index.html?x=1#top", K::Load, true, false, V::Allow},
      Case{"ZELK://APP/index.html", K::Load, false, false, V::Allow},
      Case{"zelk://app.evil/index.html", K::Load, false, false, V::Refuse},
      Case{"zelk://app@evil/index.html", K::Load, false, false, V::Refuse},
      Case{"zelk://app:1/index.html", K::Load, false, false, V::Refuse},
      Case{"zelk://other/index.html", K::Load, false, false, V::Refuse},
      Case{"zelk:app/index.html", K::Load, false, false, V::Refuse},
      Case{"https://example.com/", K::Load, false, false, V::Refuse},
      Case{"https://example.com/", K::Load, true, false, V::Refuse},  // a plain click
      Case{"http://localhost:1420/", K::Load, false, false, V::Refuse},
      Case{"file:///etc/passwd", K::Load, false, false, V::Refuse},
      Case{"about:blank", K::Load, false, false, V::Refuse},
      Case{"data:text/html,hi", K::Load, false, false, V::Refuse},
      Case{"", K::Load, false, false, V::Refuse},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decide_navigation({c.uri, c.kind, c.link_click, c.ctrl_or_shift}, kAssets),
              c.expected);
  }
}

// A link leaves for the opener in two ways: as a request for a new window, clicked or not, or as a
// load from a click with Ctrl or Shift held. The same https address is refused on a plain click in
// the test above.
TEST(Navigation, LinksForAnotherWindowGoToTheOpenerWithinItsScope) {
  constexpr std::array kCases{
      Case{"https://example.com/a", K::NewWindow, true, false, V::OpenExternally},
      Case{"http://example.com/a", K::NewWindow, false, false, V::OpenExternally},  // window.open
      Case{"mailto:someone@example.com", K::NewWindow, true, false, V::OpenExternally},
      Case{"tel:+15550100", K::NewWindow, true, false, V::OpenExternally},
      Case{"https://example.com/a", K::Load, true, true, V::OpenExternally},
      Case{"mailto:someone@example.com", K::Load, true, true, V::OpenExternally},
      // Outside the scope: nothing opens, nothing navigates.
      Case{"ftp://example.com/", K::NewWindow, true, false, V::Refuse},
      Case{"file:///etc/passwd", K::NewWindow, true, false, V::Refuse},
      Case{"javascript:alert(1)", K::NewWindow, true, false, V::Refuse},
      Case{"file:///etc/passwd", K::Load, true, true, V::Refuse},
      Case{"HTTPS://example.com/", K::NewWindow, true, false, V::Refuse},
      // The program has one window: never a second one of the page.
      Case{"zelk://app/index.html", K::NewWindow, true, false, V::Refuse},
      // Held keys only matter for clicks on links.
      Case{"https://example.com/a", K::Load, false, true, V::Refuse},
      Case{"zelk://app/index.html", K::Load, true, true, V::Allow},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decide_navigation({c.uri, c.kind, c.link_click, c.ctrl_or_shift}, kAssets),
              c.expected);
  }
}

TEST(Navigation, TheDevelopmentServerIsTheOriginOfDevelopmentBuilds) {
  // The port is part of the origin: 14200 begins with 1420 but is another port, and leaving it out
  // means port 80 for http. The scheme counts as well, so https on the same port is refused, and
  // so is the embedded page's address, which is allowed under the other origin.
  constexpr std::array kCases{
      Case{"http://localhost:1420/", K::Load, false, false, V::Allow},
      Case{"http://localhost:1420/src/main.tsx", K::Load, false, false, V::Allow},
      Case{"http://localhost:14200/", K::Load, false, false, V::Refuse},
      Case{"http://localhost/", K::Load, false, false, V::Refuse},
      Case{"https://localhost:1420/", K::Load, false, false, V::Refuse},
      Case{"zelk://app/index.html", K::Load, false, false, V::Refuse},
      // In the opener's scope, yet the page's own: a Ctrl-click stays in the window.
      Case{"http://localhost:1420/other", K::Load, true, true, V::Allow},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    // Same decision as in the tests above, with the development server as the page's origin in
    // place of the embedded one.
    EXPECT_EQ(decide_navigation({c.uri, c.kind, c.link_click, c.ctrl_or_shift}, kDevServer),
              c.expected);
  }
}

}  // namespace
}  // namespace zelk::shell
