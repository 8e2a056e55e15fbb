#include "transport/transport_error.h"

#include <array>

namespace zelk::transport {
namespace {

// Indexed by TransportErrorKind.
constexpr std::array<std::string_view, 2> kPrefixes = {
    "transport backend error: ",
    "envelope decode error: ",
};

}  // namespace

std::string display_transport_error(const TransportError& e) {
  std::string out(kPrefixes[static_cast<std::size_t>(e.kind)]);
  out += e.text;
  return out;
}

}  // namespace zelk::transport
