// Builds without the updater library: the updater group has no commands, so every call of one
// is answered as a command that does not exist.
#include "shell/window/plugin.h"

namespace zelk::shell {

Plugin updater_plugin() {
  return Plugin{.group = "updater",
                .call = [](std::string_view, std::string_view, Bridge::Reply&) { return false; }};
}

}  // namespace zelk::shell
