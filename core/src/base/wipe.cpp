#include "base/wipe.h"

#include <sodium.h>

namespace zelk {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) {
  // Wipe the whole buffer, not only the used part, then drop the contents.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<unsigned char>& bytes) {
  bytes.resize(bytes.capacity());
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelk
