// The setup step on Linux: the data folder under $XDG_DATA_HOME, private folders and files by
// their mode bits, a lock file in the runtime folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/wipe.h"
#include "config/app_config.h"
#include "setup/platform.h"
#include "setup/setup.h"

namespace zelk::setup {
namespace detail {
namespace {

// Locates and creates the per-user data folder, reads small files under a size cap, and holds an
// flock while the key entry is in use. System errors come back as text made from errno, which has
// to be taken before another call can overwrite it. Descriptors used for reading belong to an Fd,
// so every return path closes them; the lock keeps its own until it is destroyed.
std::string os_text(int error) {
  return std::strerror(error);
}

// Sole owner of a descriptor; a copy would close the same number twice. A negative value from a
// failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string shown(const std::filesystem::path& path) {
  return path.string();
}

std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::expected<std::string, FileFailure> read_small_file(const std::filesystem::path& path,
                                                        std::size_t cap, Readers readers) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected(FileFailure{ReadFailure::Missing, {}});
    return std::unexpected(FileFailure{ReadFailure::Other, os_text(error)});
  }
  if (readers == Readers::OwnerOnly) {
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(FileFailure{ReadFailure::Other, os_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileFailure{ReadFailure::NotAFile, {}});
    // One read bit for group or others is enough: mode 0640 is Exposed, 0600 passes.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
      return std::unexpected(FileFailure{ReadFailure::Exposed, {}});
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since the wipes may change errno.
      const int error = errno;
      wipe(chunk, sizeof chunk);
      wipe(data);
      return std::unexpected(FileFailure{ReadFailure::Other, os_text(error)});
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // Tested after each chunk, so at most one chunk beyond the cap is held. A file of exactly cap
    // bytes is accepted.
    if (data.size() > cap) {
      wipe(chunk, sizeof chunk);
      wipe(data);
      return std::unexpected(FileFailure{ReadFailure::TooLarge, {}});
    }
  }
  wipe(chunk, sizeof chunk);
  return data;
}

std::expected<void, std::string> check_readable(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_text(errno));
  return {};
}

KeyEntryLock::KeyEntryLock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return;
  const std::string path = std::string(runtime) + "/com.zelkora.app.db-key.lock";
  // Close-on-exec matters here: a descriptor inherited by another program would keep the lock held
  // after this one closes. The file is never removed, so later copies lock the same one.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  handle_ = fd;
  // Blocks until the current holder lets go; a signal only restarts the wait, and any other error
  // leaves the step unlocked.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

KeyEntryLock::~KeyEntryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace detail

namespace fs = std::filesystem;
using detail::Failure;
using detail::os_text;
using detail::text;

// Only builds the path and creates nothing. With XDG_DATA_HOME unset or relative and HOME=/home/u,
// the base is /home/u/.local/share.
std::expected<fs::path, std::string> default_data_dir() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home_dir = pw->pw_dir;
    }
    if (home_dir.empty() || home_dir.front() != '/') {
      return std::unexpected(
          text(Failure::NoDataFolder, "neither XDG_DATA_HOME nor HOME names one"));
    }
    base = fs::path(home_dir) / ".local" / "share";
  }
  return base / config::kIdentity.identifier;
}

std::expected<void, std::string> create_data_dir(const fs::path& dir) {
  // Component by component, so every folder made here gets 0700 whatever the umask.
  fs::path partial;
  for (const fs::path& part : dir.lexically_normal()) {
    partial /= part;
    // A trailing slash yields an empty last part, and the root is never created.
    if (part.empty() || part == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(text(Failure::CreateFolder, dir.string(), os_text(ENOTDIR)));
      }
      continue;
    }
    if (errno != ENOENT) {
      return std::unexpected(text(Failure::CreateFolder, dir.string(), os_text(errno)));
    }
    // EEXIST means another process made the folder after the stat above, which is no failure.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(text(Failure::CreateFolder, dir.string(), os_text(errno)));
    }
    // mkdir's mode is reduced by the umask: 0177 would leave 0600, without the search bit needed
    // to create the next component.
    if (::chmod(partial.c_str(), 0700) != 0) {
      return std::unexpected(text(Failure::CreateFolder, dir.string(), os_text(errno)));
    }
  }
  return {};
}

}  // namespace zelk::setup
