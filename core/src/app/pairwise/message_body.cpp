/*
 * Converts message bodies between the MessageBody variant and the JSON bytes that travel as a
 * frame's plaintext, and renders a body as display text with a kind. Decoding runs the bytes
 * through a size-limited parser, then picks a reader by the "type" string, and the reader pulls
 * its values through Fields, which turns bad input into defaults. Input that is not a JSON object
 * is shown as plain text instead of being refused. Encoding visits the variant with the put_fields
 * overloads, which must use the same type strings and field names as the readers. The code keeps
 * no state between calls.
 */
#include "app/pairwise/message_body.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"

namespace zelk::app {
namespace {

using nlohmann::json;

// Builds the DOM of one JSON value and stops the parse (which the caller then treats as "not
// JSON") at anything a hostile peer could use to exhaust the receiver: nesting deeper than
// kMaxBodyDepth or more than kMaxBodyValues values. nlohmann's own parse cannot be stopped
// part-way, and its callbacks only discard values.
// Of two equal keys in one object the later wins.
class BoundedDomBuilder {
 public:
  // The builder writes straight into the caller's root, and its stack points into that value, so
  // root must stay alive and in place until the parse ends.
  explicit BoundedDomBuilder(json& root) : root_(root) {}

  // In this and the handlers below, returning false makes nlohmann end the parse at once, so a
  // refused value costs no further input.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }  // only binary formats produce these
  bool start_object(std::size_t) { return open(json::object()); }
  // The key is held until its value arrives. A nested object may overwrite it freely, because the
  // outer slot was already looked up when that object was opened. Keys do not count as values.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false without throwing makes malformed JSON an ordinary failed parse for
  // parse_bounded.
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Places a value under the open container (after its key, for an object) and returns where
  // it now lives. Pointers into the open chain stay valid: a container gets no new element
  // while one of its children is open.
  json* place(json&& value) {
    // The stack is empty just for the outermost value, which becomes the root itself; a bare
    // scalar such as 5 also lands here.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // operator[] finds the existing slot for a repeated key, and the assignment then replaces its
    // old value: {"a":[1],"a":2} ends as {"a":2}.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  // Containers and scalars count alike, and so do values that a repeated key later replaces.
  // {"a":[1,2]} counts four: the object, the array and two numbers.
  bool count() { return ++values_ <= kMaxBodyValues; }
  bool put(json&& value) {
    if (!count()) return false;
    place(std::move(value));
    return true;
  }
  bool open(json&& container) {
    // The depth is tested before the push, so exactly kMaxBodyDepth containers may be open at once
    // and the next one is refused. The count comes first, which means scalars and containers share
    // one budget.
    if (!count() || stack_.size() >= kMaxBodyDepth) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  // The parser reports an end just for a container whose start was accepted, so the stack is not
  // empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json::string_t key_;
  std::size_t values_ = 0;
};

std::string as_text(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The whole payload as one JSON value with nothing but whitespace after it, or none.
std::optional<json> parse_bounded(ByteView plaintext) {
  // nlohmann's lexer skips a leading byte order mark, which JSON itself does not allow.
  static constexpr std::array<std::uint8_t, 3> kBom = {0xef, 0xbb, 0xbf};
  // The size test comes first so that a payload shorter than three bytes is not read past its end.
  // A payload with the mark is later shown as plain text, even if valid JSON follows it.
  if (plaintext.size() >= kBom.size() && std::equal(kBom.begin(), kBom.end(), plaintext.begin())) {
    return std::nullopt;
  }
  json root;
  BoundedDomBuilder builder(root);
  const auto* first = reinterpret_cast<const char*>(plaintext.data());
  // sax_parse is strict by default, so trailing content such as a second value fails the whole
  // parse. The lexer also rejects invalid UTF-8 inside strings. The partly built root is dropped
  // on failure.
  if (!json::sax_parse(first, first + plaintext.size(), &builder)) return std::nullopt;
  return root;
}

// Accepts integers from 0 up to the 64-bit maximum. nlohmann stores 12.0, 1e3 and integers too
// large for 64 bits as floats, so those yield nothing, as do -3 and values that are not numbers.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // "-0" is the only non-negative value that parses as a signed integer.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// The fields of one received body object. A missing field and one of the wrong JSON type
// read alike: as the field's default.
class Fields {
 public:
  // Holds a reference and hands out pointers into the object, so the parsed JSON must outlive this
  // view and those pointers. Readers copy what they keep.
  explicit Fields(const json& object) : object_(object) {}

  const json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  const std::string* string_or_null(const char* key) const {
    const json* v = find(key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
  }
  std::string text(const char* key, std::string_view fallback = {}) const {
    const std::string* s = string_or_null(key);
    return s != nullptr ? *s : std::string(fallback);
  }
  // Text that hex_decode_16 refuses gives the same Id16{} as a missing field, so whoever receives
  // the body cannot tell the two apart. key32 follows the same rule.
  Id16 id16(const char* key) const {
    const std::string* s = string_or_null(key);
    return s != nullptr ? hex_decode_16(*s).value_or(Id16{}) : Id16{};
  }
  Key32 key32(const char* key) const {
    const std::string* s = string_or_null(key);
    return s != nullptr ? hex_decode_32(*s).value_or(Key32{}) : Key32{};
  }
  bool flag(const char* key) const {
    const json* v = find(key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  }
  std::optional<std::uint64_t> integer(const char* key) const {
    const json* v = find(key);
    return v != nullptr ? non_negative_integer(*v) : std::nullopt;
  }
  // The value's type is not checked here because the list parsers return an empty list for
  // anything but an array. This applies to channels and keys too.
  std::vector<MemberEntry> members(const char* key) const {
    const json* v = find(key);
    return v != nullptr ? parse_member_entries(*v) : std::vector<MemberEntry>{};
  }
  std::vector<ChannelEntry> channels(const char* key) const {
    const json* v = find(key);
    return v != nullptr ? parse_channel_entries(*v) : std::vector<ChannelEntry>{};
  }
  std::vector<Key32> keys(const char* key) const {
    const json* v = find(key);
    return v != nullptr ? parse_key_list(*v) : std::vector<Key32>{};
  }

 private:
  const json& object_;
};

// The entries {"id": hex, "name": text} of a JSON array, in order; an element that is no object,
// lacks either field or whose id `decode` refuses is skipped.
template <class Entry, class Decode>
std::vector<Entry> parse_entries(const json& elements, Decode decode) {
  // One bad element does not spoil the rest: of three entries whose second has no name, the first
  // and third are kept. Repeated ids are kept as well, so callers must not assume that ids are
  // unique.
  std::vector<Entry> out;
  if (!elements.is_array()) return out;
  for (const json& e : elements) {
    if (!e.is_object()) continue;
    const Fields f(e);
    const std::string* id = f.string_or_null("id");
    const std::string* name = f.string_or_null("name");
    if (id == nullptr || name == nullptr) continue;
    if (auto decoded = decode(*id)) out.push_back({*decoded, *name});
  }
  return out;
}

using Reader = MessageBody (*)(const Fields&, std::uint64_t ts);

// The readers that fill a variant in braces pass values by position, so their order must follow
// the order of the variant's members. A body of type "text" without a text field becomes an empty
// text.
MessageBody read_text(const Fields& f, std::uint64_t) {
  return {MessageBody::Text{f.text("text")}};
}
MessageBody read_leave(const Fields&, std::uint64_t) {
  return {MessageBody::Leave{}};
}
MessageBody read_roster(const Fields& f, std::uint64_t) {
  return {MessageBody::Roster{f.members("members")}};
}
MessageBody read_mesh_offer(const Fields& f, std::uint64_t) {
  return {MessageBody::MeshOffer{f.key32("to"), f.text("link")}};
}
MessageBody read_mesh_link(const Fields& f, std::uint64_t) {
  return {MessageBody::MeshLink{f.key32("from"), f.text("from_name"), f.text("link")}};
}
MessageBody read_group_invite(const Fields& f, std::uint64_t) {
  return {MessageBody::GroupInvite{f.text("link"), f.text("name", "group")}};
}
// Copies a message from another thread along with that thread's description. A missing max_seats
// reads as 2, while a count of 4294967299, which is 2^32 + 3, becomes 3. A missing msg_ts falls
// back to the body's own ts, which may itself be the receiver's clock. A null or absent sender
// leaves the field at its default.
MessageBody read_self_sync(const Fields& f, std::uint64_t ts) {
  MessageBody::SelfSync b;
  b.origin_thread = f.id16("origin_thread");
  b.is_group = f.flag("is_group");
  b.thread_name = f.text("thread_name");
  // Only the low 32 bits of a larger count are kept.
  b.max_seats = static_cast<std::uint32_t>(f.integer("max_seats").value_or(2) & 0xffffffffu);
  b.members = f.members("members");
  b.direction = f.text("direction", "in");
  b.text = f.text("text");
  b.kind = f.text("kind", "text");
  b.msg_ts = f.integer("msg_ts").value_or(ts);
  if (const std::string* sender = f.string_or_null("sender")) b.sender = *sender;
  return {std::move(b)};
}
MessageBody read_device_announce(const Fields& f, std::uint64_t) {
  return {MessageBody::DeviceAnnounce{f.keys("devices")}};
}
MessageBody read_device_invite(const Fields& f, std::uint64_t) {
  return {
      MessageBody::DeviceInvite{f.id16("origin_thread"), f.key32("target_device"), f.text("link")}};
}
MessageBody read_device_link(const Fields& f, std::uint64_t) {
  return {MessageBody::DeviceLink{f.id16("origin_thread"), f.key32("from"), f.text("from_name"),
                                  f.text("link")}};
}
MessageBody read_space_channel_invite(const Fields& f, std::uint64_t) {
  return {MessageBody::SpaceChannelInvite{f.id16("space_id"), f.text("space_name", "space"),
                                          f.text("channel_name", "channel"), f.key32("owner"),
                                          f.keys("admins"), f.text("link")}};
}
MessageBody read_space_role_update(const Fields& f, std::uint64_t) {
  return {MessageBody::SpaceRoleUpdate{f.id16("space_id"), f.text("space_name", "space"),
                                       f.flag("is_admin"), f.key32("owner"), f.keys("admins"),
                                       f.channels("channels")}};
}
MessageBody read_kick(const Fields& f, std::uint64_t) {
  return {MessageBody::Kick{f.key32("identity")}};
}
MessageBody read_channel_deleted(const Fields&, std::uint64_t) {
  return {MessageBody::ChannelDeleted{}};
}

// Pairs a wire type with its reader. The string must equal the one that the matching put_fields
// writes; otherwise this program's own bodies would decode as Unsupported.
struct KnownType {
  std::string_view type;
  Reader read;
};
// Matched exactly and case-sensitively.
constexpr KnownType kKnownTypes[] = {
    {"text", read_text},
    {"leave", read_leave},
    {"roster", read_roster},
    {"mesh_offer", read_mesh_offer},
    {"mesh_link", read_mesh_link},
    {"group_invite", read_group_invite},
    {"self_sync", read_self_sync},
    {"device_announce", read_device_announce},
    {"device_invite", read_device_invite},
    {"device_link", read_device_link},
    {"space_channel_invite", read_space_channel_invite},
    {"space_role_update", read_space_role_update},
    {"kick", read_kick},
    {"channel_deleted", read_channel_deleted},
};

// The fallback for payloads that are not a usable body object. The bytes may be invalid UTF-8, so
// they pass through utf8_lossy, and the time is the receiver's since no ts could be used.
DecodedBody plaintext_as_text(ByteView plaintext, std::uint64_t now) {
  return {now, {MessageBody::Text{utf8_lossy(as_text(plaintext))}}};
}

DecodedBody decode_object(const json& object, ByteView plaintext, std::uint64_t now) {
  const Fields fields(object);
  // A missing, negative or fractional ts gives way to the receiver's clock. A valid one is taken
  // as sent, with no comparison against now.
  const std::uint64_t ts = fields.integer("ts").value_or(now);
  const std::string* type = fields.string_or_null("type");
  // A type that is not a string counts as missing. {"text":"a"} then reads as the text "a", while
  // {"a":1} is shown as its raw JSON, so that nothing received disappears silently.
  if (type == nullptr) {
    if (const std::string* text = fields.string_or_null("text")) {
      return {ts, {MessageBody::Text{*text}}};
    }
    return plaintext_as_text(plaintext, now);
  }
  for (const KnownType& known : kKnownTypes) {
    if (*type == known.type) return {ts, known.read(fields, ts)};
  }
  // An unknown type keeps its name, which render_body puts into the kind, but its other fields are
  // dropped.
  return {ts, {MessageBody::Unsupported{*type}}};
}

// Uses the field names that parse_entries requires. The name is written even when empty, since an
// entry without one would be skipped on reading.
json entry_json(std::string id, const std::string& name) {
  json entry = json::object();
  entry["id"] = std::move(id);
  entry["name"] = name;
  return entry;
}

json key_list_json(std::span<const Key32> keys) {
  json out = json::array();
  for (const Key32& k : keys) out.push_back(hex_encode_32(k));
  return out;
}

// Each writer puts "type" and every field of its variant, empty ones included.
void put_fields(json& o, const MessageBody::Text& b) {
  o["type"] = "text";
  o["text"] = b.text;
}
void put_fields(json& o, const MessageBody::Leave&) {
  o["type"] = "leave";
}
void put_fields(json& o, const MessageBody::Roster& b) {
  o["type"] = "roster";
  o["members"] = member_entries_json(b.members);
}
void put_fields(json& o, const MessageBody::MeshOffer& b) {
  o["type"] = "mesh_offer";
  o["to"] = hex_encode_32(b.to);
  o["link"] = b.link;
}
void put_fields(json& o, const MessageBody::MeshLink& b) {
  o["type"] = "mesh_link";
  o["from"] = hex_encode_32(b.from);
  o["from_name"] = b.from_name;
  o["link"] = b.link;
}
void put_fields(json& o, const MessageBody::GroupInvite& b) {
  o["type"] = "group_invite";
  o["link"] = b.link;
  o["name"] = b.name;
}
// The received type text is not passed on: the body leaves as an empty text.
void put_fields(json& o, const MessageBody::Unsupported&) {
  o["type"] = "text";
  o["text"] = "";
}
void put_fields(json& o, const MessageBody::SelfSync& b) {
  o["type"] = "self_sync";
  o["origin_thread"] = hex_encode_16(b.origin_thread);
  o["is_group"] = b.is_group;
  o["thread_name"] = b.thread_name;
  o["max_seats"] = b.max_seats;
  o["members"] = member_entries_json(b.members);
  o["direction"] = b.direction;
  o["text"] = b.text;
  o["kind"] = b.kind;
  o["msg_ts"] = b.msg_ts;
  // The null for an absent sender reads back as absent, because read_self_sync accepts just a
  // string here; an empty string would read back as a present but empty sender.
  o["sender"] = b.sender ? json(*b.sender) : json(nullptr);
}
void put_fields(json& o, const MessageBody::DeviceAnnounce& b) {
  o["type"] = "device_announce";
  o["devices"] = key_list_json(b.devices);
}
void put_fields(json& o, const MessageBody::DeviceInvite& b) {
  o["type"] = "device_invite";
  o["origin_thread"] = hex_encode_16(b.origin_thread);
  o["target_device"] = hex_encode_32(b.target_device);
  o["link"] = b.link;
}
void put_fields(json& o, const MessageBody::DeviceLink& b) {
  o["type"] = "device_link";
  o["origin_thread"] = hex_encode_16(b.origin_thread);
  o["from"] = hex_encode_32(b.from);
  o["from_name"] = b.from_name;
  o["link"] = b.link;
}
void put_fields(json& o, const MessageBody::SpaceChannelInvite& b) {
  o["type"] = "space_channel_invite";
  o["space_id"] = hex_encode_16(b.space_id);
  o["space_name"] = b.space_name;
  o["channel_name"] = b.channel_name;
  o["owner"] = hex_encode_32(b.owner);
  o["admins"] = key_list_json(b.admins);
  o["link"] = b.link;
}
void put_fields(json& o, const MessageBody::SpaceRoleUpdate& b) {
  o["type"] = "space_role_update";
  o["space_id"] = hex_encode_16(b.space_id);
  o["space_name"] = b.space_name;
  o["is_admin"] = b.is_admin;
  o["owner"] = hex_encode_32(b.owner);
  o["admins"] = key_list_json(b.admins);
  o["channels"] = channel_entries_json(b.channels);
}
void put_fields(json& o, const MessageBody::Kick& b) {
  o["type"] = "kick";
  o["identity"] = hex_encode_32(b.identity);
}
void put_fields(json& o, const MessageBody::ChannelDeleted&) {
  o["type"] = "channel_deleted";
}

// The kind in each result tells the display what sort of line this is. Names are inserted as they
// stand, so a group invite that arrived without a name, which the reader calls "group", renders as
// "Join group".
struct Renderer {
  RenderedBody operator()(const MessageBody::Text& b) const { return {b.text, "text"}; }
  RenderedBody operator()(const MessageBody::Leave&) const { return {"left the chat", "system"}; }
  RenderedBody operator()(const MessageBody::GroupInvite& b) const {
    return {"Join " + b.name, "group_invite"};
  }
  RenderedBody operator()(const MessageBody::SpaceChannelInvite& b) const {
    return {"Join #" + b.channel_name + " in " + b.space_name, "space_channel_invite"};
  }
  RenderedBody operator()(const MessageBody::Unsupported& b) const {
    return {"This message needs a newer version of Zelk.", "unsupported:" + b.type};
  }
  // Catches the alternatives without an overload above, which yield no visible text. A new variant
  // compiles without an entry here and is treated as control, so one that users should see needs
  // its own overload.
  template <typename Control>
  RenderedBody operator()(const Control&) const {
    return {"", "control"};
  }
};

}  // namespace

// Produces compact JSON with a stable key order: a text "hi" at ts 5 becomes
// {"text":"hi","ts":5,"type":"text","v":1}. Writers share this object with "v" and "ts", so a body
// field must not use those names. The decoder does not read "v".
Bytes encode_body(std::uint64_t ts, const MessageBody& body) {
  // nlohmann's object is a std::map, so the keys come out in ascending byte order.
  json object = json::object();
  object["v"] = 1u;
  object["ts"] = ts;
  // Unlike the Renderer, put_fields has no catch-all, so a new variant without a writer fails to
  // compile.
  std::visit([&object](const auto& b) { put_fields(object, b); }, body.value);
  // With the replacing error handler dump has nothing left to throw about.
  const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

DecodedBody decode_body(ByteView plaintext, std::uint64_t now) {
  try {
    std::optional<json> value = parse_bounded(plaintext);
    // The bytes "hi" are not JSON and "5" is JSON but no object; both become texts at time now.
    // The same happens to a body that exceeds the depth or value limit.
    if (!value || !value->is_object()) return plaintext_as_text(plaintext, now);
    return decode_object(*value, plaintext, now);
  } catch (const json::exception&) {
    // Every access above checks the type first; this only keeps the promise never to throw.
    return plaintext_as_text(plaintext, now);
  }
}

// Reads the clock once per call, so the fallback time is that of decoding.
DecodedBody decode_body(ByteView plaintext) {
  return decode_body(plaintext, now_ms());
}

RenderedBody render_body(const MessageBody& body) {
  return std::visit(Renderer{}, body.value);
}

// Members are identified by 32-byte keys and channels by 16-byte ids. This decoder is the sole
// difference between the two parsers, and an id of the other length is not a valid entry.
std::vector<MemberEntry> parse_member_entries(const json& elements) {
  return parse_entries<MemberEntry>(elements,
                                    [](const std::string& id) { return hex_decode_32(id); });
}

std::vector<ChannelEntry> parse_channel_entries(const json& elements) {
  return parse_entries<ChannelEntry>(elements,
                                     [](const std::string& id) { return hex_decode_16(id); });
}

// Elements that are not strings or do not decode are skipped, while order and repeats are kept.
// The result can therefore be shorter than the array received.
std::vector<Key32> parse_key_list(const json& elements) {
  std::vector<Key32> out;
  if (!elements.is_array()) return out;
  for (const json& e : elements) {
    if (!e.is_string()) continue;
    if (auto key = hex_decode_32(e.get_ref<const std::string&>())) out.push_back(*key);
  }
  return out;
}

json member_entries_json(std::span<const MemberEntry> entries) {
  json out = json::array();
  for (const MemberEntry& e : entries) out.push_back(entry_json(hex_encode_32(e.id), e.name));
  return out;
}

json channel_entries_json(std::span<const ChannelEntry> entries) {
  json out = json::array();
  for (const ChannelEntry& e : entries) out.push_back(entry_json(hex_encode_16(e.id), e.name));
  return out;
}

// The same value that read_self_sync assumes for a missing kind and that the Renderer gives a
// text; the three must agree.
std::string default_message_kind() {
  return "text";
}

}  // namespace zelk::app
