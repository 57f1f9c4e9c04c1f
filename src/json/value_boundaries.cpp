#include "value_boundaries.h"

#include <bit>
#include <cstdint>

#include "byte_scan.h"

namespace kestrow {
const char* ValueBoundaries::Read(const char* from, const char* to) {
  const char* const tail = static_cast<std::size_t>(to - from) > kTailBytes ? to - kTailBytes : from;
  Follow<false>(from, tail);
  Follow<true>(tail, to);
  return last_;
}

template <bool kFindPlaces>
void ValueBoundaries::FollowByte(const char* at) {
  const char c = *at;
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
  } else if (c == '"') {
    inString_ = true;
  } else if (kFindPlaces && (c == ',' || c == '}' || c == ']')) {
    last_ = at;
  }
}

#if defined(KESTROW_SCAN_SSE2)
namespace {

// The bits of a 64-byte chunk where its bytes equal `byte`.
std::uint64_t BytesEqual(const __m128i (&blocks)[4], char byte) {
  const __m128i wanted = _mm_set1_epi8(byte);
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(blocks[i], wanted))))
            << (16 * i);
  }
  return bits;
}

// Each bit set where an odd number of bits stand at or below it: the bytes from an opening
// quotation mark up to (not including) its closing one.
std::uint64_t PrefixXor(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

}  // namespace
#endif

template <bool kFindPlaces>
void ValueBoundaries::Follow(const char* p, const char* end) {
#if defined(KESTROW_SCAN_SSE2)
  for (; end - p >= 64; p += 64) {
    const __m128i blocks[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))};
    // The bytes after a backslash that is not itself after one. (A backslash stands only in a
    // string in a valid text.)
    std::uint64_t escaped = escaped_ ? 1u : 0u;
    escaped_ = false;
    for (std::uint64_t backslashes = BytesEqual(blocks, '\\'); backslashes != 0; backslashes &= backslashes - 1) {
      const int at = std::countr_zero(backslashes);
      if ((escaped >> at & 1) != 0) continue;
      if (at == 63) {
        escaped_ = true;
      } else {
        escaped |= std::uint64_t{2} << at;
      }
    }
    const std::uint64_t inside = PrefixXor(BytesEqual(blocks, '"') & ~escaped) ^ (inString_ ? ~std::uint64_t{0} : 0);
    inString_ = (inside >> 63) != 0;
    if constexpr (kFindPlaces) {
      const std::uint64_t places = (BytesEqual(blocks, ',') | BytesEqual(blocks, '}') | BytesEqual(blocks, ']')) & ~inside;
      if (places != 0) last_ = p + (std::bit_width(places) - 1);
    }
  }
#endif
  for (; p != end; ++p) FollowByte<kFindPlaces>(p);
}

}  // namespace kestrow
