// The holder of the store's secret, the 32-byte database key; its text form is a SecretText.
//
// The key wipes its bytes (sodium_memzero) when destroyed and when moved from, so a copy that
// goes out of scope leaves nothing behind. Used by the credential store, load_or_create_db_key and
// the Store. Plain values: one owner at a time, no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_text.h"

namespace zelk::store {

// The database key. Every copy is wiped on destruction; a moved-from key is all zero.
class DbKey {
 public:
  static constexpr std::size_t kSize = 32;

  DbKey() = default;
  explicit DbKey(std::span<const std::uint8_t, kSize> bytes);
  // 32 bytes from the secure random source.
  [[nodiscard]] static DbKey random();

  DbKey(const DbKey& other) = default;
  DbKey& operator=(const DbKey& other) = default;
  DbKey(DbKey&& other) noexcept;
  DbKey& operator=(DbKey&& other) noexcept;
  ~DbKey();

  [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  void wipe();
  // Constant-time comparison.
  [[nodiscard]] bool equals(const DbKey& other) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace zelk::store
