// Other ways to normalise a reply, timed beside the library's on the same bytes: a DOM parser
// (simdjson's, RapidJSON's) with a writer of the compact sorted form over its document. Each
// writes what parse-then-dump writes for the shapes the benchmarks use (the benchmark checks).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrow::bench {

class Peer {
 public:
  virtual ~Peer() = default;
  // Takes its copy of the reply before timing starts, as its parser wants it (padded, say).
  virtual void Load(std::string_view reply) = 0;
  // Normalises the loaded reply into `out`; false when the parser refuses it.
  virtual bool Normalise(std::string& out) = 0;
};

std::unique_ptr<Peer> MakeSimdjsonPeer();
std::unique_ptr<Peer> MakeRapidjsonPeer();

}  // namespace kestrow::bench
