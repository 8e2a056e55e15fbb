// An in-memory credential store entry, for the cases a real keyring cannot be made to show on
// demand: a read or a write that fails. Header only; used by tests that link zelk_store.
// Single-threaded, like the real ones.
#pragma once

#include <optional>
#include <string>

#include "store/credential_store.h"

namespace zelk::test {

class MemoryCredentialStore final : public store::CredentialStore {
 public:
  // What the entry holds; std::nullopt: no entry.
  std::optional<std::string> password;
  // When set, the next reads (or writes) fail with Keyring carrying this text.
  std::optional<std::string> read_failure;
  std::optional<std::string> write_failure;
  int reads = 0;
  int writes = 0;

  std::expected<std::optional<SecretText>, store::KeychainError> read_password() override {
    ++reads;
    if (read_failure) return std::unexpected(store::KeychainError::keyring(*read_failure));
    if (!password) return std::optional<SecretText>{};
    return std::optional<SecretText>(SecretText(*password));
  }

  std::expected<void, store::KeychainError> write_password(const SecretText& text) override {
    ++writes;
    if (write_failure) return std::unexpected(store::KeychainError::keyring(*write_failure));
    password = std::string(text.view());
    return {};
  }
};

}  // namespace zelk::test
