/*
 * Walks text one well-formed sequence or one ill-formed stretch at a time. The validity check and
 * the lossy conversion both advance by the length utf8_step returns, which is at least 1, so their
 * loops end on any input.
 */
#include "base/utf8.h"

#include <utility>

namespace zelk {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, true};
  // The ranges of the lead and second bytes follow the table of well-formed byte sequences of
  // the Unicode standard; every later byte is a plain continuation byte.
  std::size_t continuations = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuations = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuations = 2;
    // Narrowing the second byte shuts out overlong forms, surrogates and values above U+10FFFF: e0
    // 80 80 stops at the second byte because 80 is below a0.
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuations = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= continuations; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The refused byte is not counted, so the next step starts on it: e2 82 41 gives length 2, and
    // the 41 survives as "A".
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xbf;
  }
  return {continuations + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // One bad byte becomes three, so the result can outgrow the input; the 16 only spares a few
  // regrowths.
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

}  // namespace zelk
