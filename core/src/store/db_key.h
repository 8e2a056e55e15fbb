// The database key: read from the credential store at every start, made and stored at the first.
//
// load_or_create_db_key is called once per run by the setup step, before store_open, on the
// setup thread. The key's text form is standard padded base64 (44 characters), checked strictly
// on reading; a stored text that fails the check is reported and never replaced.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "store/credential_store.h"
#include "store/secrets.h"

namespace zelk::store {

// The key from the system credential store's entry (kDbKeyService, kDbKeyUser), or a new
// random key stored there when the entry does not exist. Malformed for a stored text that is
// not the padded base64 of exactly 32 bytes (the entry stays as it is); Keyring for every
// failure of the credential store, including a failed first write (the new key is then wiped).
[[nodiscard]] std::expected<DbKey, KeychainError> load_or_create_db_key();
// The same against a given entry.
[[nodiscard]] std::expected<DbKey, KeychainError> load_or_create_db_key(CredentialStore& entry);

// Strict standard base64 with "=" padding of exactly 32 bytes: no whitespace, the padding
// present and right, the unused low bits of the last symbol zero. std::nullopt otherwise.
[[nodiscard]] std::optional<DbKey> decode_db_key(std::string_view text);
// The 44-character padded base64 form.
[[nodiscard]] SecretText encode_db_key(const DbKey& key);

}  // namespace zelk::store
