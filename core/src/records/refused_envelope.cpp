/*
 * Converts the whole list of refused envelopes to and from one JSON text, so each save rewrites
 * every entry.
 */
#include "records/refused_envelope.h"

namespace zelk::records {

std::string serialize_refused_envelopes(const RefusedEnvelopes& refused) {
  return codec::encode(refused);
}

std::expected<RefusedEnvelopes, codec::JsonError> deserialize_refused_envelopes(
    std::string_view json) {
  return codec::decode<RefusedEnvelopes>(json);
}

}  // namespace zelk::records
