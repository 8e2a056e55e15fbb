// Message bodies and share links are read from peers and from pasted text. Besides not
// crashing, every decoded body must re-encode and decode to itself (an unknown type as an empty
// text), and every parsed link must format and parse back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/pairwise/message_body.h"
#include "app/pairwise/share_links.h"

namespace {

using zelk::app::MessageBody;

// Aborts rather than asserts, so that a broken property stops a build with NDEBUG as well and the
// fuzzer sees it as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The two decodes get different second arguments, 1 and 2, so the ts check also shows that
// encode_body wrote a ts which decode_body reads back instead of using that argument.
void check_body(zelk::ByteView data) {
  const zelk::app::DecodedBody first = zelk::app::decode_body(data, 1);
  const zelk::app::RenderedBody shown = zelk::app::render_body(first.body);
  check(!shown.kind.empty());
  const zelk::Bytes again = zelk::app::encode_body(first.ts, first.body);
  const zelk::app::DecodedBody second = zelk::app::decode_body(again, 2);
  check(second.ts == first.ts);
  if (std::holds_alternative<MessageBody::Unsupported>(first.body.value)) {
    check(second.body == MessageBody{MessageBody::Text{}});
  } else {
    check(second.body == first.body);
  }
  // Compared with the first re-encoding and not with data, which may be spelled in a way that
  // encode_body does not use.
  check(zelk::app::encode_body(second.ts, second.body) == again);
}

bool same_invite(const zelk::app::InviteLink& a, const zelk::app::InviteLink& b) {
  return a.relay_host == b.relay_host && a.conversation_id == b.conversation_id &&
         a.invite_id == b.invite_id && a.invite_secret.bytes == b.invite_secret.bytes;
}

void check_links(std::string_view text) {
  using namespace zelk::app;
  // Joining the fields with '|' must give back the text byte for byte, so the split may not drop
  // empty fields: "a||b" needs three.
  const std::vector<std::string_view> fields = split_link_fields(text);
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined.push_back('|');
    joined.append(fields[i]);
  }
  check(joined == text);

  if (auto invite = parse_invite_link(text)) {
    auto again = parse_invite_link(format_invite_link(*invite));
    check(again && same_invite(*again, *invite));
  }
  if (auto group = parse_group_link(text)) {
    // The formatter takes a parsed InviteLink while the group holds the invite as text, so a group
    // link whose inner text does not parse is left out of the round trip.
    if (auto embedded = parse_invite_link(group->invite_link)) {
      auto again =
          parse_group_link(format_group_link(group->name, group->thread_id, group->seat,
                                             group->seat_count, group->inviter, *embedded));
      // The inner invite text is not compared: it went through the parser and the formatter and
      // may come back spelled differently.
      check(again && again->name == group->name && again->thread_id == group->thread_id &&
            again->seat == group->seat && again->seat_count == group->seat_count &&
            again->inviter == group->inviter);
    }
  }
  if (auto code = parse_device_link(text)) {
    if (auto embedded = parse_invite_link(code->invite_link)) {
      auto again = parse_device_link(format_device_link(code->user_id, *embedded));
      check(again && again->user_id == code->user_id);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zelk::ByteView bytes(data, size);
  check_body(bytes);
  check_links(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
