#include "transport/stored_envelope.h"

#include "codec/json_codec.h"

namespace zelk::transport {

// Found by the codec through Tag<StoredEnvelope>. All seven keys are required; the array form
// holds them in this order.
constexpr auto json_record(codec::Tag<StoredEnvelope>) {
  return codec::record<StoredEnvelope>(
      "StoredEnvelope", codec::required("route", &StoredEnvelope::route),
      codec::required("from", &StoredEnvelope::from), codec::required("to", &StoredEnvelope::to),
      codec::required("kind", &StoredEnvelope::kind),
      codec::required("epoch", &StoredEnvelope::epoch), codec::required("n", &StoredEnvelope::n),
      codec::required("ciphertext", &StoredEnvelope::ciphertext));
}

std::expected<StoredEnvelope, codec::JsonError> read_stored_envelope(std::string_view text) {
  return codec::decode<StoredEnvelope>(text);
}

std::expected<std::vector<StoredEnvelope>, codec::JsonError> read_stored_envelope_list(
    std::string_view text) {
  return codec::decode<std::vector<StoredEnvelope>>(text);
}

}  // namespace zelk::transport
