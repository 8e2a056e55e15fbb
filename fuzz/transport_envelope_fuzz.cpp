// Fuzz target of the relay's envelope record: the single-record and list readers, the
// conversion to an Envelope and the relay frame. Besides not crashing, it checks that every
// record that converts writes a frame that reads back as the same envelope, and that the
// base64 decoder accepts only texts that its encoder writes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace {

using namespace zelk;
using namespace zelk::transport;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(StoredEnvelope record) {
  const std::string ciphertext = record.ciphertext;
  auto envelope = envelope_from_wire(std::move(record));
  if (!envelope) return;
  check(base64_encode(envelope->ciphertext) == ciphertext);
  check(!envelope->msg);
  const std::string frame = write_relay_frame(*envelope);
  auto again = read_stored_envelope(frame);
  check(again.has_value());
  auto back = envelope_from_wire(std::move(*again));
  check(back.has_value() && *back == *envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto one = read_stored_envelope(text)) round_trip(std::move(*one));
  // The inbox reader sees the body after invalid UTF-8 was replaced.
  if (auto list = read_stored_envelope_list(utf8_lossy(std::string(text)))) {
    for (auto& record : *list) round_trip(std::move(record));
  }
  if (auto bytes = base64_decode(text)) check(base64_encode(*bytes) == text);
  return 0;
}
