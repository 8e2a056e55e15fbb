// Envelopes around the session layer's encrypted frames, and the Olm frame taken back out of a
// received envelope. Kept apart from envelope.h so that code that only moves envelopes (the
// relay server among it) needs nothing of the Olm layer. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>

#include "base/ids.h"
#include "session/conversation.h"
#include "session/session_error.h"
#include "transport/envelope.h"

namespace zelk::transport {

// Kind olm, msg false (the caller sets it on the first envelope of a new visible message);
// the ciphertext is the Olm message with its type byte, the counter the frame's own.
[[nodiscard]] Envelope envelope_for_frame(const Id16& route, const Key32& sender,
                                          const Key32& recipient, std::uint32_t epoch,
                                          const session::EncryptedFrame& frame);

// The Olm message of the ciphertext, paired with the envelope's counter; MalformedWire when the
// bytes are not an Olm message. Looks at nothing else of the envelope.
[[nodiscard]] std::expected<session::EncryptedFrame, session::SessionError> open_envelope(
    const Envelope& envelope);

}  // namespace zelk::transport
