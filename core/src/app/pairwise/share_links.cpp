/*
 * Builds and takes apart the three link texts, each a prefix followed by fields joined with "|".
 * The formatters reserve the full length, write their own fields and leave the last four to
 * append_invite_fields. The parsers check the prefix, cut the rest with split_link_fields and
 * decode field by field, giving up at the first one that does not read. For group and device links
 * the trailing four fields are joined again into an invite link text, the form parse_invite_link
 * takes. The cut fields are views, so the parsed text must stay alive until the record has its own
 * copies.
 */
#include "app/pairwise/share_links.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "base/wipe.h"

namespace zelk::app {
namespace {

constexpr std::string_view kInvitePrefix = "zelk://invite/";
constexpr std::string_view kGroupPrefix = "zelk://group/";
constexpr std::string_view kDevicePrefix = "zelk://link/";
// Five fields of the group link's own plus the four of the embedded invite; a device link has one
// of its own plus the same four.
constexpr std::size_t kGroupFields = 9;
constexpr std::size_t kDeviceFields = 5;

std::unexpected<LinkError> malformed() {
  return std::unexpected(LinkError::Malformed);
}

// One optional "+", then one or more ASCII digits; leading zeros are fine, a value above
// 2^32 - 1 is not.
std::optional<std::uint32_t> parse_seat(std::string_view field) {
  // Only one sign is dropped: "+7" reads as 7, "++7" fails at the second "+", and "+" alone is
  // refused as empty.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value entering the next step is at most 2^32 - 1 and ten
    // times it plus nine cannot overflow 64 bits. "4294967295" passes; "4294967296" is refused at
    // its last digit.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "zelk://invite/" followed by `fields` joined by "|".
std::string embedded_invite_link(std::span<const std::string_view> fields) {
  std::size_t size = kInvitePrefix.size();
  // Counts one "|" per field, one more than the join writes, so the appends below stay within the
  // reserved buffer and the secret is not left in an abandoned one.
  for (std::string_view f : fields) size += f.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(kInvitePrefix);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back('|');
    out.append(fields[i]);
  }
  return out;
}

// Appends host|conversation id|invite id|secret. The caller reserves room in `out` first, so no
// copy of the secret's hex is left behind in a buffer given up by a reallocation.
void append_invite_fields(std::string& out, const InviteLink& invite) {
  out.append(invite.relay_host);
  out.push_back('|');
  out.append(hex_encode_16(invite.conversation_id));
  out.push_back('|');
  out.append(hex_encode_16(invite.invite_id));
  out.push_back('|');
  // Held in a named string rather than passed as a temporary, so that it can be wiped once
  // appended.
  std::string secret_hex = hex_encode(invite.invite_secret.bytes);
  out.append(secret_hex);
  wipe(secret_hex);
}

// The two ids and the secret in hex with the three bars between the four fields, 131 bytes;
// callers add the host's length themselves.
constexpr std::size_t kInviteFieldsSize = 32 + 1 + 32 + 1 + 64 + 1;

}  // namespace

std::string_view display_link_error(LinkError e) {
  switch (e) {
    case LinkError::Malformed:
      return "malformed invite link";
  }
  return "malformed invite link";
}

LinkSecret::LinkSecret(std::span<const std::uint8_t, 32> b) {
  std::copy(b.begin(), b.end(), bytes.begin());
}
LinkSecret::~LinkSecret() {
  wipe(bytes.data(), bytes.size());
}
// The header declares copy operations and no moves, so returning a record copies it; the source
// keeps its link text until this wipes it.
GroupLink::~GroupLink() {
  wipe(invite_link);
}
DeviceLinkCode::~DeviceLinkCode() {
  wipe(invite_link);
}

std::string format_invite_link(const InviteLink& invite) {
  std::string out;
  out.reserve(kInvitePrefix.size() + invite.relay_host.size() + kInviteFieldsSize);
  out.append(kInvitePrefix);
  append_invite_fields(out, invite);
  return out;
}

std::string format_group_link(std::string_view group_name, const Id16& thread_id,
                              std::uint32_t seat, std::uint32_t seat_count, const Key32& inviter,
                              const InviteLink& invite) {
  // Hex keeps a "|" inside the name from being read as a separator: "a|b" travels as 617c62.
  const std::string name_hex =
      hex_encode({reinterpret_cast<const std::uint8_t*>(group_name.data()), group_name.size()});
  const std::string seat_text = std::to_string(seat);
  const std::string count_text = std::to_string(seat_count);
  std::string out;
  // The 32 and 64 are the hex of the thread id and the inviter, the 5 the bars after the group's
  // own fields.
  out.reserve(kGroupPrefix.size() + 32 + seat_text.size() + count_text.size() + 64 +
              name_hex.size() + 5 + invite.relay_host.size() + kInviteFieldsSize);
  out.append(kGroupPrefix);
  out.append(hex_encode_16(thread_id));
  out.push_back('|');
  out.append(seat_text);
  out.push_back('|');
  out.append(count_text);
  out.push_back('|');
  out.append(hex_encode_32(inviter));
  out.push_back('|');
  out.append(name_hex);
  out.push_back('|');
  append_invite_fields(out, invite);
  return out;
}

std::string format_device_link(std::span<const std::uint8_t, 32> user_id,
                               const InviteLink& invite) {
  std::string out;
  out.reserve(kDevicePrefix.size() + 64 + 1 + invite.relay_host.size() + kInviteFieldsSize);
  out.append(kDevicePrefix);
  out.append(hex_encode(user_id));
  out.push_back('|');
  append_invite_fields(out, invite);
  return out;
}

std::expected<InviteLink, LinkError> parse_invite_link(std::string_view text) {
  if (!text.starts_with(kInvitePrefix)) return malformed();
  const std::vector<std::string_view> fields = split_link_fields(text.substr(kInvitePrefix.size()));
  // Makes the indexing up to fields[3] valid. The host is taken as it stands, even when empty.
  if (fields.size() < 4) return malformed();
  InviteLink link;
  link.relay_host = std::string(fields[0]);
  const auto conversation_id = hex_decode_16(fields[1]);
  if (!conversation_id) return malformed();
  const auto invite_id = hex_decode_16(fields[2]);
  if (!invite_id) return malformed();
  auto secret = hex_decode_32(fields[3]);
  if (!secret) return malformed();
  link.conversation_id = *conversation_id;
  link.invite_id = *invite_id;
  link.invite_secret = LinkSecret(secret->span());
  // Must follow the copy into the link; it clears the decoded buffer, which would otherwise keep a
  // second copy of the secret.
  wipe(secret->data(), secret->size());
  return link;
}

std::expected<GroupLink, LinkError> parse_group_link(std::string_view text) {
  if (!text.starts_with(kGroupPrefix)) return malformed();
  const std::vector<std::string_view> fields = split_link_fields(text.substr(kGroupPrefix.size()));
  // The exact count also guarantees that the tail from field 5 is the four invite fields.
  if (fields.size() != kGroupFields) return malformed();
  const auto thread_id = hex_decode_16(fields[0]);
  if (!thread_id) return malformed();
  const auto seat = parse_seat(fields[1]);
  if (!seat) return malformed();
  const auto seat_count = parse_seat(fields[2]);
  if (!seat_count) return malformed();
  const auto inviter = hex_decode_32(fields[3]);
  if (!inviter) return malformed();
  const auto name = hex_decode(fields[4]);
  if (!name) return malformed();
  std::string name_text(name->begin(), name->end());
  // Well-formed hex can still spell bytes that are not text: "ff" decodes to the single byte 0xff
  // and is refused here.
  if (!is_valid_utf8(name_text)) return malformed();
  GroupLink link;
  link.thread_id = *thread_id;
  link.seat = *seat;
  link.seat_count = *seat_count;
  link.inviter = *inviter;
  link.name = std::move(name_text);
  link.invite_link = embedded_invite_link(std::span(fields).subspan(5));
  return link;
}

std::expected<DeviceLinkCode, LinkError> parse_device_link(std::string_view text) {
  if (!text.starts_with(kDevicePrefix)) return malformed();
  const std::vector<std::string_view> fields = split_link_fields(text.substr(kDevicePrefix.size()));
  if (fields.size() != kDeviceFields) return malformed();
  const auto user_id = hex_decode_32(fields[0]);
  if (!user_id) return malformed();
  DeviceLinkCode code;
  code.user_id = user_id->bytes;
  code.invite_link = embedded_invite_link(std::span(fields).subspan(1));
  return code;
}

std::vector<std::string_view> split_link_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t bar = text.find('|');
    // Without a further bar, the npos length takes all that is left, so the last piece is stored
    // before the return. "a||b" gives "a", an empty field and "b"; "a|" ends with an empty field.
    fields.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    text.remove_prefix(bar + 1);
  }
}

}  // namespace zelk::app
