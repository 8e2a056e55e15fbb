// The operating system's credential store, reduced to the one entry that holds the database key.
//
// CredentialStore is the seam between load_or_create_db_key and the platform: the Secret
// Service (libsecret) on Linux, the Windows Credential Manager on Windows. KeychainError is the
// failure of both and of load_or_create_db_key. Used once, during setup, on the setup thread;
// implementations keep no state between calls and need no locking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error_text.h"
#include "store/secrets.h"

// The kinds of KeychainError and their display texts; "{}" stands for the carried text.
#define ZELK_KEYCHAIN_ERRORS(X)                                       \
  /* carries the credential store's own description of the failure */ \
  X(Keyring, "keychain error: {}")                                    \
  X(Malformed, "stored DB key is malformed")

namespace zelk::store {

// The entry of the database key.
inline constexpr std::string_view kDbKeyService = "com.zelkora.zelk";
inline constexpr std::string_view kDbKeyUser = "db-key";

enum class KeychainErrorKind : std::uint8_t { ZELK_KEYCHAIN_ERRORS(ZELK_ERROR_KIND) };

struct KeychainError {
  KeychainErrorKind kind = KeychainErrorKind::Keyring;
  std::string detail;  // empty for Malformed

  static KeychainError keyring(std::string text) {
    return {KeychainErrorKind::Keyring, std::move(text)};
  }
  static KeychainError malformed() { return {KeychainErrorKind::Malformed, {}}; }
  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

[[nodiscard]] std::string display_keychain_error(const KeychainError& e);

// One entry (service, user) of a credential store.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's password text exactly as stored; std::nullopt when no such entry exists;
  // Keyring for every other failure (store unreachable, no session, a text it cannot decode).
  [[nodiscard]] virtual std::expected<std::optional<SecretText>, KeychainError> read_password() = 0;
  // Creates the entry or replaces its password. Keyring on failure.
  [[nodiscard]] virtual std::expected<void, KeychainError> write_password(
      const SecretText& password) = 0;
};

// The platform's credential store entry for (service, user). Makes no call to the store yet;
// fails (Keyring) only on arguments the store refuses.
[[nodiscard]] std::expected<std::unique_ptr<CredentialStore>, KeychainError> open_credential_store(
    std::string_view service, std::string_view user);

}  // namespace zelk::store
