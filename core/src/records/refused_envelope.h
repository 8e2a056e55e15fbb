// The envelopes that poll refused: each one whose frame made a pairwise conversation report a
// violation. They are remembered across restarts because the relay serves the whole inbox again
// after every start, and a refused envelope fed to the state machine again would move the
// conversation on once more each time. A plain value owned by the App (app/refused_envelopes.h
// keeps it within its bound); the store keeps it as the sealed record "refused"/"envelopes".
// Used under the App lock only. The reader is strict and fails whole on any fault.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "codec/json_codec.h"

namespace zelk::records {

struct RefusedEnvelope {
  Id16 leg;                 // the conversation whose state machine was told
  std::uint32_t epoch = 0;  // the envelope's epoch
  std::uint64_t n = 0;      // the counter that travelled beside the ciphertext
  // blake2b_128 of the ciphertext: this very envelope, not another one with the same counter.
  Id16 digest;
  friend bool operator==(const RefusedEnvelope&, const RefusedEnvelope&) = default;
};

struct RefusedEnvelopes {
  std::vector<RefusedEnvelope> envelopes;  // oldest first
  friend bool operator==(const RefusedEnvelopes&, const RefusedEnvelopes&) = default;
};

[[nodiscard]] std::string serialize_refused_envelopes(const RefusedEnvelopes& refused);
// The record, or the JSON reader's error naming what is wrong and where.
[[nodiscard]] std::expected<RefusedEnvelopes, codec::JsonError> deserialize_refused_envelopes(
    std::string_view json);

constexpr auto json_record(codec::Tag<RefusedEnvelope>) {
  using namespace codec;
  return record<RefusedEnvelope>("RefusedEnvelope", required("leg", &RefusedEnvelope::leg),
                                 required("epoch", &RefusedEnvelope::epoch),
                                 required("n", &RefusedEnvelope::n),
                                 required("digest", &RefusedEnvelope::digest));
}

constexpr auto json_record(codec::Tag<RefusedEnvelopes>) {
  using namespace codec;
  return record<RefusedEnvelopes>("RefusedEnvelopes",
                                  defaulted("envelopes", &RefusedEnvelopes::envelopes));
}

}  // namespace zelk::records
