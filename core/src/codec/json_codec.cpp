/*
 * Reads and writes JSON text as a stream of tokens, without building a tree. The Reader holds one
 * token ahead in next_; moving on lexes the next one, either with the full syntax check (text past
 * checked_) or with a cheaper lexer (text the check has already passed). A fault does not stop a
 * read at once: it turns the following tokens into End, and conclude() or parse() then has
 * nlohmann-json parse the text again to word the error. The Writer appends to one string and keeps
 * a single flag for the commas. The helpers at the end build on both for byte arrays and tagged
 * values.
 */
#include "codec/json_codec.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/utf8.h"
#include "base/wipe.h"
#include "codec/string_scan.h"

namespace zelk::codec {

namespace {

// Both tables expand from the one list ZELK_JSON_ERRORS, so a kind has the same place in each; the
// assertion below refuses a build in which a text is missing.
constexpr std::array kKindTexts = {ZELK_JSON_ERRORS(ZELK_ERROR_TEXT)};
#define ZELK_JSON_SEPARATOR(name, text, separator) std::string_view{separator},
constexpr std::array kSeparators = {ZELK_JSON_ERRORS(ZELK_JSON_SEPARATOR)};
#undef ZELK_JSON_SEPARATOR
static_assert(all_texts_given(kKindTexts) && all_texts_given(kSeparators));

// Grows `s` to hold `extra` more bytes, wiping the buffer it leaves behind: the text of a
// pickle holds secret key bytes, and a plain reallocation would free them unwiped.
void reserve_wiping(std::string& s, std::size_t extra) {
  // With enough room nothing moves, so nothing needs wiping. Otherwise the capacity at least
  // doubles, which keeps the copying and wiping rare when a long text is built from small pieces.
  if (s.size() + extra <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max({s.capacity() * 2, s.size() + extra, std::size_t{64}}));
  bigger.append(s);
  // The wipe must come after the copy and before the swap: `bigger` then leaves with the old
  // buffer and frees it already zeroed.
  wipe(s);
  s.swap(bigger);
}

// What nlohmann reports, without its "[json.exception...] parse error at ...: " prefix (our
// own position follows instead) and without the "last read" excerpt of the input.
std::string syntax_detail(const std::string& what) {
  // For example "...: syntax error while parsing value - invalid literal; last read: 'x'; expected
  // ']'" becomes "while parsing value - invalid literal; expected ']'". Where a marker is missing,
  // its cut is not made.
  std::string msg = what;
  constexpr std::string_view kLead = "syntax error ";
  if (auto at = msg.find(kLead); at != std::string::npos) msg = msg.substr(at + kLead.size());
  constexpr std::string_view kLastRead = "; last read: '";
  if (auto at = msg.find(kLastRead); at != std::string::npos) {
    // Searching from the back drops the whole excerpt even if the excerpt itself contains the
    // words looked for. The match must not start before the excerpt's opening quote.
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

  // The count lives outside the iterator, so copies that the parser makes all report to the same
  // counter, which FaultFinder reads while the parse is running.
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

// The error of `kind` at `offset` of `text`, with its line and column.
JsonError error_at_offset(std::string_view text, std::size_t offset, JsonErrorKind kind,
                          std::string detail) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{kind, std::move(detail), line, offset - line_start};
}

}  // namespace

std::string_view json_error_kind_text(JsonErrorKind kind) {
  return error_text(kKindTexts, kind);
}

// The separator belongs to the detail and is left out with it, so an error without detail reads as
// the kind's text followed directly by the position.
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

// ----- Checking the syntax ---------------------------------------------------------------------

namespace {

bool is_space(char c) {
  // The first comparison settles most token characters in one test. Where char is signed, bytes
  // from 0x80 up pass it as negative values and are refused by the other four.
  return c <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// magnitude * 10 + digit overflows 64 bits exactly when magnitude is above kMostTenth, or equal
// to it and the digit above kMostLastDigit.
constexpr std::uint64_t kMostTenth = std::numeric_limits<std::uint64_t>::max() / 10;
// The largest value is 18446744073709551615, so after the digits 1844674407370955161 a 5 still
// fits and a 6 does not.
constexpr std::uint64_t kMostLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;

// What nlohmann-json does with a floating-point token: strtod in the current locale (with the
// locale's decimal point put in), refusing an infinite result.
bool finite_double(std::string_view token) {
  // strtod needs a terminated string, which a view into the input is not. A result too large, as
  // from "1e999", is infinite and refused; one too small, as from "1e-999", comes out as zero or
  // nearly so and passes.
  std::string copy(token);
  const char* point = std::localeconv()->decimal_point;
  if (point != nullptr && point[0] != '.' && point[0] != '\0' && point[1] == '\0') {
    std::replace(copy.begin(), copy.end(), '.', point[0]);
  }
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Four hex digits at s[at]; the code unit, or none.
std::optional<unsigned> hex_unit(std::string_view s, std::size_t at) {
  // Fewer than four characters left counts as a failure, the same as a character that is not a hex
  // digit.
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit_value(s[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Describes the fault of a text that the Reader's check refused in nlohmann-json's words: it
// parses the text again, only to find the first fault and where it is. Runs only for refused
// texts.
class FaultFinder {
 public:
  using json = nlohmann::json;

  // The handlers return true to go on and false to stop the parse. They keep no values, only the
  // depth and whether the outermost value is complete, which is what tells the kinds of error
  // apart.
  FaultFinder(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return false; }  // never produced by the JSON format
  bool start_object(std::size_t) { return open(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // The first error found stays. Once the outermost value is complete, whatever the parser
    // objects to is trailing text: "1 2" gives TrailingCharacters, while "[1 2]" gives Syntax.
    if (!error_) {
      if (root_done_)
        error_ = error_at_offset(text_, position, JsonErrorKind::TrailingCharacters, {});
      else
        error_ = error_at_offset(text_, position, JsonErrorKind::Syntax, syntax_detail(ex.what()));
    }
    return false;
  }

  std::optional<JsonError> run() {
    CountingIterator first(text_.data(), text_.data(), &consumed_);
    CountingIterator last(text_.data() + text_.size(), text_.data(), &consumed_);
    try {
      (void)json::sax_parse(first, last, this, json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
    } catch (const std::exception&) {
      // The SAX parser reports faults through parse_error; only allocation can throw here.
    }
    return error_;
  }

 private:
  // Runs after each complete value, where depth 0 means the outermost one. That is why close()
  // lowers the depth before it calls this.
  bool value() {
    if (depth_ == 0) root_done_ = true;
    return true;
  }
  bool open() {
    // Tested before the bracket is counted: with a limit of 1, "[[1]]" is refused at its second
    // bracket. consumed_ already includes that bracket, so the error stands at offset 2, where
    // check_value puts the same fault.
    if (depth_ >= max_depth_) {
      error_ = error_at_offset(text_, consumed_, JsonErrorKind::DepthLimit, {});
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return value();
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t consumed_ = 0;
  std::size_t depth_ = 0;
  bool root_done_ = false;
  std::optional<JsonError> error_;
};

JsonError describe_fault(std::string_view text, std::size_t max_depth, std::size_t offset) {
  // run() gives nothing when nlohmann-json accepts the text; only then is `offset`, the place
  // where the Reader's check stopped, used for the error.
  if (auto error = FaultFinder(text, max_depth).run()) return std::move(*error);
  // The two checks disagree; the text is refused all the same.
  return error_at_offset(text, offset, JsonErrorKind::Syntax, {});
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp) {
  // The first byte carries the length mark and the top bits, each later byte six more bits: U+20AC
  // becomes e2 82 ac, from 0x20ac >> 12 = 2, then 0x02, then 0x2c.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Unlike hex_unit this cannot fail: it runs on strings that check_string has passed, so the bounds
// test and the 0 for a bad digit only keep the arithmetic defined.
std::uint32_t hex4(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4 && at + k < s.size(); ++k) {
    v = v * 16 + static_cast<std::uint32_t>(std::max(hex_digit_value(s[at + k]), 0));
  }
  return v;
}

// The contents of a checked string (between its quotes) with its escapes decoded.
void decode_escapes(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    // The run before the backslash goes in with one append; only the escape itself is handled
    // character by character.
    out.append(body.substr(i, slash - i));
    if (slash + 1 >= body.size()) break;
    const char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = hex4(body, i);
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff && i + 6 <= body.size() && body[i] == '\\') {
          const std::uint32_t low = hex4(body, i + 2);
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(e);
        break;
    }
  }
}

}  // namespace

// ----- Reading ---------------------------------------------------------------------------------

std::expected<Reader, JsonError> Reader::start(std::string_view text, ParseOptions options) {
  // Tokens keep their start and end in 32 bits, so a longer text would have its offsets cut off.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error_at_offset(text, 0, JsonErrorKind::InputTooLarge, {}));
  }
  // Only whitespace may stand before the value: no byte order mark.
  if (text.starts_with("\xef\xbb\xbf")) {
    return std::unexpected(error_at_offset(text, 0, JsonErrorKind::Syntax,
                                           "while parsing value - unexpected byte order mark"));
  }
  Reader reader;
  reader.input_ = text;
  reader.max_depth_ = options.max_depth;
  // Only the first token has been checked when this returns. A fault in it is kept in fault_ and
  // not returned here, so a Reader from start() needs conclude() at the end of the read to learn
  // whether the text was well-formed.
  reader.lex(0, reader.next_);
  return reader;
}

std::expected<Reader, JsonError> Reader::parse(std::string_view text, ParseOptions options) {
  auto reader = start(text, options);
  if (!reader) return reader;
  // The check runs over the whole text with a throwaway token, while next_ stays on the first one.
  // Reading afterwards goes through the cheaper lexer and meets no syntax faults.
  Lexed ahead;
  while (reader->expect_ != Expect::Nothing && !reader->fault_) reader->take_and_check(ahead);
  if (reader->fault_) {
    return std::unexpected(describe_fault(text, options.max_depth, *reader->fault_));
  }
  return reader;
}

Status Reader::conclude(Status read) {
  // The rest of the text is checked even when the read has failed. A syntax fault anywhere then
  // wins over the read's own error, which may be just a consequence of the End token that a fault
  // produces. After that comes the read's error, and last a value left unread.
  Lexed ahead;
  while (expect_ != Expect::Nothing && !fault_) take_and_check(ahead);
  if (fault_) return std::unexpected(describe_fault(input_, max_depth_, *fault_));
  if (!read) return read;
  return finish();
}

Reader::~Reader() {
  // The views of escaped strings handed out by this Reader point into escaped_, so they end with
  // it; views of strings without escapes point into the input.
  wipe_storage();
}

Reader::Reader(Reader&& other) noexcept
    : input_(other.input_),
      next_(other.next_),
      last_end_(other.last_end_),
      escaped_(std::move(other.escaped_)),
      checked_(other.checked_),
      max_depth_(other.max_depth_),
      open_(std::move(other.open_)),
      expect_(other.expect_),
      fault_(other.fault_) {
  // A moved-from container may still hold something. Clearing it leaves the other Reader no
  // strings to wipe; it is then fit only for destruction or assignment, since its open_ has been
  // moved out as well.
  other.escaped_.clear();
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    // The decoded strings held so far must be wiped before the move assignment replaces them. The
    // self-assignment test keeps this from wiping the strings that are about to be kept.
    wipe_storage();
    input_ = other.input_;
    next_ = other.next_;
    last_end_ = other.last_end_;
    escaped_ = std::move(other.escaped_);
    other.escaped_.clear();
    checked_ = other.checked_;
    max_depth_ = other.max_depth_;
    open_ = std::move(other.open_);
    expect_ = other.expect_;
    fault_ = other.fault_;
  }
  return *this;
}

void Reader::wipe_storage() {
  for (std::string& s : escaped_) wipe(s);
  escaped_.clear();
}

// Text behind checked_ comes up again after restore(), or after parse() has checked everything. At
// checked_ the token is new, and reading it moves the check forward.
void Reader::lex(std::size_t at, Lexed& t) {
  // A token lexed again ends where it ended when it was checked. The one exception is a number
  // that the check ended before a byte that cannot follow it, a fault that the check meets as
  // it goes on, from checked_ and not from `at`.
  if (at < checked_) {
    lex_checked_text(at, t);
  } else {
    take_and_check(t);
  }
}

// The text is known to be well-formed, so separators need no checking: commas and colons are
// skipped like whitespace, and a string is a key exactly when a colon follows it.
void Reader::lex_checked_text(std::size_t at, Lexed& t) const {
  const std::string_view s = input_;
  while (at < s.size() && (is_space(s[at]) || s[at] == ',' || s[at] == ':')) ++at;
  t.bits = 0;
  t.escaped = false;
  t.start = static_cast<std::uint32_t>(at);
  if (at >= s.size()) {
    t.kind = Token::End;
    t.start = t.end = static_cast<std::uint32_t>(s.size());
    return;
  }
  std::size_t end = at + 1;
  switch (s[at]) {
    case '{':
      t.kind = Token::BeginObject;
      break;
    case '}':
      t.kind = Token::EndObject;
      break;
    case '[':
      t.kind = Token::BeginArray;
      break;
    case ']':
      t.kind = Token::EndArray;
      break;
    case 't':
      t.kind = Token::Bool;
      t.bits = 1;
      // The first letter is enough to know the word and its length, because check_value has
      // compared the whole of it.
      end = at + 4;
      break;
    case 'f':
      t.kind = Token::Bool;
      end = at + 5;
      break;
    case 'n':
      t.kind = Token::Null;
      end = at + 4;
      break;
    case '"': {
      for (;;) {
        end = detail::next_stop<detail::Stops::QuoteOrEscape>(s, end);
        if (end >= s.size()) {
          end = s.size();
          break;
        }
        if (s[end] == '"') {
          ++end;
          break;
        }
        t.escaped = true;
        end += 2;
      }
      std::size_t after = end;
      while (after < s.size() && is_space(s[after])) ++after;
      t.kind = after < s.size() && s[after] == ':' ? Token::Key : Token::String;
      break;
    }
    default: {
      // A number. Integers that fit 64 bits are integers; anything else, and "-0", is
      // floating point, whose text the errors quote.
      const bool negative = s[at] == '-';
      std::size_t i = negative ? at + 1 : at;
      std::uint64_t magnitude = 0;
      bool wide = false;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        // The magnitude wraps when it overflows, but `wide` stays set and the wrapped value is
        // then not used.
        if (magnitude > kMostTenth || (magnitude == kMostTenth && d > kMostLastDigit)) wide = true;
        magnitude = magnitude * 10 + d;
      }
      bool fraction = false;
      // Takes whatever mix of these characters comes, with no regard to the grammar, which
      // check_number has already enforced.
      while (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E' || s[i] == '+' ||
                              s[i] == '-' || is_digit(s[i]))) {
        fraction = true;
        ++i;
      }
      end = i;
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      // So 18446744073709551616, -9223372036854775809 and -0 are floating point, while
      // -9223372036854775808, whose magnitude is exactly 2^63, is still an integer.
      if (fraction || wide || (negative && (magnitude == 0 || magnitude > kMostNegative))) {
        t.kind = Token::Float;
      } else if (negative) {
        t.kind = Token::Signed;
        // Stores the two's complement bits: -5 becomes 2^64 - 5, which turns back into -5 when
        // describe() casts it to a signed integer.
        t.bits = std::uint64_t{0} - magnitude;
      } else {
        t.kind = Token::Unsigned;
        t.bits = magnitude;
      }
    }
  }
  t.end = static_cast<std::uint32_t>(std::min(end, s.size()));
}

// The rules are those of nlohmann-json's strict parser, which describes every text refused here
// (see describe_fault): one value within max_depth_ levels followed by nothing but whitespace,
// strings of well-formed UTF-8 without control characters and with valid escapes (a high
// surrogate escape followed by a low one), numbers in the JSON grammar, and integers that do
// not fit 64 bits read as floating point and refused when they, like floats, overflow a double.
// The tokens it gives are those lex_checked_text gives for the same text.
void Reader::take_and_check(Lexed& t) {
  const std::string_view s = input_;
  t.bits = 0;
  t.escaped = false;
  // After a fault or the end, further calls keep giving End without moving. Code that reads on
  // after a fault sees a text that has ended, and its loops stop.
  if (fault_ || expect_ == Expect::Nothing) {
    t.kind = Token::End;
    t.start = t.end = static_cast<std::uint32_t>(checked_);
    return;
  }
  // Each call takes the separator before its token with it, so that a token costs one turn
  // through the table of what may come next.
  std::size_t i = skip_space(s, checked_);
  const bool more = i < s.size();
  // The text may itself hold a zero byte, so `more` and not this '\0' tells whether the end was
  // reached.
  const char c = more ? s[i] : '\0';
  // For {"a":[1]} the states run KeyOrEnd after the brace, Colon after the key, ValueOrEnd after
  // the bracket, then AfterValue after the 1 and after each closing bracket. Once open_ is empty,
  // the end of the text leads to Nothing.
  switch (expect_) {
    case Expect::Colon:
      if (!more || c != ':') return fault_at(i, t);
      return check_value(skip_space(s, i + 1), t);
    case Expect::AfterValue: {
      if (open_.empty()) {
        if (more) return fault_at(i, t);
        expect_ = Expect::Nothing;
        checked_ = s.size();
        t.kind = Token::End;
        t.start = t.end = static_cast<std::uint32_t>(checked_);
        return;
      }
      const bool object = open_.back() == '{';
      // After a comma a key or value must follow, and a closing bracket is no longer accepted:
      // "[1,]" faults at the bracket, while "[]" passes through ValueOrEnd.
      if (more && c == ',') {
        i = skip_space(s, i + 1);
        return object ? check_key(i, t) : check_value(i, t);
      }
      if (more && c == (object ? '}' : ']')) return close(i, t);
      return fault_at(i, t);
    }
    case Expect::KeyOrEnd:
      if (more && c == '}') return close(i, t);
      return check_key(i, t);
    case Expect::Key:
      return check_key(i, t);
    case Expect::ValueOrEnd:
      if (more && c == ']') return close(i, t);
      return check_value(i, t);
    case Expect::Value:
      return check_value(i, t);
    case Expect::Nothing:
      break;  // handled above
  }
}

void Reader::check_key(std::size_t i, Lexed& t) {
  if (i >= input_.size() || input_[i] != '"') return fault_at(i, t);
  // check_string moves i: past the closing quote on success, to the offending byte on failure, so
  // the fault is reported where it lies and not at the opening quote.
  if (!check_string(i, t)) return fault_at(i, t);
  t.kind = Token::Key;
  expect_ = Expect::Colon;
  checked_ = t.end;
}

void Reader::check_value(std::size_t i, Lexed& t) {
  const std::string_view s = input_;
  if (i >= s.size()) return fault_at(i, t);
  const char c = s[i];
  switch (c) {
    case '{':
    case '[':
      // open_ holds one character for each open container, so its size is the depth. The offset is
      // one past the bracket, as FaultFinder counts it.
      if (open_.size() >= max_depth_) return fault_at(i + 1, t);
      open_.push_back(c);
      t.kind = c == '{' ? Token::BeginObject : Token::BeginArray;
      t.start = static_cast<std::uint32_t>(i);
      t.end = static_cast<std::uint32_t>(i + 1);
      // A container returns here and does not reach the AfterValue below, because its value is
      // complete only when close() takes the matching bracket.
      expect_ = c == '{' ? Expect::KeyOrEnd : Expect::ValueOrEnd;
      checked_ = t.end;
      return;
    case '"':
      if (!check_string(i, t)) return fault_at(i, t);
      t.kind = Token::String;
      break;
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // substr stops at the end of the text, so a cut-off "tru" simply differs. For "nullx" the
      // word passes, and the x is refused when the next token is taken.
      if (!detail::same_key(s.substr(i, word.size()), word)) return fault_at(i, t);
      t.kind = c == 'n' ? Token::Null : Token::Bool;
      t.bits = c == 't' ? 1 : 0;
      t.start = static_cast<std::uint32_t>(i);
      t.end = static_cast<std::uint32_t>(i + word.size());
      break;
    }
    default:
      if (c != '-' && !is_digit(c)) return fault_at(i, t);
      if (!check_number(i, t)) return fault_at(i, t);
      break;
  }
  expect_ = Expect::AfterValue;
  checked_ = t.end;
}

// The bracket at i closes the innermost container.
void Reader::close(std::size_t i, Lexed& t) {
  // Callers have already matched the bracket against the innermost container, so open_ is not
  // empty here and its last character decides the kind.
  t.kind = open_.back() == '{' ? Token::EndObject : Token::EndArray;
  t.start = static_cast<std::uint32_t>(i);
  t.end = static_cast<std::uint32_t>(i + 1);
  open_.pop_back();
  expect_ = Expect::AfterValue;
  checked_ = t.end;
}

// checked_ stays where it was and the token is an empty End at that place. Lexing on from the
// token's end therefore comes back to take_and_check, which sees fault_ and gives End again.
void Reader::fault_at(std::size_t offset, Lexed& t) {
  fault_ = offset;
  t.kind = Token::End;
  t.bits = 0;
  t.start = t.end = static_cast<std::uint32_t>(checked_);
}

bool Reader::check_string(std::size_t& at, Lexed& t) const {
  const std::string_view s = input_;
  t.start = static_cast<std::uint32_t>(at);
  std::size_t i = at + 1;  // past the opening quote
  for (;;) {
    // Plain characters are passed over in bulk. The scan stops at a quote, a backslash, a control
    // character or a non-ASCII byte, and the tests below tell these apart.
    i = detail::next_stop<detail::Stops::AnySpecial>(s, i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      t.end = static_cast<std::uint32_t>(i + 1);
      at = i + 1;
      return true;
    }
    if (c < 0x20) break;
    if (c >= 0x80) {
      const Utf8Step step = utf8_step(s, i);
      if (!step.valid) break;
      i += step.length;
      continue;
    }
    t.escaped = true;
    if (i + 1 >= s.size()) break;
    const char e = s[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      i += 2;
      continue;
    }
    if (e != 'u') break;
    const auto first = hex_unit(s, i + 2);
    // A low surrogate may only be the second half of a pair, so one that comes first is a fault.
    if (!first || (*first >= 0xdc00 && *first <= 0xdfff)) break;
    i += 6;
    if (*first >= 0xd800 && *first <= 0xdbff) {
      // A high surrogate stands only before the escape of a low one.
      if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') break;
      const auto second = hex_unit(s, i + 2);
      if (!second || *second < 0xdc00 || *second > 0xdfff) break;
      i += 6;
    }
  }
  // All faults leave the loop to here, and the caller reports the place stored in `at`.
  at = std::min(i, s.size());
  return false;
}

bool Reader::check_number(std::size_t& at, Lexed& t) const {
  const std::string_view s = input_;
  const std::size_t start = at;
  std::size_t i = at;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  std::uint64_t magnitude = 0;
  bool wide = false;
  // A leading zero is the whole integer part. In "01" the number ends after the 0, and the 1 is
  // refused as the next token, since only a comma, a closing bracket or the end may follow a
  // value.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    const std::size_t first = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      const auto d = static_cast<std::uint64_t>(s[i] - '0');
      if (magnitude > kMostTenth || (magnitude == kMostTenth && d > kMostLastDigit)) wide = true;
      magnitude = magnitude * 10 + d;
    }
    if (i == first) {
      at = i;
      return false;
    }
  }
  // Moves i over a run of digits and tells whether there was at least one: "1." and "1e+" fail for
  // the lack of any.
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i != first;
  };
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) {
      at = i;
      return false;
    }
    fraction = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) {
      at = i;
      return false;
    }
    fraction = true;
  }
  at = i;
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  // For -0 this is true, which skips the overflow test that zero does not need; the token still
  // becomes Float below.
  const bool integer = !fraction && !wide && (!negative || magnitude <= kMostNegative);
  // An integer too wide for 64 bits passes if it is finite as a double: 18446744073709551616 does,
  // one of 400 digits does not. `at` is already set, so the fault lies at the number's end.
  if (!integer && !finite_double(s.substr(start, i - start))) return false;
  t.start = static_cast<std::uint32_t>(start);
  t.end = static_cast<std::uint32_t>(i);
  if (!integer || (negative && magnitude == 0)) {
    t.kind = Token::Float;
  } else if (negative) {
    t.kind = Token::Signed;
    t.bits = std::uint64_t{0} - magnitude;
  } else {
    t.kind = Token::Unsigned;
    t.bits = magnitude;
  }
  return true;
}

void Reader::advance() {
  // Must be saved before lex overwrites next_. error_at_last() uses it to place an error at the
  // end of the token just taken.
  last_end_ = next_.end;
  lex(next_.end, next_);
}

std::string_view Reader::body_of_next() const {
  // Strips the two quotes. An empty string has length 2 and gives an empty body; a shorter token,
  // such as a bracket, is stopped here before the subtraction can wrap.
  if (next_.end < next_.start + 2) return {};
  return input_.substr(next_.start + 1, next_.end - next_.start - 2);
}

std::string_view Reader::string_of_next() {
  const std::string_view body = body_of_next();
  if (!next_.escaped) return body;
  // Each decoded text gets a string of its own, kept until the Reader is destroyed or assigned to.
  // A view returned earlier thus stays valid as reading goes on.
  std::string& decoded = escaped_.emplace_front();
  decode_escapes(body, decoded);
  return decoded;
}

Reader::Checkpoint Reader::checkpoint() const {
  // The state of the check is left out on purpose of the pair: checked_, expect_, open_ and fault_
  // only go forward, and the text read a second time is lexed without checking.
  return {next_, last_end_};
}

void Reader::restore(const Checkpoint& checkpoint) {
  next_ = checkpoint.next;
  last_end_ = checkpoint.last_end;
}

JsonError Reader::error_at(std::size_t offset, JsonErrorKind kind, std::string detail) const {
  return error_at_offset(input_, offset, kind, std::move(detail));
}

JsonError Reader::error_at_next(JsonErrorKind kind, std::string detail) const {
  // Used when the next token is the wrong one, which has not been taken yet. error_at_last() suits
  // faults that show only after a token is taken, such as a missing field.
  return error_at(next_.end, kind, std::move(detail));
}

JsonError Reader::error_at_last(JsonErrorKind kind, std::string detail) const {
  return error_at(last_end_, kind, std::move(detail));
}

std::string Reader::describe(const Lexed& e) const {
  switch (e.kind) {
    case Token::Null:
      return "null";
    case Token::Bool:
      return e.bits != 0 ? "boolean `true`" : "boolean `false`";
    case Token::Unsigned:
      return "integer `" + std::to_string(e.bits) + "`";
    case Token::Signed:
      return "integer `" + std::to_string(static_cast<std::int64_t>(e.bits)) + "`";
    case Token::Float: {
      // The quoted text is limited to 32 bytes, as a number in the input can be of any length.
      const std::string_view t = input_.substr(e.start, std::min<std::size_t>(e.end - e.start, 32));
      return "floating point `" + std::string(t) + "`";
    }
    case Token::String:
      return "string";
    case Token::BeginObject:
      return "map";
    case Token::BeginArray:
      return "sequence";
    // Keys, closing brackets and the end of the text all land here: none of them starts a value.
    default:
      return "end of value";
  }
}

JsonError Reader::invalid_type(std::string_view expected) const {
  std::string detail = describe(next_);
  detail += ", expected ";
  detail += expected;
  return error_at_next(JsonErrorKind::InvalidType, std::move(detail));
}

JsonError Reader::out_of_range(std::string_view expected) const {
  std::string detail = describe(next_);
  detail += ", expected ";
  detail += expected;
  return error_at_next(JsonErrorKind::InvalidValue, std::move(detail));
}

Status Reader::read_null(std::string_view expected) {
  // A mismatch takes nothing, here and in the reads below, so the error stands at the offending
  // token and the caller may still try another kind.
  if (peek() != Token::Null) return std::unexpected(invalid_type(expected));
  advance();
  return {};
}

Status Reader::read_bool(bool& out) {
  if (peek() != Token::Bool) return std::unexpected(invalid_type("a boolean"));
  out = next_.bits != 0;
  advance();
  return {};
}

Status Reader::read_string(std::string& out) {
  if (peek() != Token::String) return std::unexpected(invalid_type("a string"));
  const std::string_view body = body_of_next();
  if (next_.escaped) {
    // Decodes straight into the caller's string and not through escaped_, so the Reader keeps no
    // copy.
    decode_escapes(body, out);
  } else {
    out.assign(body);
  }
  advance();
  return {};
}

Status Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != Token::String) return std::unexpected(invalid_type(expected));
  // Must come before advance(), which overwrites the token whose place and escape flag it uses.
  out = string_of_next();
  advance();
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  if (peek() != Token::BeginObject) return std::unexpected(invalid_type(expected));
  advance();
  return {};
}

bool Reader::next_key(std::string_view& key) {
  if (next_.kind == Token::Key) {
    // advance() also takes the colon along, so next_ is the key's value when this returns true.
    // The caller must read or skip that value before asking for another key.
    key = string_of_next();
    advance();
    return true;
  }
  // Anything but "}" here means a codec left a value unread; finish() then reports it.
  if (next_.kind == Token::EndObject) advance();
  return false;
}

Status Reader::begin_array(std::string_view expected) {
  if (peek() != Token::BeginArray) return std::unexpected(invalid_type(expected));
  advance();
  return {};
}

// Takes only the closing bracket and never an element. The caller's loop has to read or skip the
// element, or this would answer true for the same one again.
bool Reader::next_element() {
  switch (peek()) {
    case Token::EndArray:
      advance();
      return false;
    case Token::End:
    case Token::Key:
    case Token::EndObject:
      // No element can start with these; false ends the caller's loop, and the token stays for
      // finish() or conclude() to report.
      return false;
    default:
      return true;
  }
}

void Reader::skip_value() {
  // Counts open containers: for {"a":[1]} the depth goes 1, 1, 2, 2, 1, 0, and next_ ends on the
  // token after the brace. A scalar leaves it at 0 and costs one turn.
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
        // A key at depth 0 belongs to the enclosing object and is not a value, so nothing is
        // taken.
        if (depth == 0) return;
        break;
      default:
        break;
    }
    advance();
  } while (depth != 0);
}

bool Reader::read_compact_bytes(std::span<std::uint8_t> out) {
  // False means the Reader has not moved and the caller should read element by element. `out` may
  // be partly filled by then. An empty `out` goes that way too, since the loop below would not
  // look for the "]".
  if (next_.kind != Token::BeginArray || out.empty()) return false;
  const std::string_view s = input_;
  const std::size_t open = next_.end;
  std::size_t i = open;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (i >= s.size() || !is_digit(s[i])) return false;
    unsigned v = static_cast<unsigned>(s[i++] - '0');
    // One to three digits, no leading zero: what follows must be the separator.
    for (int more = 0; v != 0 && more < 2 && i < s.size() && is_digit(s[i]); ++more) {
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    // A value above 255, a space or the wrong count all give up here; the slow path then reads the
    // array or words the error.
    if (v > 255 || i >= s.size() || s[i] != (k + 1 < out.size() ? ',' : ']')) return false;
    ++i;
    out[k] = static_cast<std::uint8_t>(v);
  }
  // The array is checked here and now when the check stands at its "[", and needs no check
  // when the check has passed it. A check that stands inside it is left to the slow path.
  if (checked_ == open) {
    // The bracket was pushed when next_ was lexed, so this does what close() would have done for
    // the "]": the array is gone from open_ and the check goes on behind it.
    open_.pop_back();
    expect_ = Expect::AfterValue;
    checked_ = i;
  } else if (checked_ < i) {
    return false;
  }
  // Leaves the same state as taking the "]" through advance(), so errors placed at the last token
  // agree on both paths.
  last_end_ = i;
  lex(i, next_);
  return true;
}

Status Reader::finish() const {
  // End also follows a syntax fault, so this alone does not show that the text was well-formed;
  // conclude() looks at the fault first.
  if (peek() == Token::End) return {};
  return std::unexpected(error_at_next(JsonErrorKind::TrailingCharacters, "left unread"));
}

// ----- Writer ----------------------------------------------------------------------------------

Writer::~Writer() {
  // This covers only what is still in out_: bytes given away by take() are the caller's to wipe.
  if (sensitivity_ == Sensitivity::Secret) wipe(out_);
}

std::string Writer::take() {
  std::string t;
  // The swap leaves out_ empty, and with the comma flag cleared the Writer can begin a new text.
  t.swap(out_);
  comma_ = false;
  return t;
}

void Writer::append(std::string_view s) {
  // Room is made first, so that the append below does not reallocate by itself and free the old
  // buffer with the secret still in it.
  if (sensitivity_ == Sensitivity::Secret) reserve_wiping(out_, s.size());
  out_.append(s);
}

void Writer::append(char c) {
  append(std::string_view(&c, 1));
}

void Writer::before_value() {
  // comma_ is set once a value is complete and cleared after an opening bracket or a key. In [1,2]
  // the 1 goes in bare and sets it, and the 2 then gets its comma.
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
    // Copies the bytes from `run` up to i in one piece. For a"b the a is flushed at the quote, the
    // escape is written, and the b is flushed after the loop.
    if (i > run) append(s.substr(run, i - run));
  };
  for (;;) {
    i = detail::next_stop<detail::Stops::AnySpecial>(s, i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // An ill-formed subpart becomes one U+FFFD, as the lossy decoder shows it.
      const Utf8Step step = utf8_step(s, i);
      // A valid sequence only moves i, so it stays in the run and is copied with its neighbours.
      // An ill-formed one ends the run, and the next run starts behind it.
      if (!step.valid) {
        flush();
        append("\xef\xbf\xbd");
        run = i + step.length;
      }
      i += step.length;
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
  // A record's keys are short names with nothing to escape: the comma, the quoted key and the
  // colon then go in with one append, the same bytes as the general path gives.
  constexpr std::size_t kShortKey = 60;
  if (key.size() <= kShortKey &&
      detail::next_stop<detail::Stops::AnySpecial>(key, 0) == key.size()) {
    // The four extra bytes are for the comma, the two quotes and the colon.
    std::array<char, kShortKey + 4> buffer;
    std::size_t n = 0;
    if (comma_) buffer[n++] = ',';
    buffer[n++] = '"';
    std::copy(key.begin(), key.end(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    n += key.size();
    buffer[n++] = '"';
    buffer[n++] = ':';
    append(std::string_view(buffer.data(), n));
  } else {
    // string() puts in the comma itself and sets the flag, which the line after both branches
    // clears again so that the value follows the colon directly.
    string(key);
    append(':');
  }
  comma_ = false;
}

void Writer::begin_object() {
  before_value();
  append('{');
  comma_ = false;
}

void Writer::end_object() {
  append('}');
  // The flag now speaks for the enclosing container, in which this object is a finished value,
  // even if it was empty.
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
  // The text goes in as given, without a check or escapes, so it must be exactly one complete JSON
  // value for the result to remain JSON.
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
  // Takes arrays without whitespace and of the right length in one pass. When it declines, the
  // loop below starts again from the same "[" and overwrites whatever it had stored.
  if (r.read_compact_bytes(out)) return {};
  if (auto st = r.begin_array(""); !st) return st;
  std::size_t i = 0;
  while (r.next_element()) {
    if (i == out.size()) {
      // Counts the surplus so that the error names the real length: four elements for an `out` of
      // two give "4, expected an array of length 2".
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
    // The loop has ended with too few elements, normally by taking the "]", so the error stands
    // there.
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
  // Two forms are accepted: a bare string is a name without data, and an object with one key is a
  // name whose data is the key's value. In the second case the Reader is left on the data.
  if (r.peek() == Token::String) {
    out.has_data = false;
    return r.read_string_view(out.name, expected);
  }
  if (r.peek() == Token::BeginObject) {
    (void)r.begin_object(expected);
    // An empty object has no name to give, and next_key() has taken its "}" by then.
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
  // Expects the data to have been read already. In the normal case this call takes the closing "}"
  // and returns false.
  if (!r.next_key(key)) return {};
  // Starts at 1 for the tag's own key, and each further one adds to it: {"a":1,"b":2} is reported
  // as "2, expected a map with a single key".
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
  const Reader::Checkpoint start = r.checkpoint();
  // Not being an object is no error here: the result is empty, just as for an object without the
  // key.
  if (r.peek() != Token::BeginObject) return std::optional<std::string_view>{};
  (void)r.begin_object("");
  std::optional<std::string_view> found;
  std::optional<JsonError> error;
  std::string_view k;
  // Goes on to the object's end after a match, because a second member with the same key must be
  // an error and not a silent choice.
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
  // Puts the Reader back before the object on success and on error alike, so the caller can read
  // it in full. The view in `found` stays valid, since restore() drops no decoded strings, and the
  // error already carries its position.
  r.restore(start);
  if (error) return std::unexpected(std::move(*error));
  return found;
}

}  // namespace zelk::codec
