// Arbitrary bytes as a server reply, through the code Exchange runs once a transfer is done:
// the result is the compact text parse-then-dump gives, or the invalid-reply text, or the
// too-large text; nothing is written past the result or past the bound.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/client.h"
#include "client/failure_texts.h"
#include "json/json.h"
#include "json/normalised_text.h"
#include "json/value_boundaries.h"
#include "fuzz_support.h"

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
  // The same bytes read as they arrive, in pieces whose sizes the bytes choose, as far as the
  // places between values found after each piece, and once as far as a place chosen anywhere:
  // the same result.
  {
    kestrow::NormalisedText arrived;
    kestrow::ArrivingJsonText arriving(body.data(), arrived, size);
    kestrow::ValueBoundaries boundaries;
    const std::size_t anywhere = size > 1 ? data[1] % size : 0;
    for (std::size_t at = 0; at < size;) {
      const std::size_t length = std::min<std::size_t>(1 + data[at] % 61, size - at);
      if (at <= anywhere && anywhere < at + length) arriving.ReadTo(body.data() + anywhere);
      if (const char* place = boundaries.Read(body.data() + at, body.data() + at + length)) arriving.ReadTo(place);
      at += length;
    }
    const bool accepted = arriving.Finish(body);
    if (accepted != reference.has_value() || (accepted && arrived.ToString() != *reference)) std::abort();
  }
  if (reference) {  // the compact form is its own normalisation
    std::string again;
    if (!kestrow::NormaliseJsonText(*reference, again) || again != *reference) std::abort();
  }
  return 0;
}
