// A plug-in of the shell: a group of built-in commands of its own ("opener:open_url",
// "updater:check", ...), registered on the shell before it is built. The grant decides which
// of them the page may call; a plug-in sees only admitted calls. Main thread.
#pragma once

#include <functional>
#include <string_view>

#include "shell/window/bridge.h"
#include "updater/updater.h"

namespace zelk::shell {

struct Plugin {
  std::string_view group;  // the part of the command names before ':'
  // Runs an admitted command of the group and answers it through `reply`, at once or later on
  // the main loop. Returns false, leaving `reply` unused, for a name the group does not have.
  std::function<bool(std::string_view name, std::string_view args, Bridge::Reply& reply)> call;
};

// The link opener: `opener:open_url` with {"url"}, within the opener's scope.
[[nodiscard]] Plugin link_opener_plugin();

// The updater: `updater:check`, `updater:download`, `updater:install`,
// `updater:download_and_install`, on a thread of its own, with `config` (the compiled-in
// settings, except in the test build).
[[nodiscard]] Plugin updater_plugin(updater::UpdaterConfig config);

}  // namespace zelk::shell
