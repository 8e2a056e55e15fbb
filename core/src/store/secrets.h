// Holders of the store's two secrets: the 32-byte database key and its text form.
//
// Both wipe their bytes (sodium_memzero) when destroyed and when moved from, so a copy that goes
// out of scope leaves nothing behind. Used by the credential store, load_or_create_db_key and
// the Store. Plain values: one owner at a time, no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// A secret text (the key's base64 form) that is wiped, whole buffer included, on destruction.
// Move-only, so the text is never duplicated by accident.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  [[nodiscard]] std::string_view view() const { return text_; }
  // NUL-terminated, for C interfaces.
  [[nodiscard]] const char* c_str() const { return text_.c_str(); }
  [[nodiscard]] std::size_t size() const { return text_.size(); }
  void wipe();

 private:
  std::string text_;
};

}  // namespace zelk::store
