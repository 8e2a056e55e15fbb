// Putting a new folder in the place of an installed one with renames, so that the installed
// path always names a whole folder: the old one or the new one, never a mix. Both folders
// must lie in the same parent (one file system). Blocking; one swap per folder at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "updater/update_error.h"

namespace zelk::updater {

enum class SwapMethod : std::uint8_t {
  Exchange,    // one atomic exchange of the two names; the usual way
  TwoRenames,  // the installed folder aside, then the new one in (a brief moment with neither)
  Best,        // Exchange, or TwoRenames on a file system that cannot exchange
};

// Moves `incoming` to `installed` and returns where the previous contents of `installed` now
// are (`incoming` after an exchange, a new hidden name beside it otherwise). On failure
// nothing has moved (InstallFailed).
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> replace_folder(
    const std::filesystem::path& installed, const std::filesystem::path& incoming,
    SwapMethod method = SwapMethod::Best);

// A unique new hidden folder in `parent` whose name begins with `prefix`: FolderNotWritable
// when `parent` cannot be written.
[[nodiscard]] std::expected<std::filesystem::path, UpdateError> make_sibling_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Flushes the folder's entries (names created or moved in it) to disk.
[[nodiscard]] std::expected<void, UpdateError> sync_folder_entries(
    const std::filesystem::path& dir);

}  // namespace zelk::updater
