// TransportError, the one error type of every relay operation, with its display texts, both
// made from the one list below; "{}" stands for the carried text.
//
// Backend covers the HTTP client (error statuses included), reading a response body, the TLS
// set-up and the push connection; Decode covers a JSON or base64 failure while reading
// envelopes. The carried text never holds the access token. An answer of the relay with a status
// of 400 and above also carries that status and, for a 507, the relay's reason ("inbox full"),
// so that callers can tell a refusal of one inbox from a fault of the relay or of this client
// without reading the text. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_text.h"

#define ZELK_TRANSPORT_ERRORS(X)            \
  X(Backend, "transport backend error: {}") \
  X(Decode, "envelope decode error: {}")

namespace zelk::transport {

enum class TransportErrorKind : std::uint8_t { ZELK_TRANSPORT_ERRORS(ZELK_ERROR_KIND) };

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Backend;
  std::string text;
  // The final HTTP status when the relay answered 400 or above; 0 when no answer came (the
  // relay unreachable, a time-out, a refused redirect, a body that did not read).
  long status = 0;
  // The relay's reason for a 507 (which of its bounds refused); empty otherwise.
  std::string reason;

  static TransportError backend(std::string t) {
    return {TransportErrorKind::Backend, std::move(t), 0, {}};
  }
  // The relay answered `status` (400 and above).
  static TransportError refused(long status, std::string reason, std::string t) {
    return {TransportErrorKind::Backend, std::move(t), status, std::move(reason)};
  }
  static TransportError decode(std::string t) {
    return {TransportErrorKind::Decode, std::move(t), 0, {}};
  }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// "transport backend error: " or "envelope decode error: " followed by the carried text.
[[nodiscard]] std::string display_transport_error(const TransportError& e);

}  // namespace zelk::transport
