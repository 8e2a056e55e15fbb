// make_seeds: writes the seed corpus of every fuzz target, fuzz/corpus/<target>/seed-<hash>,
// and its dictionary, fuzz/dict/<target>.dict. The seeds are made by the code itself (a real
// first contact between two accounts, frames of the conversation it opens, the envelopes around
// them, every kind of message body and stored record), plus a few hand-written forms that the
// writers never produce (array forms, unknown keys). A dictionary holds JSON's punctuation,
// every object key that occurs in the target's seeds and the target's own words.
// Usage: make_seeds FUZZ_DIR (the fuzz/ folder of the source tree). Earlier seed-* files of a
// target are replaced; every other file in its corpus (regression inputs) is kept.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/pairwise/message_body.h"
#include "app/pairwise/share_links.h"
#include "app/trust/rekey.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/ids.h"
#include "olm/account.h"
#include "olm/pickle.h"
#include "olm/session.h"
#include "records/account_meta.h"
#include "records/space.h"
#include "records/thread.h"
#include "session/conversation.h"
#include "session/first_contact.h"
#include "session/olm_wire.h"
#include "session/snapshot.h"
#include "store/record_codecs.h"
#include "transport/envelope.h"
#include "transport/frame_envelope.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

struct Seeds {
  // One file per entry, holding raw bytes: an entry may contain NUL.
  std::vector<std::string> inputs;
  std::vector<std::string> words;  // dictionary entries beyond the JSON keys
};

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Fixed fill values give the two accounts the same secrets on each run.
olm::Secret32 filled(std::uint8_t v) {
  olm::Secret32 s;
  s.bytes.fill(v);
  return s;
}

Key32 key_filled(std::uint8_t v) {
  Key32 k;
  k.bytes.fill(v);
  return k;
}

// "[v,v,...]" with n numbers.
std::string numbers(std::size_t n, int v) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

Id16 id_filled(std::uint8_t v) {
  Id16 id;
  id.bytes.fill(v);
  return id;
}

// Two parties after a real first contact: the redeemer's first frame opened by the inviter,
// then a message each way and an acknowledgement.
struct Parties {
  // Four different fill values, so that no secret is shared between the two accounts or within
  // one.
  olm::Account inviter = olm::Account::from_secrets(filled(1), filled(2));
  olm::Account redeemer = olm::Account::from_secrets(filled(3), filled(4));
  Id16 conversation_id = id_filled(0x42);
  session::FirstContactWire wire;
  // Empty until the constructor has done the handshake. Each failure there throws, so in a
  // finished Parties both sides hold a value and the seed makers dereference them unchecked.
  std::optional<session::Conversation> inviter_side;
  std::optional<session::Conversation> redeemer_side;
  // By index: 0 is the redeemer's first contact, 1 the inviter's reply, 2 the inviter's
  // acknowledgement.
  std::vector<session::EncryptedFrame> frames;  // pre-key, normal, normal
  Bytes body;                                   // the plaintext of the first message

  Parties() {
    // create_pending_invite and open_first_contact must be given the same set: the inviter opens
    // the frame against the invite recorded here. It is needed only during the handshake, so it
    // stays local.
    session::PendingInvites pending;
    const session::PendingInvite invite =
        session::create_pending_invite(pending, inviter, conversation_id);
    const app::MessageBody hello{app::MessageBody::Text{"hello"}};
    body = app::encode_body(1700000000000, hello);
    auto sealed = session::seal_first_contact(redeemer, invite, body);
    if (!sealed) throw std::runtime_error("first contact failed to seal");
    wire.invite_id = sealed->invite_id;
    wire.n = sealed->frame.n;
    wire.olm = session::olm_message_bytes(sealed->frame.message);
    wire.tag = sealed->tag;
    wire.redeemer_identity = sealed->redeemer_identity;
    frames.push_back(sealed->frame);
    // This has to come before the reply and the acknowledgement, because the inviter's
    // conversation exists only once the redeemer's frame is opened.
    auto opened = session::open_first_contact(
        pending, inviter,
        {sealed->invite_id, sealed->frame.message, Bytes(sealed->tag.begin(), sealed->tag.end()),
         sealed->redeemer_identity});
    if (!opened) throw std::runtime_error("first contact failed to open");
    inviter_side.emplace(std::move(opened->conversation));
    redeemer_side.emplace(std::move(sealed->conversation));
    // Both frames are sent by the inviter and are not opened by redeemer_side, which stays as it
    // was after sealing. The two sides are thus kept in different states: one has received a frame
    // and sent two, the other has only sent.
    auto reply = session::send_app_frame(*inviter_side, body);
    auto ack = session::send_ack_frame(*inviter_side);
    if (!reply || !ack) throw std::runtime_error("frames failed to encrypt");
    frames.push_back(*reply);
    frames.push_back(*ack);
  }
};

// Built at the first call and then shared, so within one run the seeds of all targets that use it
// come from the same handshake. If the constructor throws, the exception goes to the caller and no
// object is kept.
Parties& parties() {
  static Parties p;
  return p;
}

// The order is relied on: items 0 to 2 are the frames of Parties, 3 is the first contact as a Ctrl
// payload, 4 the re-key request. relay_request picks items 0, 1 and 3 by index.
std::vector<transport::Envelope> real_envelopes() {
  Parties& p = parties();
  const Id16 route = channel_id(p.conversation_id);
  std::vector<transport::Envelope> out;
  for (const auto& f : p.frames)
    out.push_back(transport::envelope_for_frame(route, p.inviter.identity_key(),
                                                p.redeemer.identity_key(), 2, f));
  const std::string wire = session::serialize_first_contact_wire(p.wire);
  transport::Envelope ctrl = transport::envelope_for_payload(
      p.wire.invite_id, p.redeemer.identity_key(), p.inviter.identity_key(),
      transport::EnvelopeKind::Ctrl, Bytes(wire.begin(), wire.end()));
  ctrl.n = 7;
  out.push_back(ctrl);
  const std::string rekey =
      app::write_rekey_msg({app::RekeyRequest{{1, 2, 3, 4, 5, 6, 7, 8}, p.inviter.identity_key()}});
  transport::Envelope re = transport::envelope_for_payload(
      route, p.inviter.identity_key(), p.redeemer.identity_key(), transport::EnvelopeKind::Rekey,
      Bytes(rekey.begin(), rekey.end()));
  // The largest 64-bit value, which a reader that went through a double could not keep exact.
  re.n = 18446744073709551615u;
  out.push_back(re);
  return out;
}

// Unsupported has no entry here; app_body_link adds a raw object of an unknown type instead. A new
// kind of body must be added to this list by hand to get a seed.
std::vector<app::MessageBody> every_body() {
  using app::MessageBody;
  const Key32 key = key_filled(0xab);
  const Id16 id = id_filled(0x12);
  MessageBody::SelfSync sync;
  sync.origin_thread = id;
  sync.members = {{key, "ann"}};
  sync.sender = "bob";
  return {
      {MessageBody::Text{"hi"}},
      {MessageBody::Leave{}},
      {MessageBody::Roster{{{key, "ann"}, {key, "bo"}}}},
      {MessageBody::MeshOffer{key, "zelk://invite/h|a|b|c"}},
      {MessageBody::MeshLink{key, "ann", "l"}},
      {MessageBody::GroupInvite{"l", "g"}},
      {sync},
      {MessageBody::DeviceAnnounce{{key, key}}},
      {MessageBody::DeviceInvite{id, key, "l"}},
      {MessageBody::DeviceLink{id, key, "n", "l"}},
      {MessageBody::SpaceChannelInvite{id, "s", "c", key, {key}, "l"}},
      {MessageBody::SpaceRoleUpdate{id, "s", true, key, {key}, {{id, "c"}}}},
      {MessageBody::Kick{key}},
      {MessageBody::ChannelDeleted{}},
  };
}

Seeds app_body_link() {
  Seeds s;
  for (const auto& body : every_body()) s.inputs.push_back(text_of(app::encode_body(42, body)));
  // Two inputs that do not come from encode_body: bare text, and an object whose type names no
  // known body.
  s.inputs.emplace_back("hi");
  s.inputs.emplace_back(R"({"type":"unknown","ts":1})");
  const Key32 key = key_filled(0xab);
  const Id16 id = id_filled(0x12);
  // The same valid invite is put inside the group and the device link. The target does its round
  // trip of those links only when the inner invite parses.
  const app::InviteLink invite{"relay.example", id, id, app::LinkSecret(key.span())};
  s.inputs.push_back(app::format_invite_link(invite));
  s.inputs.push_back(app::format_group_link("Friends", id, 1, 3, key, invite));
  s.inputs.push_back(app::format_device_link(key.span(), invite));
  s.words = {"zelk://invite/", "zelk://group/", "zelk://link/", "|"};
  return s;
}

Seeds app_rekey() {
  Parties& p = parties();
  const app::RekeyId id{1, 2, 3, 4, 5, 6, 7, 8};
  const Key32 from = p.inviter.identity_key();
  // Parentheses matter: this is 64 bytes of value 9, while braces would make two bytes, 64 and 9.
  Bytes bundle(64, 9);
  Seeds s;
  // Each element is wrapped in RekeyMsg because a braced list needs a single element type.
  for (const app::RekeyMsg& m : {app::RekeyMsg{app::RekeyRequest{id, from}},
                                 app::RekeyMsg{app::RekeyBundle{id, from, bundle}},
                                 app::RekeyMsg{app::RekeyInit{id, from, p.wire.olm, 3, 1}}})
    s.inputs.push_back(app::write_rekey_msg(m));
  // The array form, and the object form with its keys out of order and one unknown.
  s.inputs.push_back("{\"Request\":[[1,2,3,4,5,6,7,8]," + numbers(32, 0) + "]}");
  s.inputs.push_back("{\"Bundle\":{\"bundle\":[],\"x\":null,\"from\":" + numbers(32, 0) +
                     ",\"id\":" + numbers(8, 0) + "}}");
  // A tag standing alone as a string, with no content after it.
  s.inputs.emplace_back("\"Init\"");
  // The quotes are part of the words, which gives them the form write_target uses for keys, so a
  // tag that also occurs as a key is listed once.
  s.words = {"\"Request\"", "\"Bundle\"", "\"Init\""};
  return s;
}

Seeds olm_message_pickle() {
  // The first byte picks the reader: 0 and 1 messages, 2 session pickles, 3 account pickles.
  Parties& p = parties();
  // std::string(1, mode) keeps mode 0 as a real NUL byte, where a string made from the literal
  // "\0" would be empty. The modes are byte values, not digits: '\2' is the byte 2.
  auto with = [](char mode, std::string_view body) {
    return std::string(1, mode) + std::string(body);
  };
  Seeds s;
  for (const auto& f : p.frames)
    s.inputs.push_back(with('\0', text_of(session::olm_message_bytes(f.message))));
  // One snapshot from each side, since they stand at different points of the conversation.
  const auto a = session::snapshot_conversation(*p.inviter_side);
  const auto b = session::snapshot_conversation(*p.redeemer_side);
  s.inputs.push_back(with('\2', olm::write_session_pickle(a.session).view()));
  s.inputs.push_back(with('\2', olm::write_session_pickle(b.session).view()));
  s.inputs.push_back(with('\3', p.inviter.pickle().view()));
  s.inputs.push_back(with('\3', p.redeemer.pickle().view()));
  return s;
}

Seeds records_thread_space() {
  using namespace zelk::records;
  Thread t;
  // The bytes run 0, 16, 32 up to 240, so the id is written with numbers of one, two and three
  // digits.
  for (std::size_t i = 0; i < 16; ++i) t.id.bytes[i] = static_cast<std::uint8_t>(i * 16);
  // Non-ASCII letters, quotes and a tab, which the JSON writer has to carry or escape.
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
  // Only the name is set, so the other fields are written with their default values.
  Thread bare;
  bare.name = "one";
  Space sp;
  sp.id.bytes.fill(1);
  sp.name = "space";
  sp.owner.bytes.fill(2);
  sp.admins = {sp.owner};
  sp.channels = {{sp.id, "general"}};
  sp.my_role = Role::Admin;
  sp.root_thread_id = sp.id;
  Space bare_space;
  bare_space.my_role = Role::Owner;
  const std::string zeros16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  Seeds s;
  // Each record comes filled and nearly empty from the writer, then by hand: threads as an array
  // and as an object with an unknown key, a space as an array.
  s.inputs = {
      serialize_thread(t),
      serialize_thread(bare),
      "[" + zeros16 + ",\"n\",true,false,3,[],[],1,\"p\",5,\"h\",null,null,true]",
      "{\"id\":" + zeros16 + ",\"name\":\"n\",\"future\":{\"a\":[1,2.5,null]}}",
      serialize_space(sp),
      serialize_space(bare_space),
      "[" + zeros16 +
          ",\"s\",[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],[],[],{"
          "\"Member\":null}]",
  };
  // Words that stand as values in the records; object_keys collects only names before a colon and
  // would miss "in".
  s.words = {"\"Owner\"", "\"Admin\"", "\"Member\"", "\"in\"", "\"out\""};
  return s;
}

Seeds session_frame_wire() {
  Parties& p = parties();
  Seeds s;
  // Braces make one byte, the tag, and the encoded body is appended to it: the plaintext layout of
  // an application frame.
  Bytes payload{session::kPayloadTag};
  payload.insert(payload.end(), p.body.begin(), p.body.end());
  s.inputs.push_back(text_of(payload));
  s.inputs.push_back(text_of(session::encode_ack({p.conversation_id, 3})));
  s.inputs.push_back(text_of(session::encode_ack({id_filled(0), 18446744073709551615u})));
  s.inputs.push_back(session::serialize_first_contact_wire(p.wire));
  for (const auto& f : p.frames) s.inputs.push_back(text_of(session::olm_message_bytes(f.message)));
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  std::string k32 = "[";
  for (int i = 0; i < 32; ++i) k32 += i ? ",7" : "7";
  k32 += "]";
  // The escape \x01 ends at the bracket, which is no hex digit. A digit or a letter from a to f
  // there would be read as part of the escape.
  s.inputs.push_back(std::string("\x01[") + zeros + ",18446744073709551615]");
  // An array of five values, as many as the fields that Parties sets in its FirstContactWire.
  s.inputs.push_back("[" + zeros + ",0,[1,3]," + k32 + "," + k32 + "]");
  return s;
}

Seeds store_records() {
  // The first byte picks the record kind, in the order of the store_records target.
  Parties& p = parties();
  auto with = [](char kind, std::string_view json) {
    return std::string(1, kind) + std::string(json);
  };
  Seeds s;
  // Threads and spaces go under both kinds, 0 and 2, so each reader is also given records of the
  // other shape. The loop may use the member of the returned Seeds directly, since binding it
  // keeps the whole temporary alive.
  for (const std::string& t : records_thread_space().inputs) {
    s.inputs.push_back(with('\0', t));
    s.inputs.push_back(with('\2', t));
  }
  records::AccountMeta meta;
  meta.nickname = "Zoë";
  meta.ready = true;
  meta.threads = {hex_encode_16(id_filled(1)), hex_encode_16(id_filled(2))};
  meta.user_id.bytes.fill(5);
  meta.spaces = {hex_encode_16(id_filled(3))};
  s.inputs.push_back(with('\1', records::serialize_account_meta(meta)));
  // A record with nothing set, next to the filled one above and the array form below.
  s.inputs.push_back(with('\1', records::serialize_account_meta({})));
  s.inputs.push_back(with('\1', R"(["n",true,["a"],[],["b"]])"));
  s.inputs.push_back(with('\3', p.inviter.pickle().view()));
  s.inputs.push_back(with('\3', p.redeemer.pickle().view()));
  // Pointers, so that the loop does not copy the conversations.
  for (const auto* side : {&*p.inviter_side, &*p.redeemer_side})
    s.inputs.push_back(with(
        '\4',
        session::serialize_conversation_snapshot(session::snapshot_conversation(*side)).view()));
  return s;
}

Seeds transport_envelope() {
  Seeds s;
  std::string list = "[";
  for (const auto& e : real_envelopes()) {
    const std::string frame = transport::write_relay_frame(e, 1700000000000);
    s.inputs.push_back(frame);
    // The list starts as "[", so a size above 1 means that an element is already there and a comma
    // is needed.
    if (list.size() > 1) list += ",";
    list += frame;
    s.inputs.push_back(base64_encode(e.ciphertext));
  }
  s.inputs.push_back(list + "]");
  // 32 hex digits, for the 16 bytes of an id; the key below has 64, for 32 bytes.
  const std::string route = "000102030405060708090a0b0c0d0e0f";
  const std::string key(64, 'a');
  s.inputs.push_back("[\"" + route + "\",\"" + key + "\",\"" + key +
                     "\",\"rekey\",0,18446744073709551615,\"AA==\"]");
  s.inputs.emplace_back("[]");
  s.inputs.emplace_back("\n[ ]\n");
  s.inputs.emplace_back(
      "{\"n\":1,\"epoch\":4294967295,\"kind\":\"ctrl\",\"ciphertext\":\"\",\"to\":\"\",\"from\":"
      "\"\",\"route\":\"\",\"x\":[{}]}");
  // Base64 with leftover bits that are not zero: A and B give 000000 000001, of which eight bits
  // form the byte 0 and 0001 remains. The regular spelling of that byte is "AA==".
  s.inputs.emplace_back("AB==");
  s.words = {"\"olm\"", "\"rekey\"", "\"ctrl\"", "==", "4294967295", "18446744073709551615"};
  return s;
}

Seeds relay_request() {
  // Requests separated by "\n--\n"; each is "METHOD TARGET\nAUTHORIZATION\nBODY". The first
  // byte of the input picks the service's options.
  const std::string token = "Bearer tok";
  const auto envelopes = real_envelopes();
  // The prefix "/inbox/" has seven characters, so to.substr(7) below gives the bare key in hex for
  // the inject request.
  const std::string to = "/inbox/" + zelk::hex_encode_32(envelopes[0].to);
  const std::string blob = "/bootstrap/" + zelk::hex_encode_16(id_filled(9));
  // Both line ends are written even when a part is empty: req("GET /health", "") gives "GET
  // /health\n\n".
  auto req = [&](std::string_view line, std::string_view auth, std::string_view body = {}) {
    return std::string(line) + "\n" + std::string(auth) + "\n" + std::string(body);
  };
  const std::string frame = transport::write_relay_frame(envelopes[1]);
  // Built with a count, since the option byte 0 would be lost in a string made from a literal.
  const std::string plain(1, '\0'), faults(1, '\1');
  const std::string next = "\n--\n";
  Seeds s;
  // Requests that belong together share one input and one target: the PUT, GET and DELETE name the
  // same blob, and the first POST is followed by a GET of its inbox.
  s.inputs = {
      plain + req("POST " + to + "?msg=1", token, frame) + next + req("GET " + to, token),
      plain + req("PUT " + blob, "bearer tok", "0123456789abcdef") + next +
          req("GET " + blob, token) + next + req("DELETE " + blob, token),
      plain + req("GET /health", "") + next + req("GET " + to, "Basic tok"),
      faults + req("POST /_test/inject?key=" + to.substr(7) + "&where=inbox", token, frame) + next +
          req("GET /_test/stats", token),
      plain + req("POST " + to, token, transport::write_relay_frame(envelopes[3])),
  };
  s.words = {"GET ",     "POST ",     "PUT ",           "DELETE ",   "/inbox/",  "/bootstrap/",
             "/health",  "/_test/",   "Bearer ",        "bearer ",   "?msg=1",   "&upd=1",
             "%2F",      "\n--\n",    "\"ciphertext\"", "\"route\"", "\"from\"", "\"to\"",
             "\"kind\"", "\"epoch\"", "\"n\""};
  return s;
}

// A dictionary line: a name and the word in double quotes, bytes outside printable ASCII and
// the quote and backslash written as \xNN.
std::string dict_entry(std::size_t n, std::string_view word) {
  // With n = 7 the word "in", quotes included, becomes w7="\x22in\x22".
  std::string out = "w" + std::to_string(n) + "=\"";
  for (const char ch : word) {
    // char may be signed: without this step the UTF-8 byte 0xC3 would reach snprintf as a negative
    // int and print as FFFFFFC3, cut to \xFF by the buffer.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Four characters, as in \x5C, and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

// The names in `text` that stand in double quotes right before a colon: the object keys of JSON.
std::set<std::string> object_keys(std::string_view text) {
  std::set<std::string> out;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Looks for a closing quote with the colon right behind it, then walks back to the start of the
  // name. In {"id":1} close is 4, open goes back to 2, and the quote at 1 confirms the key id.
  for (std::size_t close = text.find("\":"); close != std::string_view::npos;
       close = text.find("\":", close + 1)) {
    std::size_t open = close;
    while (open > 0 && name_char(text[open - 1])) --open;
    // Leaves out empty names, names over 40 characters and those with other characters in them:
    // for "a-b" the walk stops after the dash, where no quote stands.
    if (open > 0 && text[open - 1] == '"' && open < close && close - open <= 40)
      out.emplace(text.substr(open, close - open));
  }
  return out;
}

void write_target(const fs::path& fuzz_dir, const std::string& name, const Seeds& seeds) {
  const fs::path corpus = fuzz_dir / "corpus" / name;
  fs::create_directories(corpus);
  // Old seeds have to go first: a file is named after the hash of its content, so a changed seed
  // gets a new name and would not overwrite its predecessor.
  for (const auto& entry : fs::directory_iterator(corpus))
    if (entry.path().filename().string().starts_with("seed-")) fs::remove(entry.path());
  for (const std::string& input : seeds.inputs) {
    // Equal inputs get the same name and so end up in one file.
    const Id16 h =
        blake2b_128({ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size())});
    // Binary mode keeps line feeds and other control bytes as they are on each platform. The
    // unnamed stream is closed at the end of the statement.
    std::ofstream(corpus / ("seed-" + hex_encode_16(h)), std::ios::binary) << input;
  }
  std::set<std::string> words = {
      "{",       "}",       "[",     "]", ",",  ":",     "\"",
      "null",    "true",    "false", "0", "-1", "1e999", "18446744073709551616",
      "\\u0000", "\\ud800", "\"\""};
  for (const std::string& input : seeds.inputs)
    for (const std::string& k : object_keys(input)) words.insert("\"" + k + "\"");
  // The set drops words that the keys or the common list already gave, and its sorted order makes
  // the numbering below depend only on the words.
  words.insert(seeds.words.begin(), seeds.words.end());
  fs::create_directories(fuzz_dir / "dict");
  std::ofstream dict(fuzz_dir / "dict" / (name + ".dict"));
  dict << "# Made by make_seeds: JSON punctuation, the keys of the seeds, the target's words.\n";
  std::size_t n = 0;
  for (const std::string& w : words) dict << dict_entry(++n, w) << "\n";
  std::cout << name << ": " << seeds.inputs.size() << " seeds, " << words.size() << " words\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds FUZZ_DIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  // The names become the corpus folder and the dictionary file, so they have to match those the
  // fuzz targets are run with.
  const std::map<std::string, Seeds (*)()> targets = {
      {"app_body_link_fuzz", &app_body_link},
      {"app_rekey_fuzz", &app_rekey},
      {"olm_message_pickle_fuzz", &olm_message_pickle},
      {"records_thread_space_fuzz", &records_thread_space},
      {"relay_request_fuzz", &relay_request},
      {"session_frame_wire_fuzz", &session_frame_wire},
      {"store_records_fuzz", &store_records},
      {"transport_envelope_fuzz", &transport_envelope},
  };
  // make() runs before write_target is entered, so a maker that throws leaves its target's old
  // seeds in place. Nothing catches the exception: the program ends, and targets earlier in name
  // order are already rewritten.
  for (const auto& [name, make] : targets) write_target(dir, name, make());
  return 0;
}
