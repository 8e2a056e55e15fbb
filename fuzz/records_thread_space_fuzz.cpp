// Feeds arbitrary text to the thread and space readers and to the codec's parser. Whatever
// reads must write back, read again to an equal record and rewrite to the same bytes; whatever
// is refused must give an error placed inside the text. A thread read in one pass, checked as it
// is read, must come out as when the whole text is checked first: the same record or the same
// error, word for word and at the same place. Any breach aborts.
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_codec.h"
#include "records/space.h"
#include "records/thread.h"

namespace {

using zelk::codec::JsonError;

void check_error(const JsonError& e, std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (e.line < 1 || e.line > lines || e.column > text.size() || e.text().empty()) std::abort();
}

template <class T, class Write, class Read>
void round_trip(std::string_view text, Write write, Read read) {
  auto first = read(text);
  if (!first) {
    check_error(first.error(), text);
    return;
  }
  const std::string once = write(*first);
  auto second = read(once);
  if (!second || !(*second == *first) || write(*second) != once) std::abort();
}

// The thread read after the whole text is checked, as decode did in two passes.
std::expected<zelk::records::Thread, JsonError> thread_checked_first(std::string_view text) {
  auto reader = zelk::codec::Reader::parse(text);
  if (!reader) return std::unexpected(reader.error());
  zelk::records::Thread thread;
  if (auto st = zelk::codec::Json<zelk::records::Thread>::read(*reader, thread); !st)
    return std::unexpected(st.error());
  if (auto st = reader->finish(); !st) return std::unexpected(st.error());
  return thread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<zelk::records::Thread>(text, zelk::records::serialize_thread,
                                    zelk::records::deserialize_thread);
  round_trip<zelk::records::Space>(text, zelk::records::serialize_space,
                                   zelk::records::deserialize_space);
  const auto one_pass = zelk::records::deserialize_thread(text);
  const auto checked_first = thread_checked_first(text);
  if (one_pass.has_value() != checked_first.has_value()) std::abort();
  if (one_pass ? !(*one_pass == *checked_first) : !(one_pass.error() == checked_first.error()))
    std::abort();
  // Any well-formed value can be skipped whole, however it nests within the limit.
  auto reader = zelk::codec::Reader::parse(text);
  if (reader) {
    reader->skip_value();
    if (!reader->finish()) std::abort();
  } else {
    check_error(reader.error(), text);
  }
  // The reader's syntax check takes exactly what nlohmann-json's strict parser takes, but for
  // the nesting bound and the byte order mark, which only ours refuses, and a NUL byte, where
  // nlohmann's lexer sees the end of the input and takes "5\0junk" as 5. JSON has no place
  // for a raw NUL, so ours refuses every text with one.
  using zelk::codec::JsonErrorKind;
  if (text.find('\0') != std::string_view::npos) {
    if (reader) std::abort();
    return 0;
  }
  if (reader ||
      (reader.error().kind != JsonErrorKind::DepthLimit && !text.starts_with("\xef\xbb\xbf"))) {
    if (reader.has_value() != nlohmann::json::accept(text)) std::abort();
  }
  return 0;
}
