/*
 * Writes session and account states as JSON and reads them back. Record descriptions tie each JSON
 * key to a struct member, and the codec uses them in both directions. Where the stored nesting
 * differs from the state, small form structs mirror the JSON and values are moved between form and
 * state. Variants and the session's top level have hand-written codecs, so a session is read
 * through its form's description but written key by key, and the two must name the same keys. The
 * functions at the end are the entry points and choose the codec by the state's type.
 */
#include "olm/pickle.h"

#include <charconv>
#include <map>
#include <string>

namespace zelk::olm {

namespace {

using codec::JsonErrorKind;
using codec::Reader;
using codec::Status;
using codec::Writer;

// Shapes of the stored JSON where it nests differently from the state.

struct RootKeyForm {
  // An inactive ratchet stores its root key one level down, as "root_key": {"key": ...}, while an
  // active one keeps it directly inside "active_ratchet".
  Secret32 key;
};

struct ActiveRatchetForm {
  Secret32 root_key;
  Secret32 ratchet_key;
};

// The state holds root key and ratchet key side by side with the rest; the JSON groups them under
// active_ratchet. The writer fills this struct by position, so the order of the members matters.
struct ActiveForm {
  std::optional<Key32> parent_ratchet_key;
  RatchetCount ratchet_count;
  ActiveRatchetForm active_ratchet;
  ChainKey symmetric_key_ratchet;
};

// ratchet_key is a Key32 here but a Secret32 in the active form, although both are stored under
// the same JSON name.
struct InactiveForm {
  RootKeyForm root_key;
  Key32 ratchet_key;
  RatchetCount ratchet_count;
};

// The single version that is written and accepted. Changing it would make the reader refuse every
// pickle that carries, or by default implies, the old one.
constexpr std::string_view kVersion = "V1";

struct ConfigForm {
  std::string version{kVersion};  // a missing config means version 1
};

// Used for reading only. The writer takes the values straight from the state, so a key added here
// has to be added there as well.
struct SessionForm {
  SessionKeys session_keys;
  SendingRatchet sending_ratchet;
  std::vector<ReceivingChain> receiving_chains;
  ConfigForm config;
};

// {"inner": [...]} holding at most Max values.
template <std::size_t Max>
struct InnerList {
  template <class U>
  static void write(Writer& w, const std::vector<U>& v) {
    w.begin_object();
    w.key("inner");
    codec::AtMost<Max>::write(w, v);
    w.end_object();
  }
  template <class U>
  [[nodiscard]] static Status read(Reader& r, std::vector<U>& out) {
    if (auto st = r.begin_object("struct with the field `inner`"); !st) return st;
    bool seen = false;
    std::string_view key;
    while (r.next_key(key)) {
      // Unknown keys are passed over, not refused.
      if (key != "inner") {
        r.skip_value();
        continue;
      }
      // A second "inner" is an error, so it can neither replace nor extend the list already read.
      if (seen) return std::unexpected(codec::detail::duplicate_field(r, "inner"));
      seen = true;
      if (auto st = codec::AtMost<Max>::read(r, out); !st) return st;
    }
    // An empty list has to be stored as {"inner": []}; a bare {} is refused as a missing field.
    if (!seen) return std::unexpected(codec::detail::missing_field(r, "inner"));
    return {};
  }
};

// Key ids as decimal strings, written in ascending numeric order (the map's order).
struct KeyIdMap {
  template <class V>
  static void write(Writer& w, const std::map<std::uint64_t, V>& m) {
    w.begin_object();
    for (const auto& [id, value] : m) {
      // The largest 64-bit id, 18446744073709551615, has exactly 20 digits, so the conversion
      // always fits and its error needs no check. No terminator is written, hence the length taken
      // from the end pointer.
      char digits[20];
      const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
      w.key(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      codec::Json<V>::write(w, value);
    }
    w.end_object();
  }
  template <class V>
  [[nodiscard]] static Status read(Reader& r, std::map<std::uint64_t, V>& out) {
    if (auto st = r.begin_object("a map of key ids"); !st) return st;
    // Starting empty means that the duplicate test below concerns only the keys of this JSON
    // object.
    out.clear();
    std::string_view key;
    while (r.next_key(key)) {
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      // from_chars stops at the first character that is not a digit and takes no plus sign or
      // leading space. "12x" yields 12 but ends early, so the end pointer must be compared; a
      // number above 64 bits shows up in ec.
      if (key.empty() || ec != std::errc() || end != key.data() + key.size())
        return std::unexpected(
            r.error_at_last(JsonErrorKind::InvalidValue, "key id, expected a decimal u64"));
      V value{};
      if (auto st = codec::Json<V>::read(r, value); !st) return st;
      // Duplicates are judged by value, not by spelling: "7" and "007" both parse to 7, and the
      // second is refused instead of overwriting the first key.
      if (!out.emplace(id, std::move(value)).second)
        return std::unexpected(codec::detail::duplicate_field(r, key));
    }
    return {};
  }
};

constexpr auto json_record(codec::Tag<RootKeyForm>) {
  return codec::record<RootKeyForm>("RootKey", codec::required("key", &RootKeyForm::key))
      .object_only();
}

constexpr auto json_record(codec::Tag<ActiveRatchetForm>) {
  return codec::record<ActiveRatchetForm>(
             "RatchetKeyPair", codec::required("root_key", &ActiveRatchetForm::root_key),
             codec::required("ratchet_key", &ActiveRatchetForm::ratchet_key))
      .object_only();
}

// The parent key is optional and is described as null when absent. The count is the one field here
// marked as defaulted, and it starts as a default RatchetCount in the form.
constexpr auto json_record(codec::Tag<ActiveForm>) {
  return codec::record<ActiveForm>(
             "ActiveSendingRatchet",
             codec::optional_field("parent_ratchet_key", &ActiveForm::parent_ratchet_key,
                                   codec::Absent::WriteNull),
             codec::defaulted("ratchet_count", &ActiveForm::ratchet_count),
             codec::required("active_ratchet", &ActiveForm::active_ratchet),
             codec::required("symmetric_key_ratchet", &ActiveForm::symmetric_key_ratchet))
      .object_only();
}

constexpr auto json_record(codec::Tag<InactiveForm>) {
  return codec::record<InactiveForm>(
             "InactiveSendingRatchet", codec::required("root_key", &InactiveForm::root_key),
             codec::required("ratchet_key", &InactiveForm::ratchet_key),
             codec::defaulted("ratchet_count", &InactiveForm::ratchet_count))
      .object_only();
}

constexpr auto json_record(codec::Tag<ConfigForm>) {
  return codec::record<ConfigForm>("SessionConfig",
                                   codec::required("version", &ConfigForm::version))
      .object_only();
}

// InnerList limits the number of chains while reading. The hand-written session writer names the
// same limit and has to stay in step with it.
constexpr auto json_record(codec::Tag<SessionForm>) {
  return codec::record<SessionForm>(
             "Session", codec::required("session_keys", &SessionForm::session_keys),
             codec::required("sending_ratchet", &SessionForm::sending_ratchet),
             codec::required("receiving_chains", &SessionForm::receiving_chains)
                 .via<InnerList<kMaxReceivingChains>>(),
             codec::defaulted("config", &SessionForm::config))
      .object_only();
}

}  // namespace

// Record descriptions, found through Tag<T> by argument-dependent lookup.

constexpr auto json_record(codec::Tag<ChainKey>) {
  // The strings in these descriptions are the stored format. A member can be renamed freely, but a
  // changed string no longer matches pickles already written.
  return codec::record<ChainKey>("ChainKey", codec::required("key", &ChainKey::key),
                                 codec::required("index", &ChainKey::index))
      .object_only();
}

constexpr auto json_record(codec::Tag<MessageKey>) {
  return codec::record<MessageKey>("MessageKey", codec::required("key", &MessageKey::key),
                                   codec::required("index", &MessageKey::index))
      .object_only();
}

constexpr auto json_record(codec::Tag<SessionKeys>) {
  return codec::record<SessionKeys>("SessionKeys",
                                    codec::required("identity_key", &SessionKeys::identity_key),
                                    codec::required("base_key", &SessionKeys::base_key),
                                    codec::required("one_time_key", &SessionKeys::one_time_key))
      .object_only();
}

// Three JSON names differ from their members: chain is stored as hkdf_ratchet, skipped as
// skipped_message_keys and count as ratchet_count. The skipped keys sit in an {"inner": [...]}
// object with their own limit.
constexpr auto json_record(codec::Tag<ReceivingChain>) {
  return codec::record<ReceivingChain>(
             "ReceivingChain", codec::required("ratchet_key", &ReceivingChain::ratchet_key),
             codec::required("hkdf_ratchet", &ReceivingChain::chain),
             codec::required("skipped_message_keys", &ReceivingChain::skipped)
                 .via<InnerList<kMaxSkippedMessageKeys>>(),
             codec::defaulted("ratchet_count", &ReceivingChain::count))
      .object_only();
}

// The id counter can also be found under the alias key_id. All three maps use decimal string keys
// through KeyIdMap. An absent pinned map is left out altogether, unlike the absent fallback keys
// below, which are described as null.
constexpr auto json_record(codec::Tag<OneTimeKeys>) {
  return codec::record<OneTimeKeys>(
             "OneTimeKeys",
             codec::required("next_key_id", &OneTimeKeys::next_key_id).with_alias("key_id"),
             codec::required("public_keys", &OneTimeKeys::public_keys).via<KeyIdMap>(),
             codec::required("private_keys", &OneTimeKeys::private_keys).via<KeyIdMap>(),
             codec::optional_field("pinned", &OneTimeKeys::pinned, codec::Absent::OmitKey)
                 .via<KeyIdMap>())
      .object_only();
}

constexpr auto json_record(codec::Tag<FallbackKey>) {
  return codec::record<FallbackKey>("FallbackKey", codec::required("key_id", &FallbackKey::key_id),
                                    codec::required("key", &FallbackKey::key),
                                    codec::required("published", &FallbackKey::published))
      .object_only();
}

// This key_id belongs to the set as a whole and is separate from the key_id that each stored
// fallback key carries.
constexpr auto json_record(codec::Tag<FallbackKeys>) {
  return codec::record<FallbackKeys>(
             "FallbackKeys", codec::required("key_id", &FallbackKeys::key_id),
             codec::optional_field("fallback_key", &FallbackKeys::fallback_key,
                                   codec::Absent::WriteNull),
             codec::optional_field("previous_fallback_key", &FallbackKeys::previous_fallback_key,
                                   codec::Absent::WriteNull))
      .object_only();
}

// Account state and JSON nest alike, so this description serves both reading and writing, with no
// form in between. The signing key is a variant and goes through its own codec below.
constexpr auto json_record(codec::Tag<AccountState>) {
  return codec::record<AccountState>(
             "Account", codec::required("signing_key", &AccountState::signing_key),
             codec::required("diffie_hellman_key", &AccountState::diffie_hellman_key),
             codec::required("one_time_keys", &AccountState::one_time_keys),
             codec::required("fallback_keys", &AccountState::fallback_keys))
      .object_only();
}

}  // namespace zelk::olm

namespace zelk::codec {

// {"Known": n} or {"Unknown": null}.
template <>
struct Json<olm::RatchetCount> {
  // A known count of 5 is written as {"Known":5}, and an empty one as {"Unknown":null}.
  static void write(Writer& w, const olm::RatchetCount& v) {
    w.begin_object();
    if (v.known) {
      w.key("Known");
      w.integer(*v.known);
    } else {
      w.key("Unknown");
      w.null();
    }
    w.end_object();
  }
  [[nodiscard]] static Status read(Reader& r, olm::RatchetCount& out) {
    static constexpr std::string_view kNames[] = {"Known", "Unknown"};
    Tagged tag;
    // begin_tagged gives the variant's name and whether data follows it. The data has to be read
    // before end_tagged closes the value.
    if (auto st = begin_tagged(r, tag, "enum RatchetCount"); !st) return st;
    if (tag.name == "Known") {
      // Without data there is no number to take, so a bare Known is refused and not read as 0.
      if (!tag.has_data)
        return std::unexpected(
            r.error_at_last(JsonErrorKind::InvalidType, "unit variant, expected newtype variant"));
      std::uint64_t n = 0;
      if (auto st = r.read_integer(n); !st) return st;
      out.known = n;
    } else if (tag.name == "Unknown") {
      // Unknown is accepted with no data at all or with null; other data is an error.
      if (tag.has_data) {
        if (auto st = r.read_null("unit variant"); !st) return st;
      }
      // The target may still hold a count from before, so it has to be cleared explicitly.
      out.known.reset();
    } else {
      return std::unexpected(unknown_variant(r, kNames));
    }
    return end_tagged(r, tag);
  }
};

// {"Normal": [32 numbers]} or {"Expanded": [64 numbers]}.
template <>
struct Json<olm::SigningKey> {
  // A normal key is stored as its 32-byte seed alone, an expanded key as all 64 bytes. std::get
  // throws if the variant holds neither of the two.
  static void write(Writer& w, const olm::SigningKey& v) {
    w.begin_object();
    if (const auto* normal = std::get_if<olm::NormalSigningKey>(&v)) {
      w.key("Normal");
      Json<olm::Secret32>::write(w, normal->seed);
    } else {
      w.key("Expanded");
      Json<olm::Secret<64>>::write(w, std::get<olm::ExpandedSigningKey>(v).key);
    }
    w.end_object();
  }
  [[nodiscard]] static Status read(Reader& r, olm::SigningKey& out) {
    static constexpr std::string_view kNames[] = {"Normal", "Expanded"};
    Tagged tag;
    if (auto st = begin_tagged(r, tag, "enum SigningKey"); !st) return st;
    // The name is checked before the data, so an unknown variant is reported as such even when it
    // has no data.
    if (tag.name != "Normal" && tag.name != "Expanded")
      return std::unexpected(unknown_variant(r, kNames));
    if (!tag.has_data)
      return std::unexpected(
          r.error_at_last(JsonErrorKind::InvalidType, "unit variant, expected newtype variant"));
    if (tag.name == "Normal") {
      // The key is read into a local and moved out only on success, so a failed key read leaves
      // the caller's signing key as it was.
      olm::NormalSigningKey k;
      if (auto st = Json<olm::Secret32>::read(r, k.seed); !st) return st;
      out = std::move(k);
    } else {
      olm::ExpandedSigningKey k;
      if (auto st = Json<olm::Secret<64>>::read(r, k.key); !st) return st;
      out = std::move(k);
    }
    return end_tagged(r, tag);
  }
};

// An object whose "type" ("active" or "inactive"), at any position, names the variant; the
// variant's fields follow the type when written.
template <>
struct Json<olm::SendingRatchet> {
  static void write(Writer& w, const olm::SendingRatchet& v) {
    w.begin_object();
    w.key("type");
    if (const auto* a = std::get_if<olm::ActiveSendingRatchet>(&v)) {
      w.string("active");
      // Filled by position in the order ActiveForm declares its members, with the inner braces
      // making the nested pair. This copies the secret keys into the form for the time of writing.
      // ratchet_public has no place in the form and is not stored.
      const olm::ActiveForm form{
          a->parent_ratchet_key, a->count, {a->root_key, a->ratchet_key}, a->chain};
      // Adds only the fields, because the object is already open and holds "type".
      write_record_fields(w, form, json_record(Tag<olm::ActiveForm>{}));
    } else {
      const auto& i = std::get<olm::InactiveSendingRatchet>(v);
      w.string("inactive");
      const olm::InactiveForm form{{i.root_key}, i.ratchet_key, i.count};
      write_record_fields(w, form, json_record(Tag<olm::InactiveForm>{}));
    }
    w.end_object();
  }
  [[nodiscard]] static Status read(Reader& r, olm::SendingRatchet& out) {
    static constexpr std::string_view kNames[] = {"active", "inactive"};
    // Tested before the search, so that a value of another kind is reported as a wrong type and
    // not as a missing "type".
    if (r.peek() != Token::BeginObject)
      return std::unexpected(r.invalid_type("internally tagged enum SendingRatchet"));
    // The variant must be known before its fields can be read, yet "type" may come last. The
    // search therefore has to leave the reader at the start of the object, since read_record below
    // reads the same object whole. Neither form lists "type", so that second pass meets it as an
    // extra key.
    auto type = find_string_member(r, "type");
    if (!type) return std::unexpected(std::move(type.error()));
    // The result has two layers: the outer one fails on a JSON error, the inner one is empty when
    // the object has no "type".
    if (!*type) return std::unexpected(r.error_at_next(JsonErrorKind::MissingField, "`type`"));
    if (**type == "active") {
      olm::ActiveForm form;
      if (auto st = read_record(r, form, json_record(Tag<olm::ActiveForm>{})); !st) return st;
      // ratchet_public was never stored, so a ratchet read back starts without it, whatever it
      // held when written.
      out = olm::ActiveSendingRatchet{.parent_ratchet_key = form.parent_ratchet_key,
                                      .count = form.ratchet_count,
                                      .root_key = std::move(form.active_ratchet.root_key),
                                      .ratchet_key = std::move(form.active_ratchet.ratchet_key),
                                      .chain = std::move(form.symmetric_key_ratchet),
                                      .ratchet_public = std::nullopt};
    } else if (**type == "inactive") {
      olm::InactiveForm form;
      if (auto st = read_record(r, form, json_record(Tag<olm::InactiveForm>{})); !st) return st;
      // Here the root key is lifted out of its one-member wrapper; the writer puts it back with
      // the inner braces.
      out = olm::InactiveSendingRatchet{std::move(form.root_key.key), form.ratchet_key,
                                        form.ratchet_count};
    } else {
      return std::unexpected(unknown_variant(r, kNames));
    }
    return {};
  }
};

// The keys are spelled out by hand and must match the description of SessionForm, which the reader
// uses. The config is written every time, although the reader can do without it.
void Json<olm::SessionState>::write(Writer& w, const olm::SessionState& v) {
  w.begin_object();
  w.key("session_keys");
  Json<olm::SessionKeys>::write(w, v.keys);
  w.key("sending_ratchet");
  Json<olm::SendingRatchet>::write(w, v.sending);
  w.key("receiving_chains");
  olm::InnerList<olm::kMaxReceivingChains>::write(w, v.receiving);
  w.key("config");
  w.begin_object();
  w.key("version");
  w.string(olm::kVersion);
  w.end_object();
  w.end_object();
}

Status Json<olm::SessionState>::read(Reader& r, olm::SessionState& out) {
  // Reading goes into a local form first, so a pickle that fails to parse or has another version
  // leaves the caller's state untouched.
  olm::SessionForm form;
  if (auto st = read_record(r, form, json_record(Tag<olm::SessionForm>{})); !st) return st;
  // A missing config passes, because the form's version starts as "V1". The test has to come
  // before the moves below.
  if (form.config.version != olm::kVersion)
    return std::unexpected(
        r.error_at_last(JsonErrorKind::InvalidValue, "session config version, expected `V1`"));
  out.keys = form.session_keys;
  out.sending = std::move(form.sending_ratchet);
  out.receiving = std::move(form.receiving_chains);
  return {};
}

void Json<olm::AccountState>::write(Writer& w, const olm::AccountState& v) {
  write_record(w, v, json_record(Tag<olm::AccountState>{}));
}

Status Json<olm::AccountState>::read(Reader& r, olm::AccountState& out) {
  // Reads straight into the caller's state, with no form in between as there is for sessions.
  return read_record(r, out, json_record(Tag<olm::AccountState>{}));
}

}  // namespace zelk::codec

namespace zelk::olm {

// The JSON carries the root, ratchet and chain keys themselves, so the encoder is told that the
// content is secret and the text is returned as SecretText.
SecretText write_session_pickle(const SessionState& state) {
  return SecretText(codec::encode(state, codec::Sensitivity::Secret));
}

// Failures come back as the codec's own JsonError, not as an OlmError, so a caller that needs
// BadPickle has to convert them.
std::expected<SessionState, codec::JsonError> read_session_pickle(std::string_view json) {
  return codec::decode<SessionState>(json);
}

// The account's JSON holds the signing key, the Diffie-Hellman key and the private one-time keys,
// so it gets the same treatment as a session's.
SecretText write_account_pickle(const AccountState& state) {
  return SecretText(codec::encode(state, codec::Sensitivity::Secret));
}

std::expected<AccountState, codec::JsonError> read_account_pickle(std::string_view json) {
  return codec::decode<AccountState>(json);
}

}  // namespace zelk::olm
