// The re-key messages as they arrive in rekey envelopes: the strict reader must never crash,
// its errors must carry a text, and a message that reads must write back to text that reads to
// the same message and writes to the same text again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/trust/rekey.h"

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = zelk::app::parse_rekey_msg(std::span(data, size));
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  const std::string once = zelk::app::write_rekey_msg(*msg);
  auto again = zelk::app::parse_rekey_msg(bytes_of(once));
  if (!again || !(*again == *msg) || zelk::app::write_rekey_msg(*again) != once) std::abort();
  (void)zelk::app::rekey_msg_id(*again);
  (void)zelk::app::rekey_msg_from(*again);
  return 0;
}
