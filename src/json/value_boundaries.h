// Follows a JSON text as it arrives, piece by piece, and tells where a reader of what has
// arrived may stop: a comma or closing bracket outside any string, where the text is always
// between two values (ArrivingTextReader). Only quotation marks and backslashes are followed,
// 64 bytes at a time where the machine has AVX2 or SSE2; the places are looked for in the last few
// hundred bytes of each piece, which is all a reader that waits for more needs.
//
// In a valid text every place told is such a place. In any other text a place told may be
// anywhere; the reader then refuses the text, as it would have refused it whole.
#pragma once

#include <cstddef>
#include <optional>

namespace kestrow {

class ValueBoundaries {
 public:
  // How 64-byte chunks are followed: with AVX2, with SSE2, or a byte at a time.
  enum class Chunks { kBytes, kSse2, kAvx2 };
  // Every way, narrowest first, by the name tests and fuzzing report it by.
  struct Way {
    Chunks chunks;
    const char* name;
  };
  static constexpr Way kWays[] = {{Chunks::kBytes, "bytes"}, {Chunks::kSse2, "sse2"}, {Chunks::kAvx2, "avx2"}};
  // The widest way this processor has: the one every reply is followed in.
  static Chunks Widest();
  // Why chunks cannot be followed that way here ("this build lacks it", "this CPU lacks it");
  // nullptr when they can.
  static const char* Lacks(Chunks chunks);
  // A follower forced to one way, so that tests and fuzzing run every way the machine has and
  // not only the widest; nullopt, refused, where Lacks names a reason.
  static std::optional<ValueBoundaries> Forced(Chunks chunks);

  // `chunks` must be a way this machine has (Widest, or one Forced accepts).
  explicit ValueBoundaries(Chunks chunks = Widest()) : chunks_(chunks) {}

  // Reads the next piece of the text, [from, to), which follows the last piece read. Returns the
  // last place found in all the pieces read so far, or nullptr while there is none.
  const char* Read(const char* from, const char* to);

  // Where places are looked for: the last this many bytes of a piece.
  static constexpr std::size_t kTailBytes = 512;

 private:
  template <bool kFindPlaces>
  void Follow(const char* from, const char* to);
  template <bool kFindPlaces>
  void FollowByte(const char* at);

  Chunks chunks_;
  bool inString_ = false;
  bool escaped_ = false;  // the next byte is the one after a backslash inside a string
  const char* last_ = nullptr;
};

}  // namespace kestrow
