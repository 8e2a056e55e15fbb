// zelk-update-helper ENDPOINT PUBLIC_KEY_FILE CA_FILE FOLDER RUNNING_VERSION
//
// One whole update as the program runs it: check, then download and install into FOLDER with
// the default end of the process (exit status 0). Prints "no update" and exits 3 when nothing
// newer is offered; prints the error text and exits 1 on any failure.
//
// zelk-update-helper --download ENDPOINT PUBLIC_KEY_FILE CA_FILE WORK_FOLDER RUNNING_VERSION
//
// Only the check and the download into WORK_FOLDER, in a process of its own so that what the
// download costs in memory can be seen: prints the error text or "verified", then a line
// "peak growth: N KiB", the growth of this process's peak resident size during the download.
// Exits 0 when it got that far.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "updater/updater.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps up to 256 MiB of freed blocks resident, to catch their later use;
// the HTTP and TLS libraries free blocks as they go, so that quarantine would count as the
// download's peak. A small one keeps the measure the download's own.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=1";
}
#endif

namespace {

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const bool download_only = argc == 7 && std::strcmp(argv[1], "--download") == 0;
  if (download_only) {
    ++argv;
    --argc;
  }
  if (argc != 6) {
    std::fputs(
        "usage: zelk-update-helper [--download] ENDPOINT PUBLIC_KEY_FILE CA_FILE FOLDER VERSION\n",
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
  if (download_only) {
    const long before = peak_kib();
    auto package = zelk::updater::download(config, **release, argv[5], argv[4]);
    const long after = peak_kib();
    std::printf("%s\npeak growth: %ld KiB\n", package ? "verified" : package.error().text().c_str(),
                after - before);
    return 0;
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
