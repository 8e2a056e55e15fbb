#include "support/temp_dir.h"

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <random>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelk::test {

#ifdef _WIN32
// GetTempPath's folder (what temp_directory_path answers) and a name that no other test of any
// process has: the process id, a counter and a random part, made with create_directory, which
// fails when the folder is already there.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "zelk-test-" + std::to_string(_getpid()) + "-" +
                             std::to_string(++counter) + "-" + std::to_string(random() % 1000000);
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zelk::test
