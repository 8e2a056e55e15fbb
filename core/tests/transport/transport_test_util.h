// Shared bits of the transport tests: keys, ids, envelopes and their records.
#pragma once

#include <string>

#include "base/ids.h"
#include "transport/envelope.h"

namespace zelk::transport::testing {

// Byte i is seed + i, wrapping at 256: key_of(250) runs 250 to 255, then 0 to 25.
inline Key32 key_of(std::uint8_t seed) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

inline Id16 id_of(std::uint8_t seed) {
  Id16 id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return id;
}

// The seed sets route, sender and the last ciphertext byte. The first is n modulo 256, so n = 1
// and n = 257 with one seed give equal ciphertexts.
inline Envelope envelope(std::uint64_t n, const Key32& to, std::uint8_t seed = 1) {
  Envelope e;
  e.route = id_of(seed);
  e.from = key_of(static_cast<std::uint8_t>(seed + 100));
  e.to = to;
  e.n = n;
  e.epoch = 3;
  e.kind = EnvelopeKind::Olm;
  e.ciphertext = {static_cast<std::uint8_t>(n), 1, 2, 3, seed};
  return e;
}

}  // namespace zelk::transport::testing
