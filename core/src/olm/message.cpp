/*
 * Turns the bytes of Olm messages into field views and builds those bytes from keys, index and
 * ciphertext. Both decoders check the version byte first, then walk the rest with one
 * bounds-checked field reader, which hands each field to a lambda that fills the view and records
 * which fields were seen. A pre-key message wraps a normal one, so its decoder runs the normal
 * decoder on the inner bytes. Building a message from its parts uses the decoders purely as a
 * check and then copies the raw body.
 */
#include "olm/message.h"

#include <cstring>
#include <optional>

namespace zelk::olm {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// Field tags: field number << 3 | wire type (0 varint, 2 length-delimited).
constexpr std::uint8_t kRatchetKeyTag = 0x0A;
constexpr std::uint8_t kChainIndexTag = 0x10;
// 0x22 is 4 << 3 | 2, so the ciphertext is field 4. The decoder has no case for number 3 and skips
// it.
constexpr std::uint8_t kCiphertextTag = 0x22;
// Pre-key messages number their fields separately, so 0x0A and 0x22 appear again here with another
// meaning.
constexpr std::uint8_t kOneTimeKeyTag = 0x0A;
constexpr std::uint8_t kBaseKeyTag = 0x12;
constexpr std::uint8_t kIdentityKeyTag = 0x1A;
constexpr std::uint8_t kMessageTag = 0x22;

// Seven bits go out at a time, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02: the cast keeps the low eight bits of 300 | 0x80, and 300 >> 7 is 2.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(Bytes& out, std::uint8_t tag, ByteSpan bytes) {
  out.push_back(tag);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A cursor over borrowed bytes. pos_ never passes in_.size(), which the subtraction in bytes()
// relies on. A failed read may leave the cursor in the middle of a field, so reading must stop
// there.
class Reader {
 public:
  explicit Reader(ByteSpan in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == in_.size()) return std::nullopt;
      const std::uint8_t b = in_[pos_++];
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (shift == 63 && b > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      // Padded forms are accepted too: 0x80 0x00 reads as 0, so encoding a decoded value again
      // need not give the same bytes.
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<ByteSpan> bytes() {
    const auto len = varint();
    // The length is compared with what is left instead of being added to pos_, where a value near
    // 2^64 would wrap. Passing the test also means the casts below lose nothing.
    if (!len || *len > in_.size() - pos_) return std::nullopt;
    ByteSpan s = in_.subspan(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return s;
  }

 private:
  ByteSpan in_;
  std::size_t pos_ = 0;
};

// is_bytes tells which of value and bytes was filled, so a handler must test it before using
// either.
struct Field {
  std::uint64_t number;
  std::uint64_t value = 0;  // wire type 0
  ByteSpan bytes;           // wire type 2
  bool is_bytes = false;
};

// Calls on_field for every field; BadMessageFormat on a truncated field or a wire type other
// than varint and length-delimited, which the Olm encoding never uses.
template <typename F>
std::expected<void, OlmError> for_each_field(ByteSpan in, F&& on_field) {
  Reader r(in);
  while (!r.done()) {
    const auto key = r.varint();
    if (!key) return std::unexpected(OlmError::BadMessageFormat);
    Field f{.number = *key >> 3, .value = 0, .bytes = {}, .is_bytes = false};
    switch (*key & 7) {
      case 0: {
        const auto v = r.varint();
        if (!v) return std::unexpected(OlmError::BadMessageFormat);
        f.value = *v;
        break;
      }
      case 2: {
        const auto b = r.bytes();
        if (!b) return std::unexpected(OlmError::BadMessageFormat);
        f.bytes = *b;
        f.is_bytes = true;
        break;
      }
      default:
        return std::unexpected(OlmError::BadMessageFormat);
    }
    // A handler returns false to refuse a field, which ends the walk at once. For a field it does
    // not know it must return true.
    if (!on_field(f)) return std::unexpected(OlmError::BadMessageFormat);
  }
  return {};
}

// Copies the key, so it does not depend on the input bytes as the spans in a view do. On refusal
// out is left untouched.
bool take_key(const Field& f, Key32& out) {
  if (!f.is_bytes || f.bytes.size() != Key32::size()) return false;
  std::memcpy(out.data(), f.bytes.data(), Key32::size());
  return true;
}

// The test for emptiness has to precede the read of byte 0. Success also promises the callers at
// least one byte, so their subspan(1) is valid.
std::expected<void, OlmError> check_version(ByteSpan bytes) {
  if (bytes.empty()) return std::unexpected(OlmError::BadMessageFormat);
  if (bytes[0] != kMessageVersion) return std::unexpected(OlmError::BadMessageVersion);
  return {};
}

}  // namespace

std::expected<NormalMessageView, OlmError> decode_normal_message(ByteSpan bytes) {
  if (auto v = check_version(bytes); !v) return std::unexpected(v.error());
  // Nine bytes is the least that holds a version and a MAC. Without this test the subtraction
  // below could wrap, or the authenticated part could lack its version byte. Exactly nine bytes
  // pass here but fail later for want of fields.
  if (bytes.size() < 1 + kMacLength) return std::unexpected(OlmError::BadMessageFormat);
  NormalMessageView m{.ratchet_key = {},
                      .chain_index = 0,
                      .ciphertext = {},
                      .authenticated = bytes.first(bytes.size() - kMacLength),
                      .mac = bytes.last<kMacLength>()};
  bool have_key = false, have_index = false, have_ciphertext = false;
  // Only the authenticated part is walked, since the MAC's bytes would otherwise be parsed as
  // fields.
  auto fields = for_each_field(m.authenticated.subspan(1), [&](const Field& f) {
    switch (f.number) {
      case kRatchetKeyTag >> 3:
        // The assignment is also the result: a key of the wrong size or wire type clears the flag
        // and stops the walk.
        return have_key = take_key(f, m.ratchet_key);
      case kChainIndexTag >> 3:
        if (f.is_bytes) return false;
        m.chain_index = f.value;
        return have_index = true;
      case kCiphertextTag >> 3:
        if (!f.is_bytes) return false;
        m.ciphertext = f.bytes;
        return have_ciphertext = true;
      default:
        return true;
    }
  });
  if (!fields) return std::unexpected(fields.error());
  // The flags are needed because a missing index would look the same as an index of 0.
  if (!have_key || !have_index || !have_ciphertext)
    return std::unexpected(OlmError::BadMessageFormat);
  return m;
}

std::expected<PreKeyMessageView, OlmError> decode_pre_key_message(ByteSpan bytes) {
  if (auto v = check_version(bytes); !v) return std::unexpected(v.error());
  PreKeyMessageView m;
  bool have_otk = false, have_base = false, have_identity = false, have_message = false;
  auto fields = for_each_field(bytes.subspan(1), [&](const Field& f) {
    switch (f.number) {
      case kOneTimeKeyTag >> 3:
        return have_otk = take_key(f, m.one_time_key);
      case kBaseKeyTag >> 3:
        return have_base = take_key(f, m.base_key);
      case kIdentityKeyTag >> 3:
        return have_identity = take_key(f, m.identity_key);
      case kMessageTag >> 3:
        if (!f.is_bytes) return false;
        m.message = f.bytes;
        return have_message = true;
      default:
        return true;
    }
  });
  if (!fields) return std::unexpected(fields.error());
  if (!have_otk || !have_base || !have_identity || !have_message)
    return std::unexpected(OlmError::BadMessageFormat);
  // The inner view is dropped and only its error matters, so BadMessageVersion can come from
  // either version byte.
  if (auto inner = decode_normal_message(m.message); !inner) return std::unexpected(inner.error());
  return m;
}

Bytes encode_normal_message_body(const Key32& ratchet_key, std::uint64_t chain_index,
                                 ByteSpan ciphertext) {
  Bytes out;
  // Version, tag and length with the key, tag and up to ten bytes of index, tag and five bytes of
  // length, then the ciphertext. The last term leaves room for the caller to append the MAC
  // without reallocating.
  out.reserve(1 + 2 + Key32::size() + 11 + 6 + ciphertext.size() + kMacLength);
  out.push_back(kMessageVersion);
  put_bytes(out, kRatchetKeyTag, ratchet_key.span());
  out.push_back(kChainIndexTag);
  put_varint(out, chain_index);
  put_bytes(out, kCiphertextTag, ciphertext);
  return out;
}

Bytes encode_pre_key_message(const Key32& one_time_key, const Key32& base_key,
                             const Key32& identity_key, ByteSpan message) {
  Bytes out;
  out.reserve(1 + 3 * (2 + Key32::size()) + 6 + message.size());
  out.push_back(kMessageVersion);
  put_bytes(out, kOneTimeKeyTag, one_time_key.span());
  put_bytes(out, kBaseKeyTag, base_key.span());
  put_bytes(out, kIdentityKeyTag, identity_key.span());
  put_bytes(out, kMessageTag, message);
  return out;
}

std::expected<OlmMessage, OlmError> message_from_parts(std::uint8_t type, ByteSpan body) {
  if (type == static_cast<std::uint8_t>(MessageType::PreKey)) {
    // The decoded view is used for nothing but its error; the message keeps the body byte for
    // byte, unknown fields included.
    if (auto m = decode_pre_key_message(body); !m) return std::unexpected(m.error());
    return OlmMessage{MessageType::PreKey, Bytes(body.begin(), body.end())};
  }
  if (type == static_cast<std::uint8_t>(MessageType::Normal)) {
    if (auto m = decode_normal_message(body); !m) return std::unexpected(m.error());
    return OlmMessage{MessageType::Normal, Bytes(body.begin(), body.end())};
  }
  return std::unexpected(OlmError::BadMessageFormat);
}

std::pair<std::uint8_t, Bytes> message_to_parts(const OlmMessage& message) {
  return {static_cast<std::uint8_t>(message.type), message.body};
}

}  // namespace zelk::olm
