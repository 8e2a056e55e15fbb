// The strict JSON record codec: the one reader and writer of every stored or received record.
//
// Owns the compact writer (declaration order, exact string escaping, integers in plain decimal),
// the strict reader (object and array forms, repeated and missing keys, exact integer widths,
// fixed byte arrays, only whitespace after the value, line and column in every error) and the
// declarative description of a record's fields. Used by records, olm, session and transport.
// No global state: a Reader or Writer is a plain value for one thread at a time.
//
// ---------------------------------------------------------------------------------------------
// Describing a record. Put a constexpr `json_record` function next to the struct (found by
// argument-dependent lookup through `codec::Tag<T>`); the struct's default member initialisers
// are the defaults of the keys that may be missing:
//
//   struct Member { Key32 identity; std::string nickname; Id16 leg; std::uint32_t epoch = 0; };
//   constexpr auto json_record(codec::Tag<Member>) {
//     return codec::record<Member>("Member",
//         codec::required("identity", &Member::identity),
//         codec::required("nickname", &Member::nickname),
//         codec::required("leg", &Member::leg),
//         codec::defaulted("epoch", &Member::epoch));
//   }
//   std::string text = codec::encode(member);
//   std::expected<Member, codec::JsonError> back = codec::decode<Member>(text);
//
// Field kinds: `required` (missing key refused in both forms), `defaulted` (missing key keeps
// the initialiser), `optional_field` on a std::optional member (missing key or null gives
// absent; written per `Absent`: key left out or null). Modifiers: `.with_alias("old_key")`
// accepts a second key for the same field (both present: duplicate field), `.required_in_array()`
// makes an optional field required in the array form, `.via<Codec>()` codes the value (the inner
// value of an optional) with `Codec`. Records read objects (any key order, unknown keys skipped,
// repeated key refused) and arrays (positional); `.object_only()` on the record refuses the array
// form.
//
// Enumerations without data: a constexpr `json_enum` function, names in value order 0, 1, ...:
//   constexpr auto json_enum(codec::Tag<Role>) {
//     return codec::enumeration<Role>("Role", {"Owner", "Admin", "Member"});
//   }
// written as the name's string; read from the string or from {"Name":null}.
//
// Custom value types (the extension point). Specialise `zelk::codec::Json<T>` (at namespace
// zelk or global scope, visible wherever T is coded), or write a codec struct of the same shape
// and attach it to one field with `.via<Codec>()`:
//
//   template <> struct zelk::codec::Json<session::ConversationState> {
//     static void write(Writer& w, const session::ConversationState& s) {
//       if (!s.carries_violation()) return w.string(state_kind_name(s.kind));
//       w.begin_object(); w.key(state_kind_name(s.kind));
//       Json<session::Violation>::write(w, s.violation); w.end_object();
//     }
//     static Status read(Reader& r, session::ConversationState& out) {
//       Tagged tag;
//       if (auto st = begin_tagged(r, tag, "enum ConversationState"); !st) return st;
//       ... look tag.name up (else return std::unexpected(unknown_variant(r, names)));
//       if (tag.has_data) { read the Violation with Json<Violation>::read(r, ...) }
//       return end_tagged(r, tag);
//     }
//   };
//
// `read` consumes exactly one JSON value from the Reader and returns an error value on any
// fault (it may leave `out` half-filled; callers discard it). `write` writes exactly one value
// and cannot fail. Both work on the same token stream as the built-in kinds, so nesting,
// positions in errors and the depth limit come for free. Helpers below: `begin_tagged` /
// `end_tagged` (externally tagged variants), `find_string_member` (a tag such as "type" at any
// position: look ahead, then read the object as a record whose unknown "type" key is skipped),
// `write_record_fields` (fields without braces, after a tag key), `AtMost<N>` (bounded lists).
// Objects with free keys (maps) are read with `begin_object` / `next_key` / value / repeat.
// ---------------------------------------------------------------------------------------------
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <forward_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "base/ids.h"

namespace zelk::codec {

// ----- Errors ----------------------------------------------------------------------------------

// Each kind with its fixed leading text and what stands between that text and the detail.
#define ZELK_JSON_ERRORS(X)                                      \
  /* not JSON at all, as the JSON parser reports it */           \
  X(Syntax, "syntax error", " ")                                 \
  /* something other than whitespace after the value */          \
  X(TrailingCharacters, "trailing characters", " ")              \
  /* arrays and objects nested deeper than the reader allows */  \
  X(DepthLimit, "recursion limit exceeded", " ")                 \
  /* texts of 4 GiB or more */                                   \
  X(InputTooLarge, "input too large", " ")                       \
  /* a value of the wrong JSON type */                           \
  X(InvalidType, "invalid type", ": ")                           \
  /* the right JSON type but a value outside the allowed ones */ \
  X(InvalidValue, "invalid value", ": ")                         \
  /* an array or map with the wrong number of elements */        \
  X(InvalidLength, "invalid length", " ")                        \
  /* a string that names no variant of an enumeration */         \
  X(UnknownVariant, "unknown variant", ", ")                     \
  /* a required key that did not appear */                       \
  X(MissingField, "missing field", " ")                          \
  /* a known key that appeared twice */                          \
  X(DuplicateField, "duplicate field", " ")

enum class JsonErrorKind : std::uint8_t { ZELK_JSON_ERRORS(ZELK_ERROR_KIND) };

// The fixed leading text of each kind: "missing field", "invalid type", ...
std::string_view json_error_kind_text(JsonErrorKind kind);

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  // What follows the kind's text: "`name`" for missing and duplicate fields, "string, expected
  // u32" for invalid types, "expected one of `A`, `B`" for an unknown variant. Never holds the
  // contents of a string value (an unknown variant's name is not shown either), so an error
  // cannot carry a piece of a secret text or of a peer's message into a log.
  std::string detail;
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes of the line read up to the fault

  // "missing field `name` at line 1 column 20", "invalid type: string, expected u32 at line 1
  // column 9", "unknown variant, expected one of `A`, `B` at line 1 column 4", "trailing
  // characters at line 2 column 1".
  std::string text() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

using Status = std::expected<void, JsonError>;

// ----- Reader ----------------------------------------------------------------------------------

namespace detail {
// The integer types a record can hold (characters and bool are not numbers here).
template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Levels of nested arrays and objects a reader accepts; the outermost counts as one.
inline constexpr std::size_t kDefaultMaxDepth = 127;

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
};

enum class Token : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // a number with a fraction or exponent, -0, or an integer outside 64 bits
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
  End,  // after the value
};

// One JSON text, read from front to back by the value codecs as a stream of tokens, which are
// taken from the text one at a time as the codecs ask for them: reading is linear in the text
// and builds nothing but the values read. The syntax is checked as the tokens are taken (UTF-8
// validated, escapes well-formed, numbers in range, nothing but whitespace after the value,
// nesting bounded; a text it refuses is described in the words of nlohmann-json's parser), and
// a text with a fault anywhere is refused with that fault, whatever the codecs have read before
// it: `parse` checks the whole text before it hands out a token, `read_whole` goes on checking
// after the codec. Errors name the line and column in the text, which must outlive the Reader,
// as must every view the Reader gives out. The only storage of its own, strings that held
// escapes, is wiped when the Reader goes, since the text may be a pickle holding secret keys.
class Reader {
 public:
  // Checks the whole text, then stands at its first token.
  [[nodiscard]] static std::expected<Reader, JsonError> parse(std::string_view text,
                                                              ParseOptions options = {});
  // Reads one whole text with `read`, a callable that takes the Reader and returns a Status, in
  // a single pass: the text is checked as `read` takes its tokens, and what `read` did not
  // reach is checked after it, whatever it returned. The result is the one of parse, then
  // `read`, then finish: a syntax fault anywhere in the text first, then `read`'s own error,
  // then a value left unread.
  template <class Read>
  [[nodiscard]] static Status read_whole(std::string_view text, ParseOptions options, Read&& read) {
    auto reader = start(text, options);
    if (!reader) return std::unexpected(std::move(reader.error()));
    Status status = read(*reader);
    return reader->conclude(std::move(status));
  }
  ~Reader();
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next token (End after the whole value).
  Token peek() const { return next_.kind; }

  // Each reads one value of its type, or fails with an invalid-type error naming `expected`
  // and leaves the reader where it was.
  [[nodiscard]] Status read_null(std::string_view expected);
  [[nodiscard]] Status read_bool(bool& out);
  // An integer of exactly I's width: a float or a string is an invalid type ("expected u32"),
  // an integer outside I's range an invalid value.
  template <detail::integer I>
  [[nodiscard]] Status read_integer(I& out) {
    const Lexed& e = next_;
    if (e.kind != Token::Unsigned && e.kind != Token::Signed) {
      return std::unexpected(invalid_type(detail::integer_name<I>()));
    }
    bool fits = false;
    if (e.kind == Token::Unsigned) {
      fits = e.bits <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    } else if constexpr (std::is_signed_v<I>) {
      fits = static_cast<std::int64_t>(e.bits) >= std::numeric_limits<I>::min();
    }
    if (!fits) return std::unexpected(out_of_range(detail::integer_name<I>()));
    out = static_cast<I>(e.bits);
    advance();
    return {};
  }
  [[nodiscard]] Status read_string(std::string& out);
  // A view into the text (or, for a string with escapes, into the Reader's own storage),
  // valid while both live.
  [[nodiscard]] Status read_string_view(std::string_view& out, std::string_view expected);

  // Containers. After `begin_object`, loop on `next_key`: true gives the key with the reader at
  // its value (which the caller must read or skip), false means the object ended (its "}" is
  // consumed). After `begin_array`, loop on `next_element`: true means a value follows, false
  // that the array ended (its "]" is consumed).
  [[nodiscard]] Status begin_object(std::string_view expected);
  [[nodiscard]] bool next_key(std::string_view& key);
  [[nodiscard]] Status begin_array(std::string_view expected);
  [[nodiscard]] bool next_element();
  // Skips one whole value, however nested, without building anything.
  void skip_value();
  // Reads an array of exactly out.size() integers 0 to 255 written without whitespace
  // ("[12,0,255]"), the form the writer gives every key and id, in one step rather than token by
  // token. True when it did, and the reader then stands after the array; false, and the reader
  // unmoved, for any other value, which the caller then reads element by element (and describes
  // any fault of). `out` may be written either way.
  [[nodiscard]] bool read_compact_bytes(std::span<std::uint8_t> out);

  // Look-ahead: remember a position and come back to it.
  struct Checkpoint;
  Checkpoint checkpoint() const;
  void restore(const Checkpoint& checkpoint);

  // Errors placed at the next token (the value about to be read) or at the last one consumed
  // (a key just read, a closing bracket, a string that turned out to name nothing).
  JsonError error_at_next(JsonErrorKind kind, std::string detail) const;
  JsonError error_at_last(JsonErrorKind kind, std::string detail) const;
  // "invalid type: <the next value's JSON type>, expected <expected>".
  JsonError invalid_type(std::string_view expected) const;

  // Fails unless the whole value has been read.
  [[nodiscard]] Status finish() const;

 private:
  // The next token, taken from the text but not yet consumed.
  struct Lexed {
    std::uint64_t bits = 0;   // a number's value, a boolean
    std::uint32_t start = 0;  // offset of the token's first character
    std::uint32_t end = 0;    // offset just past the token
    Token kind = Token::End;
    bool escaped = false;  // a string or key with a reverse solidus between its quotes
  };
  // What the syntax check takes next, after the text it has checked.
  enum class Expect : std::uint8_t {
    Value,
    ValueOrEnd,  // just after "["
    Key,
    KeyOrEnd,  // just after "{"
    Colon,
    AfterValue,  // "," or the bracket that closes the container; the end after the outermost
    Nothing,     // the whole text is checked
  };
  Reader() = default;
  // A Reader at the start of the text, nothing checked yet: the text's size and its first bytes
  // are refused here, the rest as the tokens are taken.
  [[nodiscard]] static std::expected<Reader, JsonError> start(std::string_view text,
                                                              ParseOptions options);
  // Checks the text the tokens handed out have not reached; the result as read_whole gives it.
  [[nodiscard]] Status conclude(Status read);
  // Consumes the next token and takes the one after it from the text.
  void advance();
  // Each lexer writes the token into `t` in place, field by field: a token built elsewhere and
  // copied whole would be read back before the processor has its parts stored, on every token.
  // The token that begins at or after `at`, the end of a token: lexed again from text already
  // checked, or taken and checked.
  void lex(std::size_t at, Lexed& t);
  // Lexes text before checked_, which is known to be well-formed.
  void lex_checked_text(std::size_t at, Lexed& t) const;
  // Checks and takes the token at checked_. On a fault, which it records in fault_, and once the
  // whole text is checked, it gives End.
  void take_and_check(Lexed& t);
  // The parts of take_and_check. These three check the token at `i`, where the separator before
  // it ends, give it in `t` and note what may follow it, or note a fault.
  void check_key(std::size_t i, Lexed& t);
  void check_value(std::size_t i, Lexed& t);
  void close(std::size_t i, Lexed& t);
  // These check one string or number starting at `at` and fill `t`, or return false at a fault,
  // whose offset they leave in `at`.
  bool check_string(std::size_t& at, Lexed& t) const;
  bool check_number(std::size_t& at, Lexed& t) const;
  void fault_at(std::size_t offset, Lexed& t);
  // The contents of the next token, a string or key: a view into the text, or its decoded
  // form kept in escaped_.
  std::string_view string_of_next();
  // What stands between the quotes of the next token.
  std::string_view body_of_next() const;
  JsonError error_at(std::size_t offset, JsonErrorKind kind, std::string detail) const;
  std::string describe(const Lexed& e) const;
  JsonError out_of_range(std::string_view expected) const;
  void wipe_storage();

  std::string_view input_;
  Lexed next_;
  std::size_t last_end_ = 0;  // just past the last consumed token; 0 before the first
  // Decoded strings with escapes, see string_of_next; a list, since views of them are out.
  std::forward_list<std::string> escaped_;

  // The syntax check. It is level with the token handed out last or ahead of it, never behind:
  // everything before checked_ is well-formed as the start of a JSON text, and a Checkpoint
  // always lies there, so going back to one needs no check again.
  std::size_t checked_ = 0;  // the end of the last token checked
  std::size_t max_depth_ = kDefaultMaxDepth;
  std::string open_;  // "{" and "[" of the containers open at checked_, innermost last
  Expect expect_ = Expect::Value;
  std::optional<std::size_t> fault_;  // where the text stops being JSON, once the check got there
};

struct Reader::Checkpoint {
  Lexed next;
  std::size_t last_end = 0;
};

// ----- Writer ----------------------------------------------------------------------------------

enum class Sensitivity : std::uint8_t {
  Public,
  Secret,  // the buffer is wiped whenever it grows and when the writer goes untaken
};

// Compact JSON: no whitespace; commas and colons placed by the writer. Strings are escaped as
// the stored records require: `"` and `\` with a reverse solidus, \b \t \n \f \r, every other
// control character as \u00xx in lowercase hex, everything else as its UTF-8 bytes. Bytes that
// are not valid UTF-8 are written as U+FFFD, so the writer never produces text its reader
// refuses.
class Writer {
 public:
  explicit Writer(Sensitivity sensitivity = Sensitivity::Public) : sensitivity_(sensitivity) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool value);
  // Plain decimal, of any integer type.
  template <detail::integer I>
  void integer(I value) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    comma_ = true;
  }
  void string(std::string_view value);
  void key(std::string_view key);
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // One value that is already JSON text (for instance a record written by its own writer).
  void raw_value(std::string_view json);

  const std::string& text() const { return out_; }
  [[nodiscard]] std::string take();

 private:
  void before_value();
  void append(std::string_view s);
  void append(char c);

  Sensitivity sensitivity_;
  std::string out_;
  bool comma_ = false;  // a value or a container ended just before: the next item needs ","
};

// ----- Value codecs ----------------------------------------------------------------------------

template <class T>
struct Tag {};

template <class T>
struct Json;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct byte_array_size : std::integral_constant<std::size_t, 0> {};
template <std::size_t N>
struct byte_array_size<FixedBytes<N>> : std::integral_constant<std::size_t, N> {};
template <std::size_t N>
struct byte_array_size<std::array<std::uint8_t, N>> : std::integral_constant<std::size_t, N> {};

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class U>
struct unwrap_optional<std::optional<U>> {
  using type = U;
};

template <class T>
concept has_record = requires {
  json_record(Tag<T>{});
};
template <class T>
concept has_enum = std::is_enum_v<T> && requires {
  json_enum(Tag<T>{});
};

Status read_byte_array(Reader& r, std::span<std::uint8_t> out);

template <class Word>
Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Keys differ mostly in their length, which is compared first. Keys are short: up to 16 bytes
// they are compared as two words each, which may overlap, without a call to memcmp, and no byte
// outside either view is read.
constexpr bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if
    consteval {
      return a == b;
    }
  const char* const p = a.data();
  const char* const q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return ((load_word<std::uint64_t>(p) ^ load_word<std::uint64_t>(q)) |
            (load_word<std::uint64_t>(p + n - 8) ^ load_word<std::uint64_t>(q + n - 8))) == 0;
  }
  if (n >= 4) {
    return ((load_word<std::uint32_t>(p) ^ load_word<std::uint32_t>(q)) |
            (load_word<std::uint32_t>(p + n - 4) ^ load_word<std::uint32_t>(q + n - 4))) == 0;
  }
  // One to three bytes are all among the first, the middle and the last.
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}
void write_byte_array(Writer& w, std::span<const std::uint8_t> bytes);
}  // namespace detail

// The built-in kinds: bool, integers of every width, std::string, FixedBytes<N> and
// std::array<uint8_t, N> (arrays of exactly N numbers 0..255), std::vector (arrays),
// std::optional (null when absent), enumerations with `json_enum`, records with `json_record`.
// Specialise Json<T> for anything else (see the top of this file).
template <class T>
struct Json {
  static void write(Writer& w, const T& v);
  [[nodiscard]] static Status read(Reader& r, T& out);
};

// ----- Record descriptions ---------------------------------------------------------------------

enum class Missing : std::uint8_t {
  Required,             // a missing key fails the read (both forms)
  Default,              // a missing key keeps the default (both forms)
  DefaultInObjectForm,  // missing key in an object keeps the default; short arrays fail
};

// How an absent optional is written.
enum class Absent : std::uint8_t { OmitKey, WriteNull };

template <class T, class M, class C>
struct Field {
  using Owner = T;
  using Member = M;
  using Value = typename detail::unwrap_optional<M>::type;
  using Codec = C;
  static constexpr bool kOptional = detail::is_optional<M>::value;

  std::string_view key;
  M T::*member;
  Missing missing;
  Absent absent;
  std::string_view alias;

  constexpr bool matches(std::string_view k) const {
    return detail::same_key(k, key) || (!alias.empty() && detail::same_key(k, alias));
  }
  constexpr Field with_alias(std::string_view other_key) const {
    Field f = *this;
    f.alias = other_key;
    return f;
  }
  constexpr Field required_in_array() const {
    Field f = *this;
    f.missing = Missing::DefaultInObjectForm;
    return f;
  }
  template <class C2>
  constexpr Field<T, M, C2> via() const {
    return {key, member, missing, absent, alias};
  }
};

template <class T, class M>
constexpr auto required(std::string_view key, M T::*member) {
  return Field<T, M, Json<typename detail::unwrap_optional<M>::type>>{
      key, member, Missing::Required, Absent::WriteNull, {}};
}
template <class T, class M>
constexpr auto defaulted(std::string_view key, M T::*member) {
  return Field<T, M, Json<typename detail::unwrap_optional<M>::type>>{
      key, member, Missing::Default, Absent::WriteNull, {}};
}
template <class T, class U>
constexpr auto optional_field(std::string_view key, std::optional<U> T::*member, Absent absent) {
  return Field<T, std::optional<U>, Json<U>>{key, member, Missing::Default, absent, {}};
}

enum class Forms : std::uint8_t { ObjectOrArray, ObjectOnly };

template <class T, class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
  Forms forms = Forms::ObjectOrArray;
  // No key or alias names two fields, so a key that matches a field matches no other.
  bool distinct_keys = false;

  static constexpr std::size_t kCount = sizeof...(F);
  constexpr Record object_only() const {
    Record r = *this;
    r.forms = Forms::ObjectOnly;
    return r;
  }
};

namespace detail {
// Whether no two fields share a key or an alias.
template <class... F>
constexpr bool distinct_keys(const F&... fields) {
  constexpr std::size_t n = sizeof...(F);
  const std::array<std::string_view, n> keys = {fields.key...};
  const std::array<std::string_view, n> aliases = {fields.alias...};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (std::string_view a : {keys[i], aliases[i]}) {
        for (std::string_view b : {keys[j], aliases[j]}) {
          if (!a.empty() && a == b) return false;
        }
      }
      if (keys[i].empty() && keys[j].empty()) return false;
    }
  }
  return true;
}
}  // namespace detail

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, T> && ...), "fields of another struct");
  static_assert(sizeof...(F) <= 64, "too many fields");
  return Record<T, F...>{name, std::tuple<F...>{fields...}, Forms::ObjectOrArray,
                         detail::distinct_keys(fields...)};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<std::string_view, N> names;
};
template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(std::string_view name, const std::string_view (&names)[N]) {
  Enumeration<E, N> e{name, {}};
  for (std::size_t i = 0; i < N; ++i) e.names[i] = names[i];
  return e;
}

// ----- Helpers for custom codecs ---------------------------------------------------------------

// An externally tagged variant: a bare string names a variant without data; an object with
// exactly one key names the variant and holds its data as the key's value. After
// `begin_tagged` with `has_data` true the reader stands at the data, which the caller reads
// (a unit variant reads a null there); then `end_tagged` checks that no second key follows.
struct Tagged {
  std::string_view name;
  bool has_data = false;
};
[[nodiscard]] Status begin_tagged(Reader& r, Tagged& out, std::string_view expected);
[[nodiscard]] Status end_tagged(Reader& r, const Tagged& tag);
// "unknown variant, expected one of `A`, `B`", placed at the name just read. The name itself
// is not shown: it is the content of a string, and errors never carry those.
JsonError unknown_variant(const Reader& r, std::span<const std::string_view> names);

// Looks ahead into the object that comes next for the member `key` and gives its string value
// (a view into the reader), or none when the next value is not an object or has no such key.
// The reader is left where it was. A non-string value or a repeated key fails.
[[nodiscard]] std::expected<std::optional<std::string_view>, JsonError> find_string_member(
    Reader& r, std::string_view key);

namespace detail {

template <class T, class F>
Status read_field(Reader& r, T& out, const F& f) {
  auto& slot = out.*(f.member);
  if constexpr (F::kOptional) {
    if (r.peek() == Token::Null) {
      slot.reset();
      return r.read_null("null");
    }
    typename F::Value v{};
    auto st = F::Codec::read(r, v);
    if (st) slot = std::move(v);
    return st;
  } else {
    return F::Codec::read(r, slot);
  }
}

template <class T, class F>
void write_field(Writer& w, const T& v, const F& f) {
  const auto& slot = v.*(f.member);
  if constexpr (F::kOptional) {
    if (!slot.has_value()) {
      if (f.absent == Absent::OmitKey) return;
      w.key(f.key);
      w.null();
      return;
    }
    w.key(f.key);
    F::Codec::write(w, *slot);
  } else {
    w.key(f.key);
    F::Codec::write(w, slot);
  }
}

template <class T, class... F, std::size_t... I>
Status read_field_at(std::size_t index, Reader& r, T& out, const std::tuple<F...>& fields,
                     std::index_sequence<I...>) {
  Status st;
  ((index == I ? (void)(st = read_field(r, out, std::get<I>(fields))) : (void)0), ...);
  return st;
}

template <class... F, std::size_t... I>
std::size_t find_field(std::string_view key, const std::tuple<F...>& fields,
                       std::index_sequence<I...>) {
  std::size_t found = sizeof...(F);
  ((found == sizeof...(F) && std::get<I>(fields).matches(key) ? (void)(found = I) : (void)0), ...);
  return found;
}

template <class... F, std::size_t... I>
void field_facts(const std::tuple<F...>& fields, std::string_view* keys, std::string_view* aliases,
                 Missing* missing, std::index_sequence<I...>) {
  ((keys[I] = std::get<I>(fields).key, aliases[I] = std::get<I>(fields).alias,
    missing[I] = std::get<I>(fields).missing),
   ...);
}

JsonError missing_field(const Reader& r, std::string_view key);
JsonError duplicate_field(const Reader& r, std::string_view key);
JsonError struct_length(const Reader& r, std::size_t length, std::string_view name,
                        std::size_t count);
std::string struct_expectation(std::string_view name);

}  // namespace detail

// Writes the fields of `v` in declaration order, without the surrounding braces.
template <class T, class... F>
void write_record_fields(Writer& w, const T& v, const Record<T, F...>& rec) {
  std::apply([&](const F&... f) { (detail::write_field(w, v, f), ...); }, rec.fields);
}

template <class T, class... F>
void write_record(Writer& w, const T& v, const Record<T, F...>& rec) {
  w.begin_object();
  write_record_fields(w, v, rec);
  w.end_object();
}

// Reads `out` (reset to T{} first) in the object or array form described by `rec`.
template <class T, class... F>
[[nodiscard]] Status read_record(Reader& r, T& out, const Record<T, F...>& rec) {
  constexpr std::size_t n = sizeof...(F);
  using Seq = std::index_sequence_for<F...>;
  std::array<std::string_view, n> keys{};
  std::array<std::string_view, n> aliases{};
  std::array<Missing, n> missing{};
  detail::field_facts(rec.fields, keys.data(), aliases.data(), missing.data(), Seq{});
  out = T{};

  if (r.peek() == Token::BeginObject) {
    (void)r.begin_object("");
    std::array<bool, n> seen{};
    std::string_view key;
    // Writers give the fields in their order, so the key after field i is most likely field
    // i + 1's; it is tried first when no other field can match that key.
    std::size_t after = 0;
    while (r.next_key(key)) {
      const bool in_order = rec.distinct_keys && after < n &&
                            (detail::same_key(key, keys[after]) ||
                             (!aliases[after].empty() && detail::same_key(key, aliases[after])));
      const std::size_t i = in_order ? after : detail::find_field(key, rec.fields, Seq{});
      if (i == n) {
        r.skip_value();
        continue;
      }
      if (seen[i]) return std::unexpected(detail::duplicate_field(r, keys[i]));
      seen[i] = true;
      after = i + 1;
      if (auto st = detail::read_field_at(i, r, out, rec.fields, Seq{}); !st) return st;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && missing[i] == Missing::Required)
        return std::unexpected(detail::missing_field(r, keys[i]));
    }
    return {};
  }
  if (r.peek() == Token::BeginArray && rec.forms == Forms::ObjectOrArray) {
    (void)r.begin_array("");
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element()) {
        for (std::size_t j = i; j < n; ++j) {
          if (missing[j] != Missing::Default)
            return std::unexpected(detail::struct_length(r, j, rec.name, n));
        }
        return {};
      }
      if (auto st = detail::read_field_at(i, r, out, rec.fields, Seq{}); !st) return st;
    }
    if (r.next_element()) {
      std::size_t length = n;
      do {
        r.skip_value();
        ++length;
      } while (r.next_element());
      return std::unexpected(detail::struct_length(r, length, rec.name, n));
    }
    return {};
  }
  return std::unexpected(r.invalid_type(detail::struct_expectation(rec.name)));
}

// A codec for std::vector fields that refuses more than Max elements.
template <std::size_t Max>
struct AtMost {
  template <class U>
  static void write(Writer& w, const std::vector<U>& v) {
    Json<std::vector<U>>::write(w, v);
  }
  template <class U>
  [[nodiscard]] static Status read(Reader& r, std::vector<U>& out);
};

// ----- Whole texts -----------------------------------------------------------------------------

// Compact JSON of `v`. Never fails.
template <class T, class C = Json<T>>
[[nodiscard]] std::string encode(const T& v, Sensitivity sensitivity = Sensitivity::Public) {
  Writer w(sensitivity);
  C::write(w, v);
  return w.take();
}

// Reads one whole text: exactly one value of T, then nothing but whitespace.
template <class T, class C = Json<T>>
[[nodiscard]] std::expected<T, JsonError> decode(std::string_view text, ParseOptions options = {}) {
  T value{};
  if (auto st = Reader::read_whole(text, options, [&](Reader& r) { return C::read(r, value); });
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  return value;
}

// ----- Json<T> for the built-in kinds ----------------------------------------------------------

namespace detail {
template <class E, std::size_t N>
Status read_enum(Reader& r, E& out, const Enumeration<E, N>& en) {
  Tagged tag;
  std::string expected = "enum ";
  expected += en.name;
  if (auto st = begin_tagged(r, tag, expected); !st) return st;
  std::size_t index = N;
  for (std::size_t i = 0; i < N; ++i) {
    if (en.names[i] == tag.name) index = i;
  }
  if (index == N) return std::unexpected(unknown_variant(r, en.names));
  if (tag.has_data) {
    if (auto st = r.read_null("unit"); !st) return st;
  }
  out = static_cast<E>(index);
  return end_tagged(r, tag);
}
}  // namespace detail

template <class T>
void Json<T>::write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (detail::integer<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (detail::byte_array_size<T>::value != 0) {
    if constexpr (requires { v.span(); })
      detail::write_byte_array(w, v.span());
    else
      detail::write_byte_array(w, std::span<const std::uint8_t>(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.has_value())
      Json<typename T::value_type>::write(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) Json<typename T::value_type>::write(w, e);
    w.end_array();
  } else if constexpr (detail::has_enum<T>) {
    constexpr auto en = json_enum(Tag<T>{});
    const auto index = static_cast<std::size_t>(std::to_underlying(v));
    // A value outside the enumeration is written as "", which its reader refuses, rather than
    // as some other variant.
    w.string(index < en.names.size() ? en.names[index] : std::string_view{});
  } else if constexpr (detail::has_record<T>) {
    constexpr auto rec = json_record(Tag<T>{});
    write_record(w, v, rec);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form: give the type a json_record or a Json<T>");
  }
}

template <class T>
Status Json<T>::read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (detail::integer<T>) {
    return r.read_integer(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (detail::byte_array_size<T>::value != 0) {
    if constexpr (requires { out.bytes; })
      return detail::read_byte_array(r, out.bytes);
    else
      return detail::read_byte_array(r, out);
  } else if constexpr (detail::is_optional<T>::value) {
    if (r.peek() == Token::Null) {
      out.reset();
      return r.read_null("null");
    }
    typename T::value_type v{};
    auto st = Json<typename T::value_type>::read(r, v);
    if (st) out = std::move(v);
    return st;
  } else if constexpr (detail::is_vector<T>::value) {
    if (auto st = r.begin_array("a sequence"); !st) return st;
    out.clear();
    while (r.next_element()) {
      // Read in place: a thread's messages are many and large.
      if (auto st = Json<typename T::value_type>::read(r, out.emplace_back()); !st) return st;
    }
    return {};
  } else if constexpr (detail::has_enum<T>) {
    constexpr auto en = json_enum(Tag<T>{});
    return detail::read_enum(r, out, en);
  } else if constexpr (detail::has_record<T>) {
    constexpr auto rec = json_record(Tag<T>{});
    return read_record(r, out, rec);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form: give the type a json_record or a Json<T>");
  }
}

template <std::size_t Max>
template <class U>
Status AtMost<Max>::read(Reader& r, std::vector<U>& out) {
  std::string expected = "a sequence of at most " + std::to_string(Max) + " elements";
  if (auto st = r.begin_array(expected); !st) return st;
  out.clear();
  while (r.next_element()) {
    if (out.size() == Max) {
      std::size_t length = Max;
      do {
        r.skip_value();
        ++length;
      } while (r.next_element());
      return std::unexpected(r.error_at_last(JsonErrorKind::InvalidLength,
                                             std::to_string(length) + ", expected " + expected));
    }
    U e{};
    if (auto st = Json<U>::read(r, e); !st) return st;
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace zelk::codec
