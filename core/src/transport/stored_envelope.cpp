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

std::expected<StoredEnvelopeList, codec::JsonError> read_stored_envelope_list_skipping(
    std::string_view text) {
  auto reader = codec::Reader::parse(text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  StoredEnvelopeList out;
  if (auto st = reader->begin_array("a sequence"); !st)
    return std::unexpected(std::move(st.error()));
  while (reader->next_element()) {
    const codec::Reader::Checkpoint start = reader->checkpoint();
    StoredEnvelope record;
    if (codec::Json<StoredEnvelope>::read(*reader, record)) {
      out.records.push_back(std::move(record));
    } else {
      // A failed read stops anywhere inside the element: go back and step over all of it.
      reader->restore(start);
      reader->skip_value();
      ++out.skipped;
    }
  }
  if (auto st = reader->finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace zelk::transport
