#include "codec/json_codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/wipe.h"

namespace zelk::codec {

namespace {

constexpr std::array kKindTexts = {ZELK_JSON_ERRORS(ZELK_ERROR_TEXT)};
#define ZELK_JSON_SEPARATOR(name, text, separator) std::string_view{separator},
constexpr std::array kSeparators = {ZELK_JSON_ERRORS(ZELK_JSON_SEPARATOR)};
#undef ZELK_JSON_SEPARATOR
static_assert(all_texts_given(kKindTexts) && all_texts_given(kSeparators));

// Grows `v` to hold `extra` more elements, wiping the buffer it leaves behind: the tape of a
// pickle holds secret key bytes, and a plain reallocation would free them unwiped.
template <class T>
void reserve_wiping(std::vector<T>& v, std::size_t extra) {
  if (v.size() + extra <= v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(std::max({v.capacity() * 2, v.size() + extra, std::size_t{64}}));
  bigger.insert(bigger.end(), v.begin(), v.end());
  wipe(v.data(), v.capacity() * sizeof(T));
  v.swap(bigger);
}

void reserve_wiping(std::string& s, std::size_t extra) {
  if (s.size() + extra <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max({s.capacity() * 2, s.size() + extra, std::size_t{64}}));
  bigger.append(s);
  wipe(s);
  s.swap(bigger);
}

// What nlohmann reports, without its "[json.exception...] parse error at ...: " prefix (our
// own position follows instead) and without the "last read" excerpt of the input.
std::string syntax_detail(const std::string& what) {
  std::string msg = what;
  constexpr std::string_view kLead = "syntax error ";
  if (auto at = msg.find(kLead); at != std::string::npos) msg = msg.substr(at + kLead.size());
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto at = msg.find(kLastRead); at != std::string::npos) {
    auto tail = msg.rfind("'; expected ");
    std::string rest = (tail != std::string::npos && tail >= at + kLastRead.size() - 1)
                           ? msg.substr(tail + 1)
                           : std::string{};
    msg = msg.substr(0, at) + rest;
  }
  return msg;
}

// Feeds nlohmann's lexer one character at a time and counts how many it has taken, which
// gives every SAX event the offset where its token ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char* base_;
  std::size_t* consumed_;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string_view json_error_kind_text(JsonErrorKind kind) {
  return error_text(kKindTexts, kind);
}

std::string JsonError::text() const {
  std::string out(error_text(kKindTexts, kind));
  if (!detail.empty()) {
    out += error_text(kSeparators, kind);
    out += detail;
  }
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// ----- Parsing into the tape -------------------------------------------------------------------

class TapeBuilder {
 public:
  using json = nlohmann::json;

  TapeBuilder(Reader& reader, std::string_view text, std::size_t max_depth)
      : reader_(reader), text_(text), max_depth_(max_depth) {}

  bool null() { return value(Token::Null, 0, false); }
  bool boolean(bool b) { return value(Token::Bool, b ? 1 : 0, false); }
  bool number_integer(json::number_integer_t v) {
    // nlohmann gives every non-negative integer to number_unsigned, so a zero here was written
    // "-0": these records read it as a float, never as an integer.
    if (v == 0) return value(Token::Float, store("-0"), true);
    return value(Token::Signed, std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(v)), true);
  }
  bool number_unsigned(json::number_unsigned_t v) { return value(Token::Unsigned, v, true); }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return value(Token::Float, store(text), true);
  }
  bool string(json::string_t& s) { return value(Token::String, store(s), false); }
  bool binary(json::binary_t&) { return false; }  // never produced by the JSON format
  bool start_object(std::size_t) { return open(Token::BeginObject); }
  bool key(json::string_t& k) {
    push(Token::Key, store(k), here(false));
    return true;
  }
  bool end_object() { return close(Token::EndObject); }
  bool start_array(std::size_t) { return open(Token::BeginArray); }
  bool end_array() { return close(Token::EndArray); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    if (!error_) {
      if (root_done_)
        error_ = reader_.error_at(position, JsonErrorKind::TrailingCharacters, {});
      else
        error_ = reader_.error_at(position, JsonErrorKind::Syntax, syntax_detail(ex.what()));
    }
    return false;
  }

  std::size_t* consumed() { return &consumed_; }
  std::optional<JsonError>& error() { return error_; }
  void finish() { push(Token::End, 0, static_cast<std::uint32_t>(text_.size())); }

 private:
  // The offset just past the token of the current event. A number ends only when the lexer has
  // seen the character after it, so that character, unless it was the end of the text, has
  // already been taken; a number's last character is always a digit.
  std::uint32_t here(bool number) const {
    std::size_t at = consumed_;
    if (number && at > 0 && !is_digit(text_[at - 1])) --at;
    return static_cast<std::uint32_t>(at);
  }

  std::uint64_t store(std::string_view s) {
    auto& arena = reader_.arena_;
    reserve_wiping(arena, s.size());
    const auto offset = static_cast<std::uint64_t>(arena.size());
    arena.append(s);
    return offset << 32 | static_cast<std::uint64_t>(s.size());
  }

  void push(Token kind, std::uint64_t bits, std::uint32_t end) {
    reserve_wiping(reader_.tape_, 1);
    reader_.tape_.push_back({bits, end, kind});
  }

  bool value(Token kind, std::uint64_t bits, bool number) {
    push(kind, bits, here(number));
    if (depth_ == 0) root_done_ = true;
    return true;
  }

  bool open(Token kind) {
    if (depth_ >= max_depth_) {
      error_ = reader_.error_at(consumed_, JsonErrorKind::DepthLimit, {});
      return false;
    }
    ++depth_;
    push(kind, 0, here(false));
    return true;
  }

  bool close(Token kind) {
    --depth_;
    return value(kind, 0, false);
  }

  Reader& reader_;
  std::string_view text_;
  std::size_t max_depth_;
  std::size_t consumed_ = 0;
  std::size_t depth_ = 0;
  bool root_done_ = false;
  std::optional<JsonError> error_;
};

std::expected<Reader, JsonError> Reader::parse(std::string_view text, ParseOptions options) {
  Reader reader;
  reader.input_ = text;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(reader.error_at(0, JsonErrorKind::InputTooLarge, {}));
  }
  // nlohmann skips a byte order mark before the value; JSON texts exchanged here have none, and
  // only whitespace may stand before the value.
  if (text.starts_with("\xef\xbb\xbf")) {
    return std::unexpected(reader.error_at(0, JsonErrorKind::Syntax,
                                           "while parsing value - unexpected byte order mark"));
  }
  reader.tape_.reserve(text.size() / 8 + 16);
  reader.arena_.reserve(text.size() / 4 + 16);
  TapeBuilder builder(reader, text, options.max_depth);
  CountingIterator first(text.data(), text.data(), builder.consumed());
  CountingIterator last(text.data() + text.size(), text.data(), builder.consumed());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The SAX parser reports faults through parse_error; only allocation can throw here.
    ok = false;
  }
  if (!ok) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(reader.error_at(*builder.consumed(), JsonErrorKind::Syntax, {}));
  }
  builder.finish();
  return reader;
}

Reader::~Reader() {
  wipe_storage();
}

Reader::Reader(Reader&& other) noexcept
    : input_(other.input_),
      tape_(std::move(other.tape_)),
      arena_(std::move(other.arena_)),
      pos_(other.pos_) {
  other.tape_.clear();
  other.arena_.clear();
  other.pos_ = 0;
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    wipe_storage();
    input_ = other.input_;
    tape_ = std::move(other.tape_);
    arena_ = std::move(other.arena_);
    pos_ = other.pos_;
    other.tape_.clear();
    other.arena_.clear();
    other.pos_ = 0;
  }
  return *this;
}

void Reader::wipe_storage() {
  if (tape_.capacity() != 0) wipe(tape_.data(), tape_.capacity() * sizeof(Event));
  tape_.clear();
  wipe(arena_);
}

std::string_view Reader::text_of(const Event& e) const {
  const auto offset = static_cast<std::size_t>(e.bits >> 32);
  const auto length = static_cast<std::size_t>(e.bits & 0xffffffffu);
  return std::string_view(arena_).substr(offset, length);
}

JsonError Reader::error_at(std::size_t offset, JsonErrorKind kind, std::string detail) const {
  offset = std::min(offset, input_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{kind, std::move(detail), line, offset - line_start};
}

JsonError Reader::error_at_next(JsonErrorKind kind, std::string detail) const {
  return error_at(tape_[pos_].end, kind, std::move(detail));
}

JsonError Reader::error_at_last(JsonErrorKind kind, std::string detail) const {
  const std::size_t at = pos_ == 0 ? 0 : tape_[pos_ - 1].end;
  return error_at(at, kind, std::move(detail));
}

std::string Reader::describe(const Event& e) const {
  switch (e.kind) {
    case Token::Null:
      return "null";
    case Token::Bool:
      return e.bits != 0 ? "boolean `true`" : "boolean `false`";
    case Token::Unsigned:
      return "integer `" + std::to_string(e.bits) + "`";
    case Token::Signed:
      return "integer `" + std::to_string(std::bit_cast<std::int64_t>(e.bits)) + "`";
    case Token::Float: {
      std::string_view t = text_of(e);
      if (t.size() > 32) t = t.substr(0, 32);
      return "floating point `" + std::string(t) + "`";
    }
    case Token::String:
      return "string";
    case Token::BeginObject:
      return "map";
    case Token::BeginArray:
      return "sequence";
    default:
      return "end of value";
  }
}

JsonError Reader::invalid_type(std::string_view expected) const {
  std::string detail = describe(tape_[pos_]);
  detail += ", expected ";
  detail += expected;
  return error_at_next(JsonErrorKind::InvalidType, std::move(detail));
}

Status Reader::read_null(std::string_view expected) {
  if (peek() != Token::Null) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

Status Reader::read_bool(bool& out) {
  if (peek() != Token::Bool) return std::unexpected(invalid_type("a boolean"));
  out = tape_[pos_++].bits != 0;
  return {};
}

JsonError Reader::out_of_range(std::string_view expected) const {
  std::string detail = describe(tape_[pos_]);
  detail += ", expected ";
  detail += expected;
  return error_at_next(JsonErrorKind::InvalidValue, std::move(detail));
}

Status Reader::read_string(std::string& out) {
  std::string_view v;
  if (auto st = read_string_view(v, "a string"); !st) return st;
  out.assign(v);
  return {};
}

Status Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != Token::String) return std::unexpected(invalid_type(expected));
  out = text_of(tape_[pos_++]);
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  if (peek() != Token::BeginObject) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

bool Reader::next_key(std::string_view& key) {
  const Event& e = tape_[pos_];
  if (e.kind == Token::Key) {
    key = text_of(e);
    ++pos_;
    return true;
  }
  // Anything but "}" here means a codec left a value unread; finish() then reports it.
  if (e.kind == Token::EndObject) ++pos_;
  return false;
}

Status Reader::begin_array(std::string_view expected) {
  if (peek() != Token::BeginArray) return std::unexpected(invalid_type(expected));
  ++pos_;
  return {};
}

bool Reader::next_element() {
  switch (peek()) {
    case Token::EndArray:
      ++pos_;
      return false;
    case Token::End:
    case Token::Key:
    case Token::EndObject:
      return false;
    default:
      return true;
  }
}

void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    switch (peek()) {
      case Token::BeginObject:
      case Token::BeginArray:
        ++depth;
        break;
      case Token::EndObject:
      case Token::EndArray:
        if (depth == 0) return;  // not at a value
        --depth;
        break;
      case Token::End:
        return;
      case Token::Key:
        if (depth == 0) return;
        break;
      default:
        break;
    }
    ++pos_;
  } while (depth != 0);
}

Status Reader::finish() const {
  if (peek() == Token::End) return {};
  return std::unexpected(error_at_next(JsonErrorKind::TrailingCharacters, "left unread"));
}

// ----- Writer ----------------------------------------------------------------------------------

Writer::~Writer() {
  if (sensitivity_ == Sensitivity::Secret) wipe(out_);
}

std::string Writer::take() {
  std::string t;
  t.swap(out_);
  comma_ = false;
  return t;
}

void Writer::append(std::string_view s) {
  if (sensitivity_ == Sensitivity::Secret) reserve_wiping(out_, s.size());
  out_.append(s);
}

void Writer::append(char c) {
  append(std::string_view(&c, 1));
}

void Writer::before_value() {
  if (comma_) append(',');
}

void Writer::null() {
  before_value();
  append("null");
  comma_ = true;
}

void Writer::boolean(bool value) {
  before_value();
  append(value ? "true" : "false");
  comma_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto flush = [&] {
    if (i > run) append(s.substr(run, i - run));
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // An ill-formed subpart becomes one U+FFFD, as the lossy decoder shows it.
      const Utf8Step step = utf8_step(s, i);
      if (!step.valid) {
        flush();
        append("\xef\xbf\xbd");
        run = i + step.length;
      }
      i += step.length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        append("\\\"");
        break;
      case '\\':
        append("\\\\");
        break;
      case 0x08:
        append("\\b");
        break;
      case 0x09:
        append("\\t");
        break;
      case 0x0a:
        append("\\n");
        break;
      case 0x0c:
        append("\\f");
        break;
      case 0x0d:
        append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
        append(std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  flush();
  append('"');
  comma_ = true;
}

void Writer::key(std::string_view key) {
  string(key);
  append(':');
  comma_ = false;
}

void Writer::begin_object() {
  before_value();
  append('{');
  comma_ = false;
}

void Writer::end_object() {
  append('}');
  comma_ = true;
}

void Writer::begin_array() {
  before_value();
  append('[');
  comma_ = false;
}

void Writer::end_array() {
  append(']');
  comma_ = true;
}

void Writer::raw_value(std::string_view json) {
  before_value();
  append(json);
  comma_ = true;
}

// ----- Helpers ---------------------------------------------------------------------------------

namespace detail {

Status read_byte_array(Reader& r, std::span<std::uint8_t> out) {
  // Built only on failure: ids, keys and pickles are full of byte arrays, and a heap text per
  // array would dominate reading them.
  auto expected_text = [&] { return "an array of length " + std::to_string(out.size()); };
  if (r.peek() != Token::BeginArray) return std::unexpected(r.invalid_type(expected_text()));
  if (auto st = r.begin_array(""); !st) return st;
  std::size_t i = 0;
  while (r.next_element()) {
    if (i == out.size()) {
      std::size_t length = i;
      do {
        r.skip_value();
        ++length;
      } while (r.next_element());
      return std::unexpected(r.error_at_last(
          JsonErrorKind::InvalidLength, std::to_string(length) + ", expected " + expected_text()));
    }
    if (auto st = r.read_integer(out[i]); !st) return st;
    ++i;
  }
  if (i != out.size()) {
    return std::unexpected(r.error_at_last(JsonErrorKind::InvalidLength,
                                           std::to_string(i) + ", expected " + expected_text()));
  }
  return {};
}

void write_byte_array(Writer& w, std::span<const std::uint8_t> bytes) {
  w.begin_array();
  for (auto b : bytes) w.integer(b);
  w.end_array();
}

JsonError missing_field(const Reader& r, std::string_view key) {
  return r.error_at_last(JsonErrorKind::MissingField, "`" + std::string(key) + "`");
}

JsonError duplicate_field(const Reader& r, std::string_view key) {
  return r.error_at_last(JsonErrorKind::DuplicateField, "`" + std::string(key) + "`");
}

std::string struct_expectation(std::string_view name) {
  return "struct " + std::string(name);
}

JsonError struct_length(const Reader& r, std::size_t length, std::string_view name,
                        std::size_t count) {
  return r.error_at_last(JsonErrorKind::InvalidLength, std::to_string(length) + ", expected " +
                                                           struct_expectation(name) + " with " +
                                                           std::to_string(count) + " elements");
}

}  // namespace detail

namespace {
constexpr std::string_view kSingleKey = "a map with a single key";
}

Status begin_tagged(Reader& r, Tagged& out, std::string_view expected) {
  if (r.peek() == Token::String) {
    out.has_data = false;
    return r.read_string_view(out.name, expected);
  }
  if (r.peek() == Token::BeginObject) {
    (void)r.begin_object(expected);
    if (!r.next_key(out.name)) {
      return std::unexpected(
          r.error_at_last(JsonErrorKind::InvalidLength, "0, expected " + std::string(kSingleKey)));
    }
    out.has_data = true;
    return {};
  }
  return std::unexpected(r.invalid_type(expected));
}

Status end_tagged(Reader& r, const Tagged& tag) {
  if (!tag.has_data) return {};
  std::string_view key;
  if (!r.next_key(key)) return {};
  std::size_t length = 1;
  do {
    r.skip_value();
    ++length;
  } while (r.next_key(key));
  return std::unexpected(
      r.error_at_last(JsonErrorKind::InvalidLength,
                      std::to_string(length) + ", expected " + std::string(kSingleKey)));
}

JsonError unknown_variant(const Reader& r, std::span<const std::string_view> names) {
  std::string detail = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) detail += ", ";
    detail += "`";
    detail += names[i];
    detail += "`";
  }
  return r.error_at_last(JsonErrorKind::UnknownVariant, std::move(detail));
}

std::expected<std::optional<std::string_view>, JsonError> find_string_member(Reader& r,
                                                                             std::string_view key) {
  const std::size_t start = r.checkpoint();
  if (r.peek() != Token::BeginObject) return std::optional<std::string_view>{};
  (void)r.begin_object("");
  std::optional<std::string_view> found;
  std::optional<JsonError> error;
  std::string_view k;
  while (!error && r.next_key(k)) {
    if (k != key) {
      r.skip_value();
    } else if (found) {
      error = detail::duplicate_field(r, key);
    } else {
      std::string_view v;
      if (auto st = r.read_string_view(v, "a string"); !st)
        error = st.error();
      else
        found = v;
    }
  }
  r.restore(start);
  if (error) return std::unexpected(std::move(*error));
  return found;
}

}  // namespace zelk::codec
