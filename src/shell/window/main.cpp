// zelkora: the desktop program. It has no command line and reads no environment variable of
// its own; everything it does starts from `run`.
#include "shell/window/shell.h"

int main() {
  zelk::shell::run();
}
