// The file a package is downloaded into: made in a new folder of its own (mode 0700) beside
// the install folder, on the disk the package is unpacked to, then unlinked with that folder
// at once, so that no other process can open it by name and nothing is left behind when the
// program ends or crashes; it is reached through its open descriptor only, and the system
// frees it when that closes. One owner; not shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "updater/update_error.h"

namespace zelk::updater {

class PackageFile {
 public:
  // A new empty file made in `parent`: FolderNotWritable when `parent` cannot be written,
  // InstallFailed for another failure.
  [[nodiscard]] static std::expected<PackageFile, UpdateError> create(
      const std::filesystem::path& parent);

  PackageFile(PackageFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  // Open for reading and writing; its offset moves only with writes.
  int fd() const { return fd_; }

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The name prefix of the file's folder, which lives only while the file is made.
inline constexpr std::string_view kDownloadPrefix = ".zelkora-download-";

}  // namespace zelk::updater
