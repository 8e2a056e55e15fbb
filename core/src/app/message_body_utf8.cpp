#include "app/message_body_utf8.h"

#include <cstddef>

namespace zelk::app {
namespace {

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
  bool valid;
};

// The ranges of the lead and second bytes follow the table of well-formed byte sequences in
// the Unicode standard; every later byte is a plain continuation byte.
Sequence next_sequence(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, true};
  std::size_t continuations = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuations = 1;
  } else if (lead == 0xe0) {
    continuations = 2;
    lo = 0xa0;
  } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
    continuations = 2;
  } else if (lead == 0xed) {
    continuations = 2;
    hi = 0x9f;
  } else if (lead == 0xf0) {
    continuations = 3;
    lo = 0x90;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    continuations = 3;
  } else if (lead == 0xf4) {
    continuations = 3;
    hi = 0x8f;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= continuations; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xbf;
  }
  return {continuations + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = next_sequence(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = next_sequence(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append(kReplacement);
    }
    i += seq.length;
  }
  return out;
}

}  // namespace zelk::app
