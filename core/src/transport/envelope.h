// Envelopes, the unit the relay carries between devices, in their three forms: the in-memory
// `Envelope`, the relay's JSON record `StoredEnvelope`, and the relay frame that an inbox POST
// sends. Built by the engine around session frames and raw payloads, converted here from what
// the relay hands back. Pure functions (apart from the random counter of
// envelope_for_payload), no state, no locks: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "transport/transport_error.h"

namespace zelk::transport {

enum class EnvelopeKind : std::uint8_t { Olm = 0, Rekey = 1, Ctrl = 2 };

// "olm", "rekey" or "ctrl".
[[nodiscard]] std::string_view envelope_kind_text(EnvelopeKind kind);

struct Envelope {
  // For olm an Olm message preceded by its type byte; for ctrl and rekey the JSON of a
  // first-contact or re-key message.
  Bytes ciphertext;
  Id16 route;
  Key32 from;
  Key32 to;  // names the inbox the envelope is posted to
  std::uint64_t n = 0;
  std::uint32_t epoch = 0;
  // Set by the sender on the first envelope of a new visible message; turns into the inbox
  // POST's "msg=1" query, never into the frame, so it is always false once received.
  bool msg = false;
  EnvelopeKind kind = EnvelopeKind::Olm;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The relay's record, its texts exactly as received; envelope_from_wire interprets them.
struct StoredEnvelope {
  std::string route;
  std::string from;
  std::string to;
  std::string kind;
  std::uint32_t epoch = 0;
  std::uint64_t n = 0;
  std::string ciphertext;  // standard padded base64

  friend bool operator==(const StoredEnvelope&, const StoredEnvelope&) = default;
};

// An envelope around a raw payload (first-contact and re-key messages): epoch 0, msg false,
// and a fresh random counter.
[[nodiscard]] Envelope envelope_for_payload(const Id16& route, const Key32& sender,
                                            const Key32& recipient, EnvelopeKind kind, Bytes bytes);

// Lenient with identifiers and kind (bad text gives zero bytes, an unknown kind gives Olm),
// strict with the ciphertext: only canonical base64 passes, else Decode with the text
// "ciphertext is not canonical base64".
[[nodiscard]] std::expected<Envelope, TransportError> envelope_from_wire(StoredEnvelope record);

// The relay frame: one line of compact JSON with "route", "from", "to", "kind", "epoch", "n",
// "ciphertext" and "ts", in that order. The client always writes a "ts" of 0; the relay
// writes the same record with its own receive time.
[[nodiscard]] std::string write_relay_frame(const Envelope& envelope, std::uint64_t ts = 0);

}  // namespace zelk::transport
