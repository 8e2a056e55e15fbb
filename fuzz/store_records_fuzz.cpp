// The readers of every record kind the store keeps (threads, the account's own record, spaces,
// the pickled Olm account, conversation snapshots), each through the codec the store uses for
// it. The first byte picks the kind. A record that reads must write back to text that reads
// to an equal record and writes to the same text again; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/record_codecs.h"

namespace {

using zelk::store::RecordJson;

template <class T>
void round_trip(std::string_view text) {
  auto first = RecordJson<T>::read(text);
  if (!first) return;
  const std::string once(RecordJson<T>::write(*first));
  auto second = RecordJson<T>::read(once);
  if (!second || !(*second == *first)) std::abort();
  if (std::string(RecordJson<T>::write(*second)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip<zelk::records::Thread>(text);
      break;
    case 1:
      round_trip<zelk::records::AccountMeta>(text);
      break;
    case 2:
      round_trip<zelk::records::Space>(text);
      break;
    case 3:
      round_trip<zelk::olm::AccountState>(text);
      break;
    default:
      round_trip<zelk::session::ConversationSnapshot>(text);
      break;
  }
  return 0;
}
