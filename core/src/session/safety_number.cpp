/*
 * Hashes a label and two identity keys, then prints the digest as decimal groups.
 */
#include "session/safety_number.h"

#include "base/hash.h"

namespace zelk::session {

std::string compute_safety_number(const Key32& a, const Key32& b) {
  static_assert(kSafetyNumberLabel.size() == 21);
  // Sorting the keys by bytes gives (a, b) and (b, a) the same digest.
  const Key32& first = a.bytes <= b.bytes ? a : b;
  const Key32& second = a.bytes <= b.bytes ? b : a;
  auto digest = blake2b_512({text_bytes(kSafetyNumberLabel), first.bytes, second.bytes});
  std::string out;
  out.reserve(71);
  for (std::size_t i = 0; i < 12; ++i) {
    std::uint64_t v = 0;
    // Big-endian: group 1 reads bytes 5 to 9.
    for (std::size_t j = 0; j < 5; ++j) v = (v << 8) | digest[5 * i + j];
    v %= 100000;
    char group[5];
    // Filling from the right keeps leading zeros: 42 becomes "00042".
    for (int j = 4; j >= 0; --j) {
      group[j] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    if (i != 0) out.push_back(' ');
    out.append(group, 5);
  }
  return out;
}

}  // namespace zelk::session
