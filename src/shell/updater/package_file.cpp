/*
 * Makes a scratch file with no lasting name: create() opens it in a fresh folder, drops both
 * names, and hands the descriptor to an object that closes it.
 */
#include "updater/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "updater/folder_swap.h"

namespace zelk::updater {

std::expected<PackageFile, UpdateError> PackageFile::create(const std::filesystem::path& parent) {
  auto folder = make_sibling_folder(parent, kDownloadPrefix);  // mode 0700
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / "package.tar.gz";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved first because unlink and rmdir may overwrite errno; both run on failure too, so the
  // folder goes either way.
  const int err = errno;
  ::unlink(path.c_str());
  ::rmdir(folder->c_str());
  if (fd < 0)
    return std::unexpected(UpdateError{UpdateErrorKind::InstallFailed,
                                       std::string("create file: ") + std::strerror(err)});
  return PackageFile(fd);
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelk::updater
