// zelkora: the desktop program. It has no command line and reads no environment variable of
// its own; everything it does starts from `run`. The one exception is internal: the updater
// runs a newly unpacked copy with kStartCheckArgument before it swaps it in, and that copy only
// shows that it can start here (start_check.h) and exits.
#include <string_view>

#include "shell/assets/asset_table.h"
#include "shell/window/shell.h"
#include "shell/window/start_check.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zelk::updater::kStartCheckArgument)
    return zelk::shell::run_start_check(zelk::shell::assets::page_assets());
  zelk::shell::run();
}
