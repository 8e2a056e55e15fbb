/*
 * Turns the database key and the restore generation into text and back, and keeps both in
 * credential store entries. Loading a key reads the entry first and decodes what it finds; only an
 * entry reported as absent leads to a new random key, which is encoded and written before the
 * caller gets it. Failures of the credential store pass through unchanged.
 */
#include "store/db_key.h"

#include <array>
#include <charconv>
#include <string>

#include "base/base64.h"
#include "base/wipe.h"

namespace zelk::store {
namespace {

constexpr std::size_t kTextSize = 44;  // 4 * ceil(32 / 3)

}  // namespace

std::optional<DbKey> decode_db_key(std::string_view text) {
  if (text.size() != kTextSize) return std::nullopt;
  // The strict decoder refuses missing or extra padding, any character outside the alphabet
  // and non-zero unused bits; a text of 44 characters that decodes to fewer bytes shows up as
  // a short length.
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  const auto length = base64_decode_into(text, bytes);
  std::optional<DbKey> key;
  if (length == DbKey::kSize) key.emplace(std::span<const std::uint8_t, DbKey::kSize>(bytes));
  // Runs for a refused text too, since a decode that came out short may have left key bytes here.
  wipe(bytes.data(), bytes.size());
  return key;
}

SecretText encode_db_key(const DbKey& key) {
  return SecretText(base64_encode(key.bytes()));
}

std::expected<DbKey, KeychainError> load_or_create_db_key(CredentialStore& entry) {
  auto stored = entry.read_password();
  // A failed read must end here: taken for an absent entry, it would let a new key overwrite the
  // one existing data is sealed under.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->has_value()) {
    auto key = decode_db_key((*stored)->view());
    if (!key) return std::unexpected(KeychainError::malformed());
    return std::move(*key);
  }

  DbKey key = DbKey::random();
  SecretText text = encode_db_key(key);
  auto written = entry.write_password(text);
  text.wipe();
  // A key that was not stored is never handed out, as data sealed under it could not be opened at
  // the next start.
  if (!written) {
    key.wipe();
    return std::unexpected(std::move(written.error()));
  }
  return key;
}

std::string format_generation(const Generation& generation) {
  return id_to_hex(generation.store_id) + ":" + std::to_string(generation.count);
}

std::optional<Generation> parse_generation(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<Id16> id = hex_decode_16(text.substr(0, colon));
  const std::string_view digits = text.substr(colon + 1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars stops at the first non-digit, so "12x" parses as 12 but leaves end short of the
  // text's end; a second colon fails the same way, and a count above 64 bits sets ec.
  if (!id || digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return Generation{*id, count};
}

std::expected<std::optional<Generation>, KeychainError> read_generation(CredentialStore& entry) {
  auto stored = entry.read_password();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return std::optional<Generation>{};
  // An unparsable text becomes a successful empty result, not an error as with the key.
  return parse_generation((*stored)->view());
}

std::expected<void, KeychainError> write_generation(CredentialStore& entry,
                                                    const Generation& generation) {
  return entry.write_password(SecretText(format_generation(generation)));
}

std::expected<DbKey, KeychainError> load_or_create_db_key() {
  auto entry = open_credential_store(kDbKeyService, kDbKeyUser);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return load_or_create_db_key(**entry);
}

}  // namespace zelk::store
