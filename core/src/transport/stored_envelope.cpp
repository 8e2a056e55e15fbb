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

std::expected<StoredEnvelope, std::string> read_stored_envelope(std::string_view text) {
  auto record = codec::decode<StoredEnvelope>(text);
  if (!record) return std::unexpected(record.error().text());
  return std::move(*record);
}

std::expected<std::vector<StoredEnvelope>, std::string> read_stored_envelope_list(
    std::string_view text) {
  auto records = codec::decode<std::vector<StoredEnvelope>>(text);
  if (!records) return std::unexpected(records.error().text());
  return std::move(*records);
}

}  // namespace zelk::transport
