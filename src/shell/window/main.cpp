// zelkora: the desktop program. It has no command line and reads no environment variable of
// its own; everything it does starts from `run`. The one exception is internal: the updater
// runs a newly unpacked copy with kStartCheckArgument before it swaps it in, and that copy only
// shows that it loads (its libraries resolve, it runs on this machine) by exiting 0.
#include <string_view>

#include "shell/window/shell.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zelk::updater::kStartCheckArgument) return 0;
  zelk::shell::run();
}
