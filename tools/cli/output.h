// How the tool shows replies and failures: indented for a person, compact for a script, and in
// colour only on a terminal and never with NO_COLOR set.
#pragma once

#include <string>

namespace kestrow::cli {

// --color: "auto" (the default), "always" or "never".
void ChooseColour(const std::string& choice);

// True when what goes to `descriptor` may be coloured: --color=always; with auto, unless NO_COLOR
// is set (not empty), when FORCE_COLOR or CLICOLOR_FORCE is (not empty nor 0: into a pager), else
// when it is a terminal whose TERM is not "dumb".
bool ColourWanted(int descriptor);

// Whether colour was asked for whatever the output is (--color=always, FORCE_COLOR, ...).
bool ColourForced();

// The reply as it is (compact), or indented two spaces a level, keys and values coloured when
// `colour` is set. A reply that is not JSON is shown as it is.
std::string Printable(const std::string& reply, bool pretty, bool colour);

// A failure message, in red when `colour` is set.
std::string AsFailure(const std::string& message, bool colour);

}  // namespace kestrow::cli
