// Feeds arbitrary text to the thread and space readers and to the codec's parser. Whatever
// reads must write back, read again to an equal record and rewrite to the same bytes; whatever
// is refused must give an error placed inside the text. Any breach aborts.
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<zelk::records::Thread>(text, zelk::records::serialize_thread,
                                    zelk::records::deserialize_thread);
  round_trip<zelk::records::Space>(text, zelk::records::serialize_space,
                                   zelk::records::deserialize_space);
  // Any well-formed value can be skipped whole, however it nests within the limit.
  auto reader = zelk::codec::Reader::parse(text);
  if (reader) {
    reader->skip_value();
    if (!reader->finish()) std::abort();
  } else {
    check_error(reader.error(), text);
  }
  // The reader's syntax check takes exactly what nlohmann-json's strict parser takes, but for
  // the nesting bound and the byte order mark, which only ours refuses.
  using zelk::codec::JsonErrorKind;
  if (reader ||
      (reader.error().kind != JsonErrorKind::DepthLimit && !text.starts_with("\xef\xbb\xbf"))) {
    if (reader.has_value() != nlohmann::json::accept(text)) std::abort();
  }
  return 0;
}

std::vector<std::string> fuzz_seeds() {
  using namespace zelk::records;
  Thread t;
  for (std::size_t i = 0; i < 16; ++i) t.id.bytes[i] = static_cast<std::uint8_t>(i * 16);
  t.name = "Группа \"g\"\t";
  t.is_group = true;
  t.max_seats = 4;
  Member m;
  m.identity.bytes.fill(255);
  m.nickname = "Zoë";
  m.leg.bytes.fill(7);
  m.epoch = 2;
  t.members = {m};
  MessageDto msg;
  msg.n = 18446744073709551615u;
  msg.direction = "in";
  msg.text = "hello\n";
  msg.ts = 1;
  msg.delivered = true;
  msg.sender = "Zoë";
  msg.invite_link = "zelk://group/x";
  t.messages = {msg};
  t.space_id = t.id;
  t.space_name = "S";
  Thread bare;
  bare.name = "one";

  Space s;
  s.id.bytes.fill(1);
  s.name = "space";
  s.owner.bytes.fill(2);
  s.admins = {s.owner};
  s.channels = {{s.id, "general"}};
  s.my_role = Role::Admin;
  s.root_thread_id = s.id;
  Space bare_space;
  bare_space.my_role = Role::Owner;

  std::string zeros16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  return {
      serialize_thread(t),
      serialize_thread(bare),
      "[" + zeros16 + ",\"n\",true,false,3,[],[],1,\"p\",5,\"h\",null,null,true]",
      "{\"id\":" + zeros16 + ",\"name\":\"n\",\"future\":{\"a\":[1,2.5,null]}}",
      serialize_space(s),
      serialize_space(bare_space),
      "[" + zeros16 +
          ",\"s\","
          "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],[],[],{\"Member\":"
          "null}]",
  };
}
