// What the program does when the updater runs it with kStartCheckArgument (updater/updater.h):
// it shows that it can start on this system, and does nothing else: no window, no display,
// no data folder, no credential store, no network.
//
// The program is linked to bind every symbol when it is loaded (-z now), so by the time
// `start_check` runs, every library it needs (GTK and WebKitGTK among them) has loaded and
// provides everything the program calls; a missing one has already ended the process with
// status 127. `start_check` then goes through what a start needs before it opens a window:
// every page file decompresses to its recorded size, and the compiled-in update key reads
// (a release that could not read it could never be updated again). Main thread; no state.
#pragma once

#include <optional>
#include <string>

#include "shell/assets/asset_table.h"

namespace zelk::shell {

// The first failure as a text ("page file /index.html: embedded file is corrupt"), or
// std::nullopt when the program can start.
[[nodiscard]] std::optional<std::string> start_check(const assets::AssetTable& page);

// The exit status of the start check: 0 when it passes, else 1 after the failure's text has
// gone to the standard error stream.
[[nodiscard]] int run_start_check(const assets::AssetTable& page);

}  // namespace zelk::shell
