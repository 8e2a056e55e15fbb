/*
 * Refusals stay in the order they were added, so trimming takes from the front and a lookup is a
 * linear search that the bound keeps short.
 */
#include "app/refused_envelopes.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace zelk::app {
namespace {

// Drops the oldest refusals past the bound; true when any went.
bool keep_newest(std::vector<records::RefusedEnvelope>& envelopes) {
  if (envelopes.size() <= kMaxRefusedEnvelopes) return false;
  // With 258 envelopes and a bound of 256 the excess is 2, and the first two entries go.
  const auto excess = static_cast<std::ptrdiff_t>(envelopes.size() - kMaxRefusedEnvelopes);
  envelopes.erase(envelopes.begin(), envelopes.begin() + excess);
  return true;
}

}  // namespace

bool RefusedEnvelopeMemory::contains(const records::RefusedEnvelope& refusal) const {
  return std::find(list_.envelopes.begin(), list_.envelopes.end(), refusal) !=
         list_.envelopes.end();
}

void RefusedEnvelopeMemory::remember(records::RefusedEnvelope refusal) {
  list_.envelopes.push_back(std::move(refusal));
  // The result is not needed: the append alone makes the stored record stale.
  keep_newest(list_.envelopes);
  unsaved_ = true;
}

void RefusedEnvelopeMemory::clear() {
  list_.envelopes.clear();
  unsaved_ = false;
}

void RefusedEnvelopeMemory::adopt_stored(records::RefusedEnvelopes stored) {
  list_ = std::move(stored);
  // Assigned, not just raised: a stored list within the bound leaves nothing to write.
  unsaved_ = keep_newest(list_.envelopes);
}

records::RefusedEnvelope refusal_of(const Id16& leg, const transport::Envelope& envelope) {
  // The hash stands in for the ciphertext, so each refusal keeps a fixed 16 bytes of it.
  return records::RefusedEnvelope{leg, envelope.epoch, envelope.n,
                                  blake2b_128({ByteView(envelope.ciphertext)})};
}

}  // namespace zelk::app
