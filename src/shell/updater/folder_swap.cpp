/*
 * Puts a new folder in the place of an installed one and returns the path where the old one ended
 * up, which stays on disk. One atomic exchange is tried first unless the method rules it out;
 * otherwise two renames go through a reserved sibling name. Failures come back as an UpdateError
 * carrying the system's text. Flushing is a separate call that the swap does not make.
 */
#include "updater/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelk::updater {
namespace {

UpdateError failed(std::string_view what, int err) {
  return {UpdateErrorKind::InstallFailed, std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

std::expected<std::filesystem::path, UpdateError> make_sibling_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X's in this buffer, so afterwards it holds the real path.
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS)
      return std::unexpected(UpdateError{UpdateErrorKind::FolderNotWritable, std::strerror(err)});
    return std::unexpected(failed("create folder", err));
  }
  return std::filesystem::path(name);
}

std::expected<void, UpdateError> sync_folder_entries(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failed("open folder", errno));
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(failed("flush folder", err));
  return {};
}

std::expected<std::filesystem::path, UpdateError> replace_folder(
    const std::filesystem::path& installed, const std::filesystem::path& incoming,
    SwapMethod method) {
  if (method != SwapMethod::TwoRenames) {
    // After the exchange the old folder sits at the incoming path, hence that return value.
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0)
      return incoming;
    const int err = errno;
    // File systems without the exchange answer EINVAL (or, with an old kernel, ENOSYS).
    if (method == SwapMethod::Exchange || (err != EINVAL && err != ENOSYS))
      return std::unexpected(failed("swap folders", err));
  }
  // A sibling of the installed folder, because rename cannot cross file systems.
  auto aside = make_sibling_folder(installed.parent_path(), ".zelkora-old-");
  if (!aside) return std::unexpected(aside.error());
  // The empty placeholder only reserves the name; rename() replaces an empty folder.
  if (::rename(installed.c_str(), aside->c_str()) != 0) {
    const int err = errno;
    ::rmdir(aside->c_str());
    return std::unexpected(failed("move the installed folder aside", err));
  }
  if (::rename(incoming.c_str(), installed.c_str()) != 0) {
    const int err = errno;
    // Undoes the first move; err still holds the reason the second one failed.
    if (::rename(aside->c_str(), installed.c_str()) != 0)
      return std::unexpected(failed("put the installed folder back", errno));
    return std::unexpected(failed("move the new folder in", err));
  }
  return *aside;
}

}  // namespace zelk::updater
