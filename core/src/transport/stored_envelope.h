// The strict reader of the relay's envelope record, as one record (a WebSocket message) or as
// a JSON array of them (the HTTP inbox). Accepts the object form (keys in any order, unknown
// keys such as "ts" skipped, a repeated or missing key refused) and the array form (exactly
// seven values in field order). Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_codec.h"
#include "transport/envelope.h"

namespace zelk::transport {

// The whole text must be one record, white space around it allowed. The error is the JSON
// reader's ("missing field `n`", "duplicate field `n`", ... in its text()).
[[nodiscard]] std::expected<StoredEnvelope, codec::JsonError> read_stored_envelope(
    std::string_view text);

// The whole text must be one JSON array of records; the first bad element fails the read.
[[nodiscard]] std::expected<std::vector<StoredEnvelope>, codec::JsonError>
read_stored_envelope_list(std::string_view text);

// The whole text must be one JSON array; an element that is not a readable record is skipped
// and counted, so one record a foreign relay stored loses nothing else of the inbox.
struct StoredEnvelopeList {
  std::vector<StoredEnvelope> records;
  std::size_t skipped = 0;
};
[[nodiscard]] std::expected<StoredEnvelopeList, codec::JsonError>
read_stored_envelope_list_skipping(std::string_view text);

}  // namespace zelk::transport
