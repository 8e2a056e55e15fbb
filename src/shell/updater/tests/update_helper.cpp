// zelk-update-helper ENDPOINT PUBLIC_KEY_FILE CA_FILE FOLDER RUNNING_VERSION
//
// One whole update as the program runs it: check, then download and install into FOLDER with
// the default end of the process (exit status 0). Prints "no update" and exits 3 when nothing
// newer is offered; prints the error text and exits 1 on any failure.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: zelk-update-helper ENDPOINT PUBLIC_KEY_FILE CA_FILE FOLDER VERSION\n",
               stderr);
    return 2;
  }
  std::ifstream key_file(argv[2]);
  std::ostringstream key;
  key << key_file.rdbuf();
  const zelk::updater::UpdaterConfig config{argv[1], key.str(), std::filesystem::path(argv[3])};
  auto release = zelk::updater::check(config, argv[5]);
  if (!release) {
    std::printf("%s\n", release.error().text().c_str());
    return 1;
  }
  if (!*release) {
    std::puts("no update");
    return 3;
  }
  zelk::updater::InstallTarget target;
  target.folder = argv[4];
  auto done = zelk::updater::download_and_install(config, **release, argv[5], target);
  if (!done) {
    std::printf("%s\n", done.error().text().c_str());
    return 1;
  }
  return 4;  // the install returned instead of ending the process
}
