// The setup step on Windows: the data folder in the per-user roaming application-data folder,
// files read through CreateFileW, a named mutex around the first creation of the key. Texts of
// the system come from FormatMessageW, in UTF-8 like every path shown.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types these use.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "base/wipe.h"
#include "config/app_config.h"
#include "setup/platform.h"
#include "setup/setup.h"

namespace zelk::setup {
namespace detail {
namespace {

// Converts in two passes: the call without a buffer returns the byte count, the second fills a
// string of that size. L"é" is one wide character and gives 2 bytes. Empty text returns early
// because the system call fails for a length of 0.
std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string os_text(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system makes the buffer and stores its address through the argument,
  // so the address of `buffer` is passed under a cast and LocalFree must release it.
  // IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are given for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would split the failure text they are put into.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(error);
  return utf8_of(text);
}

// Closes a file handle on every way out of a function. Its empty value is INVALID_HANDLE_VALUE,
// which CreateFileW returns on failure; CreateMutexW fails with null instead, so this class does
// not fit it. Copying is off because two owners would close the handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::string shown(const std::filesystem::path& path) {
  return utf8_of(path.native());
}

std::filesystem::path path_of(std::string_view utf8) {
  // The char8_t string makes the path constructor read UTF-8; plain char would be read in the
  // active code page.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::expected<std::string, FileFailure> read_small_file(const std::filesystem::path& path,
                                                        std::size_t cap, Readers readers) {
  // Backup semantics lets a folder open too, so that it is told apart from a missing file.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return std::unexpected(FileFailure{ReadFailure::Missing, {}});
    return std::unexpected(FileFailure{ReadFailure::Other, os_text(error)});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(FileFailure{ReadFailure::Other, os_text(GetLastError())});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (readers == Readers::OwnerOnly)
      return std::unexpected(FileFailure{ReadFailure::NotAFile, {}});
    return std::unexpected(FileFailure{ReadFailure::Other, os_text(ERROR_DIRECTORY)});
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
      // Taken before the wipes and the closing of the file, which may change the thread's last
      // error.
      const DWORD error = GetLastError();
      wipe(chunk, sizeof chunk);
      wipe(data);
      return std::unexpected(FileFailure{ReadFailure::Other, os_text(error)});
    }
    if (n == 0) break;
    data.append(chunk, n);
    // Counts the bytes really read, not a reported size. With a cap of 4096, a file of 5000 bytes
    // passes after the first chunk (4096) and fails after the second (5000); one of exactly 4096
    // passes.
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
  // Without backup semantics a folder does not open, so it counts as unreadable here. Nothing is
  // read; the handle closes on return.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_text(GetLastError()));
  return {};
}

KeyEntryLock::KeyEntryLock() {
  // FALSE: creating the mutex does not take it, since another process may have made it first. The
  // wait below takes it, for as long as that needs.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\com.zelkora.app.db-key");
  if (mutex == nullptr) return;
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
  // An owner that ended while holding it (WAIT_ABANDONED) hands it over all the same.
  WaitForSingleObject(mutex, INFINITE);
}

KeyEntryLock::~KeyEntryLock() {
  if (handle_ == -1) return;
  const auto mutex = reinterpret_cast<HANDLE>(handle_);
  // A mutex belongs to the thread that waited for it, so the lock must end on the thread that made
  // it.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace detail

namespace fs = std::filesystem;
using detail::Failure;
using detail::os_text;
using detail::shown;
using detail::text;

std::expected<fs::path, std::string> default_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    // The buffer is the caller's to free even after a failure; null is accepted.
    CoTaskMemFree(folder);
    return std::unexpected(
        text(Failure::NoDataFolder, "the roaming application-data folder is unknown (" +
                                        os_text(static_cast<DWORD>(result)) + ")"));
  }
  fs::path base(folder);
  CoTaskMemFree(folder);
  return base / fs::path(std::string(config::kIdentity.identifier));
}

std::expected<void, std::string> create_data_dir(const fs::path& dir) {
  // Component by component; a folder made here inherits the access list of the user's profile,
  // which admits the user, the system and administrators only.
  fs::path partial;
  for (const fs::path& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || !partial.has_relative_path()) continue;
    if (CreateDirectoryW(partial.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      // A plain file of that name gives the same error code, so only the attributes tell whether
      // the path can go on through it.
      const DWORD attributes = GetFileAttributesW(partial.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        continue;
    }
    return std::unexpected(text(Failure::CreateFolder, shown(dir), os_text(error)));
  }
  return {};
}

}  // namespace zelk::setup
