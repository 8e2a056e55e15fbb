// Wiping of secrets. Types that hold a secret wipe it in their destructor with these.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace zelk {

void wipe(void* data, std::size_t size);
void wipe(std::string& text);
void wipe(std::vector<unsigned char>& bytes);
template <typename T, std::size_t N>
void wipe(std::span<T, N> s) {
  wipe(s.data(), s.size_bytes());
}

// Constant-time comparison of two equal-length byte ranges; false when the lengths differ.
bool equal_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace zelk
