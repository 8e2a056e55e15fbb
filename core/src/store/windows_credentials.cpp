// The credential store on Windows: one generic credential of the Credential Manager, read with
// CredReadW and written with CredWriteW. Its password travels as UTF-16LE without terminator.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <string>
#include <vector>

#include "base/wipe.h"
#include "store/credential_store.h"

namespace zelk::store {
namespace {

constexpr wchar_t kComment[] = L"Zelkora database key";

// Converts in two calls: the first, without a buffer, answers the size, the second writes. The
// length is given, so no terminator is needed or counted. Empty input and a failed conversion both
// give an empty string.
std::string utf8_of(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide_of(std::string_view text) {
  // An empty result also stands for a failed conversion, so a caller that must tell the two apart
  // compares with the input's length, as write_password does.
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// The system's own text for an error code, without the trailing line break.
KeychainError system_error(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so it must go back through LocalFree. IGNORE_INSERTS leaves placeholders such as %1
  // alone, since no arguments are passed for them.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = utf8_of(buffer, static_cast<int>(length));
  if (buffer != nullptr) LocalFree(buffer);
  // For example "Access is denied.\r\n" becomes "Access is denied."
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code without a system text still gives a message that names its number.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return KeychainError::keyring(std::move(text));
}

class WindowsCredentialStore final : public CredentialStore {
 public:
  WindowsCredentialStore(std::wstring target, std::wstring user)
      : target_(std::move(target)), user_(std::move(user)) {}

  // Has three outcomes: no value when the credential does not exist, an error when it cannot be
  // read or converted, else the password. A stored empty blob is an empty password, not a missing
  // one.
  std::expected<std::optional<SecretText>, KeychainError> read_password() override {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      // Taken at once, because a later system call may overwrite the thread's last error.
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<SecretText>{};
      return std::unexpected(system_error(code));
    }
    const DWORD size = credential->CredentialBlobSize;
    // Starts as the failure, so an odd size or a refused conversion falls through to the shared
    // wipe and CredFree below instead of returning early past them.
    std::expected<std::optional<SecretText>, KeychainError> result =
        std::unexpected(KeychainError::keyring("the stored credential is not valid UTF-16"));
    if (size % 2 == 0) {
      const auto* units = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
      // The blob size is in bytes: 10 bytes are 5 UTF-16 units.
      const int count = static_cast<int>(size / 2);
      // WC_ERR_INVALID_CHARS refuses unpaired surrogates instead of replacing them.
      const int needed = count == 0 ? 0
                                    : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units,
                                                          count, nullptr, 0, nullptr, nullptr);
      // WideCharToMultiByte reports a length of 0 as an error, so an empty blob is let through
      // here without calling it.
      if (count == 0 || needed > 0) {
        std::string text(static_cast<std::size_t>(needed), '\0');
        if (count != 0) {
          WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, count, text.data(), needed,
                              nullptr, nullptr);
        }
        result = std::optional<SecretText>(SecretText(text));
        // Clears the plain UTF-8 text before its memory is released.
        zelk::wipe(text);
      }
    }
    // Must come before CredFree, which releases the memory that holds the blob.
    if (credential->CredentialBlob != nullptr) wipe(credential->CredentialBlob, size);
    CredFree(credential);
    return result;
  }

  std::expected<void, KeychainError> write_password(const SecretText& password) override {
    std::wstring units = wide_of(password.view());
    if (units.empty() && password.size() != 0) {
      return std::unexpected(KeychainError::keyring("the password is not valid UTF-8"));
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    // The structure's field is not const, hence the cast.
    credential.Comment = const_cast<wchar_t*>(kComment);
    // Counts bytes without a terminator, matching what read_password expects: "abc" is stored as 6
    // bytes.
    credential.CredentialBlobSize = static_cast<DWORD>(units.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(units.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = user_.data();
    const BOOL ok = CredWriteW(&credential, 0);
    // Saved before the wipe, which runs on success and failure alike, so that nothing in between
    // can change the error code.
    const DWORD code = ok ? 0 : GetLastError();
    wipe(units.data(), units.size() * sizeof(wchar_t));
    if (!ok) return std::unexpected(system_error(code));
    return {};
  }

 private:
  std::wstring target_;  // user, a dot, service
  std::wstring user_;
};

}  // namespace

std::expected<std::unique_ptr<CredentialStore>, KeychainError> open_credential_store(
    std::string_view service, std::string_view user) {
  std::string target;
  target.append(user).append(".").append(service);
  // A zero character would end the name early in the calls that take it as a C string, so
  // different names could reach the same credential. The length is measured in UTF-8 bytes, which
  // are never fewer than the UTF-16 units passed on.
  if (service.empty() || user.empty() || target.find('\0') != std::string::npos ||
      target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) {
    return std::unexpected(system_error(ERROR_INVALID_PARAMETER));
  }
  // Nothing is read here, so a missing credential or a refused access first shows in read_password
  // or write_password.
  return std::make_unique<WindowsCredentialStore>(wide_of(target), wide_of(user));
}

}  // namespace zelk::store

#endif  // _WIN32
