/*
 * Packs a session frame's message and counter into an envelope and takes them out again; route,
 * keys and epoch stay behind on opening, so a caller reads those from the envelope.
 */
#include "transport/frame_envelope.h"

#include "session/olm_wire.h"

namespace zelk::transport {

Envelope envelope_for_frame(const Id16& route, const Key32& sender, const Key32& recipient,
                            std::uint32_t epoch, const session::EncryptedFrame& frame) {
  Envelope e;
  e.ciphertext = session::olm_message_bytes(frame.message);
  e.route = route;
  e.from = sender;
  e.to = recipient;
  e.n = frame.n;
  e.epoch = epoch;
  e.msg = false;
  e.kind = EnvelopeKind::Olm;
  return e;
}

std::expected<session::EncryptedFrame, session::SessionError> open_envelope(
    const Envelope& envelope) {
  auto message = session::parse_olm_message(envelope.ciphertext);
  if (!message) return std::unexpected(message.error());
  // The counter comes from the envelope's field, not from the parsed bytes: a frame wrapped with n
  // = 7 opens with 7.
  return session::EncryptedFrame{std::move(*message), envelope.n};
}

}  // namespace zelk::transport
