// The program's one Secret Service entry (service "com.zelkora.zelk", user "db-key"), as tests
// of the shell see it: held for one test at a time, emptied before and after, read and planted
// with secret-tool. Tests run in parallel processes and share the entry with the store's own
// keyring tests, so the lock file is the one those use. Header only; one thread per object.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace zelk::test {

class KeyringEntry {
 public:
  KeyringEntry() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0')
      throw std::runtime_error("no D-Bus session: run the tests through scripts/with-test-env");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path =
        std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
        "/zelk-db-key-entry.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    clear();
  }
  ~KeyringEntry() {
    clear();
    ::close(fd_);
  }
  KeyringEntry(const KeyringEntry&) = delete;
  KeyringEntry& operator=(const KeyringEntry&) = delete;

  // The stored text, or std::nullopt when there is no entry.
  static std::optional<std::string> lookup() {
    const auto r =
        run_process({"secret-tool", "lookup", "service", "com.zelkora.zelk", "user", "db-key"});
    if (r.exited_with(1) && r.out.empty()) return std::nullopt;
    if (!r.exited_with(0)) throw std::runtime_error("secret-tool lookup failed");
    return r.out;
  }

  static void plant(const std::string& text) {
    const auto r = run_process({"secret-tool", "store", "--label=planted by a test", "service",
                                "com.zelkora.zelk", "user", "db-key"},
                               {}, text);
    if (!r.exited_with(0)) throw std::runtime_error("secret-tool store failed");
  }

  // The entry of the store's restore generation beside it goes too.
  static void clear() {
    (void)run_process({"secret-tool", "clear", "service", "com.zelkora.zelk", "user", "db-key"});
    (void)run_process(
        {"secret-tool", "clear", "service", "com.zelkora.zelk", "user", "db-generation"});
  }

 private:
  int fd_ = -1;
};

}  // namespace zelk::test
