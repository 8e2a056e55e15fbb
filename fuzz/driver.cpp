// Replays inputs through a fuzz target for the builds without libFuzzer (g++ has none): every
// argument is a file, or a folder whose files are replayed in name order, so that a failure
// repeats. This is how every preset but `fuzz` runs a target's corpus (its seeds and every
// crash found so far) as a test. Also feeds two deeply nested inputs, the classic way to crash
// a recursive reader. A fault aborts; no input at all is an error, since an empty corpus would
// test nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> in_dir;
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) in_dir.push_back(entry.path());
      std::sort(in_dir.begin(), in_dir.end());
      files.insert(files.end(), in_dir.begin(), in_dir.end());
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...: no input given\n", argv[0]);
    return 2;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    run(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  run(std::string(100000, '['));
  run(std::string(100000, '{'));
  std::printf("%zu inputs, no crash\n", files.size() + 2);
  return 0;
}
