// A fast reader of JSON text for the reply path.
#pragma once

#include <memory>
#include <string_view>

#include "sorted_writer.h"

namespace kestrow {

// Reads `text` (a leading byte-order mark skipped) and drives `writer` with its events. Returns
// true only for a text that is exactly one JSON value which the JSON library's parser would read
// to the same events. Returns false for every other text, including valid ones it leaves to the
// library (an integer beyond the 64-bit ranges, say); the writer's output is then unspecified.
// A text that holds a zero byte is always refused, wherever the byte stands.
bool ScanJsonText(std::string_view text, CompactSortedWriter& writer);

// How far a text that is still arriving has been read.
enum class ArrivingText {
  kWaiting,   // all that has arrived is read: more must come
  kAccepted,  // the whole text is read, as ScanJsonText would accept it
  kRefused,   // as ScanJsonText would refuse it, or cut where no round may end
};

// The same reading, done while the text arrives: each ReadTo reads on from where the last one
// stopped, and the writer ends with what ScanJsonText would have written for the whole text.
// The text stays where it is, and what has arrived stays as it is, until the reader is done.
class ArrivingTextReader {
 public:
  ArrivingTextReader(const char* text, CompactSortedWriter& writer);
  ~ArrivingTextReader();
  ArrivingTextReader(const ArrivingTextReader&) = delete;
  ArrivingTextReader& operator=(const ArrivingTextReader&) = delete;

  // Reads on as far as `end`. With `whole`, `end` is the end of the text. Otherwise it must be
  // a place where a comma or a closing bracket stands outside any string (ValueBoundaries):
  // the text is always between two values there, so a round can end at it. At any other place
  // the text may be refused, where the whole text would be accepted, never the other way round.
  ArrivingText ReadTo(const char* end, bool whole);

 private:
  struct Reading;
  std::unique_ptr<Reading> reading_;
};

}  // namespace kestrow
