#include "value_boundaries.h"

#include <bit>
#include <cstdint>

#include "byte_scan.h"
#include "escaped_bytes.h"  // EscapedBytes, with a worked example of its bit arithmetic

// AVX2 and carry-less multiplication, where the processor has them (checked at run time).
#if defined(KESTROW_SCAN_SSE2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTROW_SCAN_AVX2 1
#include <immintrin.h>
#define KESTROW_TARGET_AVX2 __attribute__((target("avx2,pclmul")))
#endif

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

namespace {

// The bits of one 64-byte chunk that following needs: where its quotation marks, its
// backslashes and (when places are looked for) its commas and closing brackets stand.
struct ChunkBits {
  std::uint64_t quotes, backslashes, places;
};

// Each bit set where an odd number of bits stand at or below it: the bytes from an opening
// quotation mark up to (not including) its closing one.
KESTROW_ALWAYS_INLINE std::uint64_t PrefixXor(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

// Follows whole chunks from `p` while 64 bytes are left, with `Chunks` reading each one; returns
// where it stopped. The state is kept in locals meanwhile: through the references it would go
// to memory and back for every chunk.
template <typename Chunks, bool kFindPlaces>
KESTROW_ALWAYS_INLINE const char* FollowChunks(const char* p, const char* end, bool& inString, bool& escaped,
                                               const char*& last) {
  bool nextInString = inString, nextEscaped = escaped;
  const char* lastPlace = last;
  for (; end - p >= 64; p += 64) {
    const ChunkBits bits = Chunks::template Read<kFindPlaces>(p);
    // (A backslash stands only in a string in a valid text.)
    const std::uint64_t quotes = bits.quotes & ~chunk::EscapedBytes(bits.backslashes, nextEscaped);
    const std::uint64_t inside = Chunks::PrefixXor(quotes) ^ (nextInString ? ~std::uint64_t{0} : 0);
    nextInString = (inside >> 63) != 0;
    if constexpr (kFindPlaces) {
      const std::uint64_t places = bits.places & ~inside;
      if (places != 0) lastPlace = p + (std::bit_width(places) - 1);
    }
  }
  inString = nextInString;
  escaped = nextEscaped;
  last = lastPlace;
  return p;
}

#if defined(KESTROW_SCAN_SSE2)
struct Sse2Chunks {
  static std::uint64_t Equal(const __m128i (&blocks)[4], char byte) {
    const __m128i wanted = _mm_set1_epi8(byte);
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(blocks[i], wanted))))
              << (16 * i);
    }
    return bits;
  }
  template <bool kFindPlaces>
  static ChunkBits Read(const char* p) {
    const __m128i blocks[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))};
    return {Equal(blocks, '"'), Equal(blocks, '\\'),
            kFindPlaces ? Equal(blocks, ',') | Equal(blocks, '}') | Equal(blocks, ']') : 0};
  }
  static std::uint64_t PrefixXor(std::uint64_t bits) { return kestrow::PrefixXor(bits); }
};

template <bool kFindPlaces>
const char* FollowSse2(const char* p, const char* end, bool& inString, bool& escaped, const char*& last) {
  return FollowChunks<Sse2Chunks, kFindPlaces>(p, end, inString, escaped, last);
}
#endif

#if defined(KESTROW_SCAN_AVX2)
struct Avx2Chunks {
  KESTROW_TARGET_AVX2 static std::uint64_t Equal(__m256i low, __m256i high, char byte) {
    const __m256i wanted = _mm256_set1_epi8(byte);
    const auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
    const auto highBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
    return std::uint64_t{highBits} << 32 | lowBits;
  }
  template <bool kFindPlaces>
  KESTROW_TARGET_AVX2 static ChunkBits Read(const char* p) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {Equal(low, high, '"'), Equal(low, high, '\\'),
            kFindPlaces ? Equal(low, high, ',') | Equal(low, high, '}') | Equal(low, high, ']') : 0};
  }
  // One carry-less multiplication by all ones.
  KESTROW_TARGET_AVX2 static std::uint64_t PrefixXor(std::uint64_t bits) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

template <bool kFindPlaces>
KESTROW_TARGET_AVX2 const char* FollowAvx2(const char* p, const char* end, bool& inString, bool& escaped,
                                           const char*& last) {
  return FollowChunks<Avx2Chunks, kFindPlaces>(p, end, inString, escaped, last);
}
#endif

}  // namespace

const char* ValueBoundaries::Lacks(Chunks chunks) {
  switch (chunks) {
    case Chunks::kBytes:
      return nullptr;
    case Chunks::kSse2:
#if defined(KESTROW_SCAN_SSE2)
      return nullptr;
#else
      return "this build lacks it";
#endif
    case Chunks::kAvx2: {
#if defined(KESTROW_SCAN_AVX2)
      static const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
      return hasAvx2 ? nullptr : "this CPU lacks it";
#else
      return "this build lacks it";
#endif
    }
  }
  return "no such way";
}

ValueBoundaries::Chunks ValueBoundaries::Widest() {
  for (const Chunks chunks : {Chunks::kAvx2, Chunks::kSse2}) {
    if (Lacks(chunks) == nullptr) return chunks;
  }
  return Chunks::kBytes;
}

std::optional<ValueBoundaries> ValueBoundaries::Forced(Chunks chunks) {
  if (Lacks(chunks) != nullptr) return std::nullopt;
  return ValueBoundaries(chunks);
}

template <bool kFindPlaces>
void ValueBoundaries::Follow(const char* p, const char* end) {
  switch (chunks_) {
#if defined(KESTROW_SCAN_AVX2)
    case Chunks::kAvx2:
      p = FollowAvx2<kFindPlaces>(p, end, inString_, escaped_, last_);
      break;
#endif
#if defined(KESTROW_SCAN_SSE2)
    case Chunks::kSse2:
      p = FollowSse2<kFindPlaces>(p, end, inString_, escaped_, last_);
      break;
#endif
    default:
      break;
  }
  for (; p != end; ++p) FollowByte<kFindPlaces>(p);
}

}  // namespace kestrow
