#include "store/secrets.h"

#include <algorithm>
#include <utility>

#include "base/random.h"
#include "base/wipe.h"

namespace zelk::store {

DbKey::DbKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

DbKey DbKey::random() {
  DbKey key;
  random_fill(key.bytes_);
  return key;
}

DbKey::DbKey(DbKey&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}

DbKey& DbKey::operator=(DbKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

DbKey::~DbKey() {
  wipe();
}

void DbKey::wipe() {
  zelk::wipe(bytes_.data(), bytes_.size());
}

bool DbKey::equals(const DbKey& other) const {
  return equal_constant_time(bytes_, other.bytes_);
}

SecretText::SecretText(std::string_view text) : text_(text) {}

// std::string's move leaves a short text's characters in the source's inline buffer, so the
// source is wiped explicitly rather than trusted to be empty.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() {
  wipe();
}

void SecretText::wipe() {
  zelk::wipe(text_);
}

}  // namespace zelk::store
