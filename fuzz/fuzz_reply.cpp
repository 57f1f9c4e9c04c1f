// Arbitrary bytes as a server reply, through the code Exchange runs once a transfer is done:
// the result is the compact text parse-then-dump gives, or the invalid-reply text, or the
// too-large text; nothing is written past the result or past the bound.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/failure_texts.h"
#include "json/json.h"
#include "json/normalised_text.h"
#include "json/value_boundaries.h"
#include "fuzz_support.h"

namespace {

// A follower for each way of reading chunks this machine has, narrowest (a byte at a time)
// first. Which ways run, and which do not and why, is said once on standard error, where
// scripts/fuzz.sh shows it.
const std::vector<kestrow::ValueBoundaries>& WaysOfReadingChunks() {
  static const std::vector<kestrow::ValueBoundaries> ways = [] {
    std::vector<kestrow::ValueBoundaries> available;
    for (const auto& way : kestrow::ValueBoundaries::kWays) {
      if (const char* lacks = kestrow::ValueBoundaries::Lacks(way.chunks)) {
        std::fprintf(stderr, "fuzz_reply: chunk width %s: %s, not run\n", way.name, lacks);
      } else {
        std::fprintf(stderr, "fuzz_reply: chunk width %s: run on every input\n", way.name);
        available.push_back(*kestrow::ValueBoundaries::Forced(way.chunks));
      }
    }
    return available;
  }();
  return ways;
}

// Where the pieces the input arrives in end: sizes its bytes choose, half of them under a chunk,
// half from one chunk to twice the tail where places are looked for, so that chunks are read in
// every width and places found before and in the tail.
std::vector<std::size_t> PieceEnds(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < size; at = ends.back()) {
    const std::size_t chosen = data[at] < 128 ? 1 + data[at] % 61 : 64 + (data[at] - 128) * 8u;
    ends.push_back(at + std::min(chosen, size - at));
  }
  return ends;
}

// The place told after each piece (nullptr while there is none).
std::vector<const char*> PlacesTold(const char* body, const std::vector<std::size_t>& pieceEnds,
                                    kestrow::ValueBoundaries boundaries) {
  std::vector<const char*> places;
  std::size_t at = 0;
  for (const std::size_t end : pieceEnds) {
    places.push_back(boundaries.Read(body + at, body + end));
    at = end;
  }
  return places;
}

// The input read as it arrives, as far as the place told after each piece, and once as far as a
// place chosen anywhere (data[1]): its text, or nullopt where it is refused.
std::optional<std::string> ReadAsItArrives(const std::uint8_t* data, std::size_t size,
                                           const std::vector<std::size_t>& pieceEnds,
                                           const std::vector<const char*>& places) {
  const char* const body = reinterpret_cast<const char*>(data);
  kestrow::NormalisedText out;
  kestrow::ArrivingJsonText arriving(body, out, size);
  const std::size_t anywhere = size > 1 ? data[1] % size : 0;
  std::size_t at = 0;
  for (std::size_t piece = 0; piece < pieceEnds.size(); ++piece) {
    if (at <= anywhere && anywhere < pieceEnds[piece]) arriving.ReadTo(body + anywhere);
    if (places[piece] != nullptr) arriving.ReadTo(places[piece]);
    at = pieceEnds[piece];
  }
  if (!arriving.Finish(std::string_view(body, size))) return std::nullopt;
  return out.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kestrow_client* client = MakeClient("http://127.0.0.1:9/");
  // The first byte picks a bound: 0 (none) or a small one that cuts most replies.
  const int bound = size > 0 ? data[0] % 64 : 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  SetResponseBufferSize(client, bound);
  client->BeginCall();  // a call takes up the settings made before it

  constexpr char kCanary = 0x5A;
  std::vector<char> buffer(size * 2 + 256, kCanary);
  const int written = client->WriteReply(body, buffer.data());
  const std::string_view text(buffer.data(), static_cast<std::size_t>(written));

  const auto reference = kestrow::fuzz::ReferenceNormalisation(body);
  const std::string_view expected = reference ? std::string_view(*reference) : kestrow::kInvalidReplyText;
  if (bound > 0 && expected.size() > static_cast<std::size_t>(bound)) {
    const std::string_view tooLarge = bound >= 18 ? kestrow::kTooLargeText : std::string_view();
    if (text != tooLarge) std::abort();
  } else if (text != expected) {
    std::abort();
  }
  for (std::size_t i = static_cast<std::size_t>(written); i < buffer.size(); ++i) {
    if (buffer[i] != kCanary) std::abort();
  }
  // The same bytes read as they arrive, in each way of reading chunks this machine has: the same
  // result. In a valid text every way tells the same places as a byte at a time; in any other a
  // place told may be anywhere, and the text is read again as far as those places. (Read as far
  // as the same places, a text gives the same result again.)
  const std::vector<std::size_t> pieceEnds = PieceEnds(data, size);
  std::optional<std::vector<const char*>> bytesWayPlaces;
  for (const kestrow::ValueBoundaries& way : WaysOfReadingChunks()) {
    std::vector<const char*> places = PlacesTold(body.data(), pieceEnds, way);
    if (bytesWayPlaces && places == *bytesWayPlaces) continue;
    if (bytesWayPlaces && reference) std::abort();
    if (ReadAsItArrives(data, size, pieceEnds, places) != reference) std::abort();
    if (!bytesWayPlaces) bytesWayPlaces = std::move(places);
  }
  if (reference) {  // the compact form is its own normalisation
    std::string again;
    if (!kestrow::NormaliseJsonText(*reference, again) || again != *reference) std::abort();
  }
  return 0;
}
