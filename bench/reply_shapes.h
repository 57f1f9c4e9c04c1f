// Server replies of a given size in the two shapes that dominate real traffic.
#pragma once

#include <string>

namespace kestrow::bench {

// An object holding an array of short log lines: {"LogFileName":...,"Lines":[...]}.
std::string LogShapedReply(std::size_t bytes);

// An array of small player objects whose keys arrive out of order.
std::string PlayerShapedReply(std::size_t bytes);

// One long string inside `depth` objects whose members arrive out of order at every level:
// {"b":{"b":...{"b":"xxx...","a":1}...,"a":1},"a":1}. With a depth of 1, a flat object of the
// same size.
std::string DeepOutOfOrderReply(std::size_t bytes, std::size_t depth);

}  // namespace kestrow::bench
