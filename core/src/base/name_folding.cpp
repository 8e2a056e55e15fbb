#include "base/name_folding.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utypes.h>
#endif

namespace zelk {
namespace {

#if defined(_WIN32)
// The few types and constants of ICU's C interface that the calls below use, as icu.dll has
// them; no ICU headers are part of the Windows build.
using UChar = char16_t;
using UChar32 = std::int32_t;
using UBool = std::int8_t;
using UErrorCode = int;
using UProperty = int;
struct UNormalizer2;
struct USpoofChecker;
constexpr UProperty UCHAR_DEFAULT_IGNORABLE_CODE_POINT = 5;
constexpr std::int8_t U_CONTROL_CHAR = 15;
constexpr std::int8_t U_FORMAT_CHAR = 16;
constexpr UErrorCode U_ZERO_ERROR = 0;
constexpr UErrorCode U_BUFFER_OVERFLOW_ERROR = 15;
#endif

bool failed(UErrorCode status) {
  return static_cast<int>(status) > 0;
}

// ---- UTF-8, UTF-16 and code points ----

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    if (!step.valid) {
      out.push_back(U'\uFFFD');
    } else {
      const auto lead = static_cast<unsigned char>(text[at]);
      char32_t c = step.length == 1   ? lead
                   : step.length == 2 ? lead & 0x1fu
                   : step.length == 3 ? lead & 0x0fu
                                      : lead & 0x07u;
      for (std::size_t k = 1; k < step.length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3fu);
      }
      out.push_back(c);
    }
    at += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  auto byte = [&](char32_t b) { out.push_back(static_cast<char>(static_cast<unsigned char>(b))); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xc0 | (c >> 6));
    byte(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    byte(0xe0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3f));
    byte(0x80 | (c & 0x3f));
  } else {
    byte(0xf0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3f));
    byte(0x80 | ((c >> 6) & 0x3f));
    byte(0x80 | (c & 0x3f));
  }
}

std::u16string to_utf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
  }
  return out;
}

// A lone surrogate (which no normalisation makes from well-formed input) comes out as U+FFFD.
std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] < 0xe000) {
      append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (text[i + 1] - 0xdc00u));
      ++i;
    } else if (unit >= 0xd800 && unit < 0xe000) {
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// ---- ICU ----

// ICU's C functions that the folding calls, with the two objects it opens once. Both objects
// are only read after opening, which ICU allows from any thread; they live until the process
// ends.
struct Icu {
  std::int8_t (*char_type)(UChar32);
  UBool (*has_binary_property)(UChar32, UProperty);
  UBool (*is_white_space)(UChar32);
  const UNormalizer2* (*nfc_instance)(UErrorCode*);
  std::int32_t (*normalize)(const UNormalizer2*, const UChar*, std::int32_t, UChar*, std::int32_t,
                            UErrorCode*);
  USpoofChecker* (*spoof_open)(UErrorCode*);
  std::int32_t (*skeleton)(const USpoofChecker*, std::uint32_t, const UChar*, std::int32_t, UChar*,
                           std::int32_t, UErrorCode*);
  const UNormalizer2* nfc = nullptr;
  USpoofChecker* spoof = nullptr;
};

// Opens the two objects; false when either cannot be had.
bool open_objects(Icu& icu) {
  UErrorCode status = U_ZERO_ERROR;
  icu.nfc = icu.nfc_instance(&status);
  if (failed(status) || icu.nfc == nullptr) return false;
  status = U_ZERO_ERROR;
  icu.spoof = icu.spoof_open(&status);
  return !failed(status) && icu.spoof != nullptr;
}

#if defined(_WIN32)
template <typename F>
bool bind(HMODULE module, const char* name, F& slot) {
  const FARPROC found = GetProcAddress(module, name);
  if (found == nullptr) return false;
  // Through void (*)(), the one function pointer type that converts to any other quietly.
  slot = reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
  return true;
}

std::optional<Icu> load_icu() {
  // Only from the system folder: a DLL of that name beside the program must not be taken.
  HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::nullopt;
  Icu icu{};
  // Windows' icu.dll exports ICU's C functions under their plain names.
  const bool bound = bind(module, "u_charType", icu.char_type) &&
                     bind(module, "u_hasBinaryProperty", icu.has_binary_property) &&
                     bind(module, "u_isUWhiteSpace", icu.is_white_space) &&
                     bind(module, "unorm2_getNFCInstance", icu.nfc_instance) &&
                     bind(module, "unorm2_normalize", icu.normalize) &&
                     bind(module, "uspoof_open", icu.spoof_open) &&
                     bind(module, "uspoof_getSkeleton", icu.skeleton);
  // The module stays loaded: the functions are used until the process ends.
  if (!bound || !open_objects(icu)) return std::nullopt;
  return icu;
}
#else
std::optional<Icu> load_icu() {
  Icu icu{&u_charType,       &u_hasBinaryProperty, &u_isUWhiteSpace,   &unorm2_getNFCInstance,
          &unorm2_normalize, &uspoof_open,         &uspoof_getSkeleton};
  if (!open_objects(icu)) return std::nullopt;
  return icu;
}
#endif

// Null when this process has no usable ICU.
const Icu* icu() {
  static const std::optional<Icu> loaded = load_icu();
  return loaded ? &*loaded : nullptr;
}

// Runs an ICU function that writes UTF-16 into a buffer, growing the buffer once when ICU asks
// for more. None when ICU fails.
template <typename Call>
std::optional<std::u16string> icu_text(std::size_t guess, Call call) {
  std::u16string out(guess, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = call(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      out.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (failed(status) || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// ---- the cleaning ----

enum class CharKind : std::uint8_t { Keep, Space, Drop };

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, const Range* begin, const Range* end) {
  for (const Range* r = begin; r != end; ++r) {
    if (c >= r->first && c <= r->last) return true;
  }
  return false;
}

// The White_Space property, complete (it has not changed since Unicode 6.3).
constexpr Range kWhiteSpace[] = {
    {0x09, 0x0d},     {0x20, 0x20},     {0x85, 0x85},     {0xa0, 0xa0},     {0x1680, 0x1680},
    {0x2000, 0x200a}, {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000}};
// Controls, and the invisible characters that can hide inside a name: soft hyphen, joiners,
// zero-width and bidi controls, fillers, variation selectors, the byte order mark, tags.
constexpr Range kInvisible[] = {
    {0x00, 0x1f},     {0x7f, 0x9f},       {0xad, 0xad},       {0x34f, 0x34f},     {0x61c, 0x61c},
    {0x115f, 0x1160}, {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x206f}, {0x3164, 0x3164},   {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},
    {0xfff0, 0xfffb}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};

CharKind lesser_kind(char32_t c) {
  if (in_ranges(c, std::begin(kWhiteSpace), std::end(kWhiteSpace))) return CharKind::Space;
  if (in_ranges(c, std::begin(kInvisible), std::end(kInvisible))) return CharKind::Drop;
  return CharKind::Keep;
}

#if defined(_WIN32)
// Windows' own normalisation (NORM_FORM: 1 is NFC, 5 is NFKC), looked up at run time; the text
// unchanged should it be missing or fail.
std::u16string windows_normalize(int form, const std::u16string& text) {
  using Normalize = int(WINAPI*)(int, LPCWSTR, int, LPWSTR, int);
  static const Normalize normalize = [] {
    Normalize found = nullptr;
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) bind(kernel, "NormalizeString", found);
    return found;
  }();
  if (normalize == nullptr || text.empty()) return text;
  const auto* source = reinterpret_cast<LPCWSTR>(text.data());
  const int length = static_cast<int>(text.size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    int guess = normalize(form, source, length, nullptr, 0);
    if (guess <= 0) return text;
    std::u16string out(static_cast<std::size_t>(guess), u'\0');
    const int written =
        normalize(form, source, length, reinterpret_cast<LPWSTR>(out.data()), guess);
    if (written > 0) {
      out.resize(static_cast<std::size_t>(written));
      return out;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return text;
  }
  return text;
}

std::u16string windows_lower(const std::u16string& text) {
  if (text.empty()) return text;
  const auto* source = reinterpret_cast<LPCWSTR>(text.data());
  const int length = static_cast<int>(text.size());
  const int needed = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, source, length, nullptr, 0);
  if (needed <= 0) return text;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  const int written = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, source, length,
                                   reinterpret_cast<LPWSTR>(out.data()), needed);
  if (written <= 0) return text;
  out.resize(static_cast<std::size_t>(written));
  return out;
}
#endif

// The lesser folding's normalisations: Windows' own, or none where ICU is the platform's only
// one (a Linux process whose ICU fails to open, short of memory).
std::u16string lesser_nfc(const std::u16string& text) {
#if defined(_WIN32)
  return windows_normalize(1, text);
#else
  return text;
#endif
}

std::u16string lesser_key(const std::u16string& cleaned) {
#if defined(_WIN32)
  return windows_lower(windows_normalize(5, cleaned));
#else
  return cleaned;
#endif
}

CharKind kind_of(const Icu* icu, char32_t c) {
  if (icu == nullptr) return lesser_kind(c);
  const auto point = static_cast<UChar32>(c);
  if (icu->is_white_space(point)) return CharKind::Space;
  const std::int8_t type = icu->char_type(point);
  if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
      icu->has_binary_property(point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    return CharKind::Drop;
  }
  return CharKind::Keep;
}

// The cleaning before normalisation: invisible characters out, white space collapsed and
// trimmed. Removing first lets the normalisation see the marks that a removed character stood
// between.
std::u32string strip(const Icu* icu, std::string_view name) {
  std::u32string out;
  bool space_pending = false;
  for (const char32_t c : decode_utf8(name)) {
    switch (kind_of(icu, c)) {
      case CharKind::Drop:
        break;
      case CharKind::Space:
        space_pending = !out.empty();
        break;
      case CharKind::Keep:
        if (space_pending) out.push_back(U' ');
        space_pending = false;
        out.push_back(c);
        break;
    }
  }
  return out;
}

std::u16string nfc(const Icu* icu, const std::u16string& text) {
  if (icu == nullptr) return lesser_nfc(text);
  // NFC at most triples a text's length.
  auto normalized =
      icu_text(text.size() * 3 + 4, [&](UChar* out, std::int32_t size, UErrorCode* status) {
        return icu->normalize(icu->nfc, text.data(), static_cast<std::int32_t>(text.size()), out,
                              size, status);
      });
  return normalized ? *normalized : text;
}

std::u16string cleaned_utf16(const Icu* icu, std::string_view name) {
  return nfc(icu, to_utf16(strip(icu, name)));
}

}  // namespace

std::string clean_peer_name(std::string_view name) {
  return from_utf16(cleaned_utf16(icu(), name));
}

std::string name_skeleton(std::string_view name) {
  const Icu* unicode = icu();
  const std::u16string cleaned = cleaned_utf16(unicode, name);
  if (unicode == nullptr) return from_utf16(lesser_key(cleaned));
  auto skeleton =
      icu_text(cleaned.size() * 2 + 8, [&](UChar* out, std::int32_t size, UErrorCode* status) {
        return unicode->skeleton(unicode->spoof, 0, cleaned.data(),
                                 static_cast<std::int32_t>(cleaned.size()), out, size, status);
      });
  // ICU fails here only short of memory; the cleaned name is the next best key.
  return from_utf16(skeleton ? *skeleton : cleaned);
}

NameFolding name_folding() {
  return icu() != nullptr ? NameFolding::Confusables : NameFolding::Lesser;
}

}  // namespace zelk
