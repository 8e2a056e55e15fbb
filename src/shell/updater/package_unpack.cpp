#include "updater/package_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::updater {
namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class ArchiveReader {
 public:
  ArchiveReader() : a_(archive_read_new()) {}
  ~ArchiveReader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* get() const { return a_; }

 private:
  archive* a_;
};

UpdateError unsafe(std::string detail) {
  return {UpdateErrorKind::PackageUnsafe, std::move(detail)};
}
UpdateError invalid(std::string detail) {
  return {UpdateErrorKind::PackageInvalid, std::move(detail)};
}
UpdateError write_failed(std::string_view what, int err) {
  return {UpdateErrorKind::InstallFailed, std::string(what) + ": " + std::strerror(err)};
}

// The components of an entry's path: "." and empty components dropped; absolute paths and
// ".." refused.
std::expected<std::vector<std::string>, UpdateError> split_entry_path(std::string_view path) {
  if (path.empty()) return std::unexpected(unsafe("an entry without a name"));
  if (path.front() == '/') return std::unexpected(unsafe("an absolute path"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::unexpected(unsafe("a path with \"..\""));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(unsafe("an entry without a name"));
  return parts;
}

// A symbolic link may only point at something below its own folder: never absolute, never
// "..". Since every link obeys this, following any chain of them never leaves the folder.
bool link_target_stays_inside(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Opens (creating where missing) the folders `parts[first, first + count)` below `root`, never
// following a link: a component that is a link or a file is refused.
std::expected<Fd, UpdateError> open_folders(int root, const std::vector<std::string>& parts,
                                            std::size_t first, std::size_t count) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(write_failed("open folder", errno));
  for (std::size_t i = first; i < first + count; ++i) {
    const char* name = parts[i].c_str();
    const bool made = ::mkdirat(dir.get(), name, 0755) == 0;
    if (!made && errno != EEXIST) return std::unexpected(write_failed("create folder", errno));
    Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(unsafe("a path that goes through a link or a file"));
      return std::unexpected(write_failed("open folder", errno));
    }
    // Whatever the umask, the installed folders are 0755.
    if (made && ::fchmod(next.get(), 0755) != 0)
      return std::unexpected(write_failed("set folder mode", errno));
    dir = std::move(next);
  }
  return dir;
}

// The size a regular entry gives its file: what its header declares, or more when its sparse
// map reaches further. A sparse file's holes take no room in the archive, so the data read
// says nothing of what the file will measure: a few hundred bytes can declare terabytes.
std::expected<std::uint64_t, UpdateError> declared_size(archive_entry* entry) {
  if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
    return std::unexpected(invalid("a file without a size"));
  auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
  if (archive_entry_sparse_reset(entry) > 0) {
    la_int64_t offset = 0;
    la_int64_t length = 0;
    while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) {
      if (offset < 0 || length < 0 || offset > INT64_MAX - length)
        return std::unexpected(invalid("a sparse map out of range"));
      size = std::max(size, static_cast<std::uint64_t>(offset + length));
    }
  }
  return size;
}

// `total` counts what every file so far declares, `read` the data blocks read so far: both
// stay within kUnpackedCap.
std::expected<void, UpdateError> write_file(archive* a, archive_entry* entry, int dir,
                                            const std::string& name, std::uint64_t& total,
                                            std::uint64_t& read) {
  const auto size = declared_size(entry);
  if (!size) return std::unexpected(size.error());
  if (*size > kUnpackedCap - std::min(total, kUnpackedCap))
    return std::unexpected(invalid("the unpacked files are too large"));
  total += *size;
  const bool executable = (archive_entry_perm(entry) & 0111) != 0;
  Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0755 : 0644));
  if (!out.valid()) {
    if (errno == EEXIST) return std::unexpected(invalid("an entry that appears twice"));
    return std::unexpected(write_failed("create file", errno));
  }
  // The umask may have taken bits away; the package decides.
  if (::fchmod(out.get(), executable ? 0755 : 0644) != 0)
    return std::unexpected(write_failed("set file mode", errno));
  while (true) {
    const void* block = nullptr;
    std::size_t n_block = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &n_block, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return std::unexpected(
          invalid(archive_error_string(a) ? archive_error_string(a) : "unreadable data"));
    read += n_block;
    if (read > kUnpackedCap) return std::unexpected(invalid("the unpacked files are too large"));
    // A block must lie within the size the entry declared, which the cap has counted.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > *size ||
        n_block > *size - static_cast<std::uint64_t>(offset))
      return std::unexpected(invalid("data beyond the size its entry declares"));
    // Sparse entries come as blocks at offsets; write each where it belongs.
    const auto* bytes = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < n_block) {
      const ssize_t n = ::pwrite(out.get(), bytes + done, n_block - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(write_failed("write file", errno));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // A sparse file may end in a hole, which no block covers.
  if (::ftruncate(out.get(), static_cast<off_t>(*size)) != 0)
    return std::unexpected(write_failed("write file", errno));
  if (::fsync(out.get()) != 0) return std::unexpected(write_failed("flush file", errno));
  return {};
}

std::expected<void, UpdateError> sync_folder(int root, const std::vector<std::string>& parts) {
  auto dir = open_folders(root, parts, 0, parts.size());
  if (!dir) return std::unexpected(dir.error());
  if (::fsync(dir->get()) != 0) return std::unexpected(write_failed("flush folder", errno));
  return {};
}

// Reads a file from its start with pread, in blocks of 64 KiB, leaving its offset alone.
struct FileSource {
  int fd = -1;
  off_t offset = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  static la_ssize_t read(archive* a, void* data, const void** block) {
    auto* self = static_cast<FileSource*>(data);
    while (true) {
      const ssize_t n = ::pread(self->fd, self->buffer.data(), self->buffer.size(), self->offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "read package: %s", std::strerror(errno));
        return -1;
      }
      self->offset += n;
      *block = self->buffer.data();
      return n;
    }
  }
};

// Readies `a` for a gzip-compressed tar archive; false when the library cannot start.
bool support_tar_gz(archive* a) {
  if (a == nullptr) return false;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  return true;
}

// Unpacks the opened archive `a` into `into`.
std::expected<void, UpdateError> unpack_opened(archive* a, const std::filesystem::path& into) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(write_failed("open folder", errno));

  std::optional<std::string> top;
  // Every folder written to, as its path below the top folder ({} is `into` itself).
  std::set<std::vector<std::string>> folders = {{}};
  std::uint64_t total = 0;
  std::uint64_t read = 0;
  std::size_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      return std::unexpected(
          invalid(archive_error_string(a) ? archive_error_string(a) : "unreadable entry"));
    if (++entries > kMaxEntries) return std::unexpected(invalid("too many entries"));

    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return std::unexpected(unsafe("an entry without a name"));
    auto parts = split_entry_path(raw_path);
    if (!parts) return std::unexpected(parts.error());
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top) return std::unexpected(invalid("more than one top folder"));
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected(unsafe("a hard link"));

    const std::size_t depth = parts->size() - 1;  // below the top folder
    for (std::size_t n = 1; n < depth + (archive_entry_filetype(entry) == AE_IFDIR ? 1 : 0); ++n)
      folders.emplace(parts->begin() + 1, parts->begin() + 1 + static_cast<std::ptrdiff_t>(n));
    const auto type = archive_entry_filetype(entry);
    if (depth == 0) {
      if (type != AE_IFDIR) return std::unexpected(invalid("the archive holds no top folder"));
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        auto dir = open_folders(root.get(), *parts, 1, depth);
        if (!dir) return std::unexpected(dir.error());
        break;
      }
      case AE_IFREG: {
        auto dir = open_folders(root.get(), *parts, 1, depth - 1);
        if (!dir) return std::unexpected(dir.error());
        if (auto st = write_file(a, entry, dir->get(), parts->back(), total, read); !st) return st;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_target_stays_inside(target))
          return std::unexpected(unsafe("a link that leads outside its folder"));
        auto dir = open_folders(root.get(), *parts, 1, depth - 1);
        if (!dir) return std::unexpected(dir.error());
        if (::symlinkat(target, dir->get(), parts->back().c_str()) != 0) {
          if (errno == EEXIST) return std::unexpected(invalid("an entry that appears twice"));
          return std::unexpected(write_failed("create link", errno));
        }
        break;
      }
      default:
        return std::unexpected(unsafe("a device, FIFO or socket"));
    }
  }
  if (!top) return std::unexpected(invalid("the archive is empty"));
  // Deeper folders first (a folder sorts before its contents), the top folder last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (auto st = sync_folder(root.get(), *it); !st) return st;
  return {};
}

}  // namespace

std::expected<void, UpdateError> unpack_package(std::span<const std::uint8_t> tar_gz,
                                                const std::filesystem::path& into) {
  ArchiveReader reader;
  archive* a = reader.get();
  if (!support_tar_gz(a)) return std::unexpected(invalid("the archive library cannot start"));
  if (archive_read_open_memory(a, tar_gz.data(), tar_gz.size()) != ARCHIVE_OK)
    return std::unexpected(
        invalid(archive_error_string(a) ? archive_error_string(a) : "not an archive"));
  return unpack_opened(a, into);
}

std::expected<void, UpdateError> unpack_package_file(int fd, const std::filesystem::path& into) {
  ArchiveReader reader;
  archive* a = reader.get();
  if (!support_tar_gz(a)) return std::unexpected(invalid("the archive library cannot start"));
  FileSource source{fd};
  if (archive_read_open(a, &source, nullptr, &FileSource::read, nullptr) != ARCHIVE_OK)
    return std::unexpected(
        invalid(archive_error_string(a) ? archive_error_string(a) : "not an archive"));
  return unpack_opened(a, into);
}

}  // namespace zelk::updater
