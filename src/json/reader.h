// A fast reader of JSON text for the reply path.
#pragma once

#include <string_view>

#include "sorted_writer.h"

namespace kestrow {

// Reads `text` (a leading byte-order mark skipped) and drives `writer` with its events. Returns
// true only for a text that is exactly one JSON value which the JSON library's parser would read
// to the same events. Returns false for every other text, including valid ones it leaves to the
// library (an integer beyond the 64-bit ranges, say); the writer's output is then unspecified.
// A text that holds a zero byte is always refused, wherever the byte stands.
bool ScanJsonText(std::string_view text, CompactSortedWriter& writer);

}  // namespace kestrow
