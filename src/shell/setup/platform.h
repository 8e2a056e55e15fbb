// The setup step's ties to the operating system, one implementation each in platform_posix.cpp
// and platform_windows.cpp: the failure texts both share, reading the small settings files,
// showing a path and the lock around the first creation of the database key. Used by setup.cpp
// only; called from the one thread that runs the setup step.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::setup::detail {

enum class Failure : std::uint8_t {
  NoDataFolder,
  CreateFolder,
  SettingsMissing,
  SettingsUnreadable,
  SettingsMalformed,
  TokenMissing,
  TokenUnreadable,
  TokenNotAFile,
  TokenExposed,
  TokenMalformed,
  CaUnreadable,
  Keychain,
  Store,
  Relay,
  App,
};

// The failure's text with `first` and `second` in its places (setup.cpp holds the table).
std::string text(Failure f, std::string_view first = {}, std::string_view second = {});

// A path as failure texts show it: UTF-8 on every system.
std::string shown(const std::filesystem::path& path);
// A path named in UTF-8 (as the settings file names its token and CA files).
std::filesystem::path path_of(std::string_view utf8);

enum class ReadFailure : std::uint8_t { Missing, NotAFile, Exposed, TooLarge, Other };
struct FileFailure {
  ReadFailure kind;
  std::string os_text;  // the system's text, for Other
};
// Who besides its owner may read a file that is read: anyone, or nobody (the token file). On
// Windows the per-user data folder's own access list keeps other users out, and a file there
// is not checked further.
enum class Readers : std::uint8_t { Anyone, OwnerOnly };

// The regular file at `path`, whole, at most `cap` bytes (TooLarge beyond). What was read is
// wiped when the read fails.
[[nodiscard]] std::expected<std::string, FileFailure> read_small_file(
    const std::filesystem::path& path, std::size_t cap, Readers readers);

// Whether the file can be opened for reading; the system's text when not.
[[nodiscard]] std::expected<void, std::string> check_readable(const std::filesystem::path& path);

// Serialises the first-run creation of the database key among copies started at the same time
// (several page hosts of one test session share the one entry): without it two could each
// store a key of their own, and one store would then be sealed under a key the entry no longer
// holds. Held only around load_or_create_db_key and the restore generation's read and write.
// Taking it never fails: without the means to
// lock, the step runs unlocked.
class KeyEntryLock {
 public:
  KeyEntryLock();
  ~KeyEntryLock();
  KeyEntryLock(const KeyEntryLock&) = delete;
  KeyEntryLock& operator=(const KeyEntryLock&) = delete;

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a mutex HANDLE on Windows
};

}  // namespace zelk::setup::detail
