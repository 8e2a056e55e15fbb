// The updater tests' stand-in for the program, linked as the program is (zelk_program_linking)
// against a library of its own, which its package ships in lib/ (found through its run path,
// $ORIGIN/../lib). With the start-check argument it exits 0 at once, doing nothing, as little as
// a start check can; otherwise it appends the tag its library gives and a line break to
// started-by in its install folder, as the tests' script programs do.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "updater/updater.h"

extern "C" const char* zelk_probe_tag();

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == zelk::updater::kStartCheckArgument) return 0;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/')) + "/../started-by";
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (out == nullptr) return 1;
  std::fprintf(out, "%s\n", zelk_probe_tag());
  return std::fclose(out) == 0 ? 0 : 1;
}
