// The database key: read from the credential store at every start, made and stored at the first.
//
// load_or_create_db_key is called once per run by the setup step, before store_open, on the
// setup thread. The key's text form is standard padded base64 (44 characters), checked strictly
// on reading; a stored text that fails the check is reported and never replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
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

// The restore generation of a store: a random id the store draws once and a count advanced at
// every start, before anything is posted, kept both in the store and in a second entry of the
// credential store (user kGenerationUser). A store with the entry's id and a lower count was put
// back from a copy taken before an earlier start; a store with another id (a wiped store, or
// another data folder using the same entry) is not judged. Text form, in both places: the id's
// 32 lowercase hex digits, a colon, the count in decimal.
inline constexpr std::string_view kGenerationUser = "db-generation";
struct Generation {
  Id16 store_id;
  std::uint64_t count = 0;
  friend bool operator==(const Generation&, const Generation&) = default;
};
[[nodiscard]] std::string format_generation(const Generation& generation);
// None for any other text.
[[nodiscard]] std::optional<Generation> parse_generation(std::string_view text);
// None when the entry does not exist or holds no generation (it is then overwritten); Keyring
// for a failure of the credential store.
[[nodiscard]] std::expected<std::optional<Generation>, KeychainError> read_generation(
    CredentialStore& entry);
[[nodiscard]] std::expected<void, KeychainError> write_generation(CredentialStore& entry,
                                                                  const Generation& generation);

// Strict standard base64 with "=" padding of exactly 32 bytes: no whitespace, the padding
// present and right, the unused low bits of the last symbol zero. std::nullopt otherwise.
[[nodiscard]] std::optional<DbKey> decode_db_key(std::string_view text);
// The 44-character padded base64 form.
[[nodiscard]] SecretText encode_db_key(const DbKey& key);

}  // namespace zelk::store
