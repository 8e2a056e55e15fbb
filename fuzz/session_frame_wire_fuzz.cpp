// Feeds arbitrary bytes to the plaintext frame decoder (and through it the acknowledgement
// reader), to the first-contact wire reader and to the Olm wire parser. Whatever reads must
// write back and read again to an equal value; nothing may crash. Any breach aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/conversation.h"
#include "session/first_contact.h"
#include "session/olm_wire.h"

using namespace zelk;
using namespace zelk::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto frame = decode_frame(bytes)) {
    if (const Ack* ack = std::get_if<Ack>(&*frame)) {
      Bytes again = encode_ack(*ack);
      auto back = decode_frame(again);
      if (!back || !std::holds_alternative<Ack>(*back) || std::get<Ack>(*back) != *ack)
        std::abort();
    } else if (std::get<PayloadFrame>(*frame).payload.size() + 1 != size) {
      std::abort();
    }
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wire = deserialize_first_contact_wire(text)) {
    auto back = deserialize_first_contact_wire(serialize_first_contact_wire(*wire));
    if (!back || *back != *wire) std::abort();
  }
  if (auto message = parse_olm_message(bytes)) {
    if (olm_message_bytes(*message) != Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}
