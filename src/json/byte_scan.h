// Finding the next byte that needs attention in JSON text, 16 bytes at a time where the machine
// has SSE2 (every x86-64), a byte at a time elsewhere. Nothing is read at or past `end`: the
// last partial block goes byte by byte.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "json.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KESTROW_SCAN_SSE2 1
#include <emmintrin.h>
#endif

// For the scans called for every token: a call would cost more than most of them do.
#if defined(__GNUC__) || defined(__clang__)
#define KESTROW_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KESTROW_ALWAYS_INLINE __forceinline
#else
#define KESTROW_ALWAYS_INLINE inline
#endif

namespace kestrow::scan {

// Quotation mark, backslash, the control bytes and every byte of 0x80 and above: the bytes a
// string's scan stops at (the last to be checked as UTF-8).
inline constexpr std::array<bool, 256> kStopsString = [] {
  std::array<bool, 256> stops{};
  for (int byte = 0; byte < 256; ++byte) stops[byte] = byte >= 0x80 || NeedsEscape(static_cast<unsigned char>(byte));
  return stops;
}();

// Space, line feed, carriage return and tab, as one test of a bit.
constexpr bool IsWhitespace(char c) {
  constexpr std::uint64_t kBlanks = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (kBlanks >> byte & 1) != 0;
}

// The first byte from `p` on that is a quotation mark, a backslash, a control byte or a byte of
// 0x80 or above; `end` when there is none.
KESTROW_ALWAYS_INLINE const char* StringStopFrom(const char* p, const char* end) {
#if defined(KESTROW_SCAN_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: below 0x20 are the control bytes and, as negative numbers, 0x80 and up.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                       _mm_cmplt_epi8(block, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && !kStopsString[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte from `p` on that a JSON string cannot hold as it is written (NeedsEscape:
// quotation mark, backslash, a control byte); `end` when there is none.
inline const char* EscapeFrom(const char* p, const char* end) {
#if defined(KESTROW_SCAN_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned: a byte is at most 0x1F when its minimum with 0x1F is itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, lastControl), block);
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)), control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && !NeedsEscape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte from `p` on that is not JSON whitespace; `end` when there is none.
KESTROW_ALWAYS_INLINE const char* WhitespaceEnd(const char* p, const char* end) {
  if (p == end || !IsWhitespace(*p)) return p;  // compact text: no whitespace at all
  if (++p == end || !IsWhitespace(*p)) return p;  // one blank, as after a colon in indented text
#if defined(KESTROW_SCAN_SSE2)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, newline)),
                                       _mm_or_si128(_mm_cmpeq_epi8(block, carriageReturn), _mm_cmpeq_epi8(block, tab)));
    const auto mask = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && IsWhitespace(*p)) ++p;
  return p;
}

}  // namespace kestrow::scan
