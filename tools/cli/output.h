// How the tool shows replies and failures: indented for a person, compact for a script, and in
// colour only on a terminal and never with NO_COLOR set.
#pragma once

#include <string>

namespace kestrow::cli {

// True when what goes to `descriptor` may be coloured: it is a terminal and NO_COLOR is unset
// or empty.
bool ColourWanted(int descriptor);

// The reply as it is (compact), or indented two spaces a level, keys and values coloured when
// `colour` is set. A reply that is not JSON is shown as it is.
std::string Printable(const std::string& reply, bool pretty, bool colour);

// A failure message, in red when `colour` is set.
std::string AsFailure(const std::string& message, bool colour);

}  // namespace kestrow::cli
