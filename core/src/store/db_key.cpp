#include "store/db_key.h"

#include <sodium.h>

#include <array>

#include "base/random.h"
#include "base/wipe.h"

namespace zelk::store {
namespace {

constexpr std::size_t kTextSize = 44;  // 4 * ceil(32 / 3)

}  // namespace

std::optional<DbKey> decode_db_key(std::string_view text) {
  ensure_sodium();
  if (text.size() != kTextSize) return std::nullopt;
  // libsodium's decoder is strict for this variant without an ignore set: it refuses missing or
  // extra padding, any character outside the alphabet and non-zero unused bits. One spare byte
  // lets a longer decoding show up as a wrong length rather than an overflow.
  std::array<std::uint8_t, DbKey::kSize + 1> bytes{};
  std::size_t length = 0;
  const int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                                   &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::optional<DbKey> key;
  if (rc == 0 && length == DbKey::kSize) {
    key.emplace(std::span<const std::uint8_t, DbKey::kSize>(bytes.data(), DbKey::kSize));
  }
  wipe(bytes.data(), bytes.size());
  return key;
}

SecretText encode_db_key(const DbKey& key) {
  ensure_sodium();
  std::array<char, kTextSize + 1> text{};  // sodium writes a terminating NUL
  sodium_bin2base64(text.data(), text.size(), key.bytes().data(), key.bytes().size(),
                    sodium_base64_VARIANT_ORIGINAL);
  SecretText out(std::string_view(text.data(), kTextSize));
  wipe(text.data(), text.size());
  return out;
}

std::expected<DbKey, KeychainError> load_or_create_db_key(CredentialStore& entry) {
  auto stored = entry.read_password();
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
  if (!written) {
    key.wipe();
    return std::unexpected(std::move(written.error()));
  }
  return key;
}

std::expected<DbKey, KeychainError> load_or_create_db_key() {
  auto entry = open_credential_store(kDbKeyService, kDbKeyUser);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return load_or_create_db_key(**entry);
}

}  // namespace zelk::store
