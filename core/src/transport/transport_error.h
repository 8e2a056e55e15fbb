// TransportError, the one error type of every relay operation, with its display texts.
//
// Backend covers the HTTP client (error statuses included), reading a response body and the
// TLS set-up; Decode covers a JSON or base64 failure while reading envelopes. The carried text
// never holds the access token. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::transport {

enum class TransportErrorKind : std::uint8_t { Backend, Decode };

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
