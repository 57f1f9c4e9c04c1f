// Other ways to normalise a reply, timed beside the library's on the same bytes: a DOM parser
// (simdjson's, RapidJSON's) with a writer of the compact sorted form over its document, and
// simdjson's On-Demand reader writing as it reads. Each writes what parse-then-dump writes for
// the shapes the benchmarks use (the benchmark checks).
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
// simdjson's On-Demand reader, built for the kernel the DOM parser runs where there is such a build.
std::unique_ptr<Peer> MakeOnDemandPeer();
namespace haswell {
std::unique_ptr<Peer> MakeOnDemandPeer();  // AVX2
}
namespace portable {
std::unique_ptr<Peer> MakeOnDemandPeer();  // any processor (simdjson's builtin kernel of the flags)
}
std::unique_ptr<Peer> MakeRapidjsonPeer();

}  // namespace kestrow::bench
