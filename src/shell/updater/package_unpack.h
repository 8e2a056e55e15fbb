// Unpacking an update package (a gzip-compressed tar archive holding one folder) into an empty
// folder, safely: every entry must stay inside the folder. Refused, before or while writing:
// absolute paths, ".." anywhere in a path, entries outside the archive's one top folder,
// paths that go through a link or a file, hard links, symbolic links that are absolute or
// climb with "..", devices, FIFOs and sockets, an entry that appears twice, more than
// kMaxEntries entries, and files that declare more than kUnpackedCap bytes in all (a sparse
// file counts at its full size, holes included: whatever reads it reads that much) or hold
// data beyond what they declare. Files keep only their executable bits (0755 or 0644); folders
// are 0755. What was written is flushed to disk before success is returned. Blocking; one call
// per folder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "updater/update_error.h"

namespace zelk::updater {

inline constexpr std::uint64_t kUnpackedCap = 2ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 100000;

// Writes the contents of the archive's top folder into `into`, an existing empty folder.
// PackageUnsafe for the entries listed above, PackageInvalid for an archive that cannot be
// read or holds no single top folder, InstallFailed for a write that fails. On failure `into`
// may hold part of the contents: the caller removes it.
[[nodiscard]] std::expected<void, UpdateError> unpack_package(std::span<const std::uint8_t> tar_gz,
                                                              const std::filesystem::path& into);
// The same for the archive in the file open as `fd`, read from its start with pread (its file
// offset is neither used nor moved); a file that cannot be read is PackageInvalid.
[[nodiscard]] std::expected<void, UpdateError> unpack_package_file(
    int fd, const std::filesystem::path& into);

}  // namespace zelk::updater
