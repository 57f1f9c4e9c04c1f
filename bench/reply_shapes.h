// Server replies of a given size in the shapes real traffic has.
#pragma once

#include <cstddef>
#include <string>

namespace kestrow::bench {

// An object holding an array of log lines, as game servers write them: about two lines in five
// carry an escape (quoted chat, Windows paths) and many hold UTF-8 text (player names, chat).
std::string LogShapedReply(std::size_t bytes);

// An array of small player objects whose keys arrive out of order.
std::string PlayerShapedReply(std::size_t bytes);

// A pretty-printed reply (indented, a space after every colon): server state with players,
// teams and settings, members out of order.
std::string PrettyReply(std::size_t bytes);

// Trees of objects twelve levels deep whose members arrive out of order at every level, under
// one top-level object whose members are out of order too.
std::string DeepTreeReply(std::size_t bytes);

// One long string inside `depth` objects whose members arrive out of order at every level:
// {"b":{"b":...{"b":"xxx...","a":1}...,"a":1},"a":1}. With a depth of 1, a flat object of the
// same size.
std::string DeepOutOfOrderReply(std::size_t bytes, std::size_t depth);

}  // namespace kestrow::bench
