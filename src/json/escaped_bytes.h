// Which bytes of a 64-byte chunk a backslash escapes, found from the chunk's backslashes alone
// (ValueBoundaries follows chunks with it; tests/json_test.cpp checks it against a byte-by-byte
// walk and works the example below).
#pragma once

#include <cstdint>

#include "byte_scan.h"

namespace kestrow::chunk {

// The bytes of a chunk that stand right after a backslash that is not itself escaped, given
// the chunk's backslashes (bit i for byte i) and whether its first byte is escaped by the chunk
// before; tells whether the next chunk's first byte is. Without a branch for each backslash.
//
// A byte after a backslash is escaped when the run of backslashes before it, counted from the
// run's start, is odd in length: after a run that starts at an odd bit, the bytes at even bits
// (kEvenBits); after one that starts at an even bit, the bytes at odd bits. Adding each odd
// run's start to the backslashes carries it through its run: the run's bits clear and one bit
// is set just past its end, a byte that follows no backslash. The runs that start at even bits
// are left as they are; shifted by one they cover exactly the bytes after their backslashes,
// where kEvenBits ^ (evenRunEnds << 1) flips to the odd bits. Masking with followsBackslash
// keeps the bytes after a backslash.
//
// Worked through, bits written lowest byte first (byte 0 on the left), for a chunk whose first
// byte is not escaped (nextEscaped false on entry). Its first 18 bytes are shown; bytes 18 to 63
// hold no backslash, and every row but the two made from kEvenBits is 0 there.
//
//   text                    a\"\\b\\\"c\\\\d\n
//   backslashes             010110111001111010   runs at 1, 3-4, 6-8, 11-14, 16
//   followsBackslash        001011011100111101   backslashes << 1
//   kEvenBits               101010101010101010
//   oddRunStarts            010100000001000000   the runs at 1, 3-4 and 11-14 start at odd bits
//   evenRunEnds             001001111000000110   those carried to 2, 5 and 15; 6-8 and 16 kept
//   evenRunEnds << 1        000100111100000011
//   kEvenBits ^ that        101110010110101001
//   escaped                 001010010100101001   & followsBackslash: bytes 2, 4, 7, 9, 12, 14, 17
//
// nextEscaped comes out false: no run that starts at an odd bit reaches byte 63. One that does,
// three backslashes in bytes 61 to 63, carries out of the addition (the sum wraps below
// oddRunStarts): byte 62 is escaped, and so is the next chunk's first byte.
KESTROW_ALWAYS_INLINE constexpr std::uint64_t EscapedBytes(std::uint64_t backslashes, bool& nextEscaped) {
  const std::uint64_t firstEscaped = nextEscaped ? 1u : 0u;
  if (backslashes == 0) {  // most chunks: the chain through nextEscaped stays short
    nextEscaped = false;
    return firstEscaped;
  }
  constexpr std::uint64_t kEvenBits = 0x5555555555555555u;
  backslashes &= ~firstEscaped;  // an escaped backslash starts nothing
  const std::uint64_t followsBackslash = backslashes << 1 | firstEscaped;
  const std::uint64_t oddRunStarts = backslashes & ~kEvenBits & ~followsBackslash;
  const std::uint64_t evenRunEnds = oddRunStarts + backslashes;
  nextEscaped = evenRunEnds < oddRunStarts;  // a run starting at an odd bit reached the chunk's end
  return (kEvenBits ^ evenRunEnds << 1) & followsBackslash;
}

}  // namespace kestrow::chunk
