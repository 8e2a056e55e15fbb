// TransportError, the one error type of every relay operation, with its display texts, both
// made from the one list below; "{}" stands for the carried text.
//
// Backend covers the HTTP client (error statuses included), reading a response body, the TLS
// set-up and the push connection; Decode covers a JSON or base64 failure while reading
// envelopes. The carried text never holds the access token. Plain values, safe from any thread.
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

  static TransportError backend(std::string t) {
    return {TransportErrorKind::Backend, std::move(t)};
  }
  static TransportError decode(std::string t) { return {TransportErrorKind::Decode, std::move(t)}; }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// "transport backend error: " or "envelope decode error: " followed by the carried text.
[[nodiscard]] std::string display_transport_error(const TransportError& e);

}  // namespace zelk::transport
