// Server replies of a given size in the two shapes that dominate real traffic.
#pragma once

#include <string>

namespace kestrow::bench {

// An object holding an array of short log lines: {"LogFileName":...,"Lines":[...]}.
std::string LogShapedReply(std::size_t bytes);

// An array of small player objects whose keys arrive out of order.
std::string PlayerShapedReply(std::size_t bytes);

}  // namespace kestrow::bench
