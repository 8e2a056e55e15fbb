// Block scanning of JSON string contents for the reader and writer of json_codec.cpp: where the
// next byte of a string lies that needs a closer look. Sixteen bytes at a time with SSE2, which
// every x86-64 processor has, one byte at a time elsewhere; both give the same answer, and
// neither reads a byte outside the text it is given. Pure functions, safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZELK_CODEC_SSE2 1
#endif

namespace zelk::codec::detail {

enum class Stops : std::uint8_t {
  // '"' and '\': all a text already checked needs to find the end of a string.
  QuoteOrEscape,
  // also control characters (below 0x20) and every byte of a multi-byte UTF-8 sequence (0x80
  // and above): what checking or escaping a string must look at.
  AnySpecial,
};

template <Stops kStops>
constexpr bool is_stop(unsigned char c) {
  if (c == '"' || c == '\\') return true;
  return kStops == Stops::AnySpecial && (c < 0x20 || c >= 0x80);
}

// The offset of the first stop at or after `at`, or text.size() when there is none.
template <Stops kStops>
std::size_t next_stop_bytewise(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_stop<kStops>(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// The same answer as next_stop_bytewise.
template <Stops kStops>
std::size_t next_stop(std::string_view text, std::size_t at) {
#ifdef ZELK_CODEC_SSE2
  const char* const data = text.data();
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Whole blocks only: the bytes after the last one are left to the loop below.
  while (at <= text.size() && text.size() - at >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, escape));
    if constexpr (kStops == Stops::AnySpecial) {
      // A signed comparison: bytes 0x80 and above are negative, so below 0x20 as well.
      hits = _mm_or_si128(hits, _mm_cmplt_epi8(block, space));
    }
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
    at += 16;
  }
#endif
  return next_stop_bytewise<kStops>(text, at);
}

}  // namespace zelk::codec::detail
