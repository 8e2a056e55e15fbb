/*
 * Fills, moves, compares and clears a fixed in-object key buffer; moving copies the bytes, then
 * clears the source through the same wipe the destructor runs.
 */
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
  // Without this check, moving a key onto itself would zero the only copy.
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

}  // namespace zelk::store
