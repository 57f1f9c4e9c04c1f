// Arbitrary item texts for the configuration push: a request whose items equal the items parsed
// one by one, or no request at all when any item is not one complete JSON text.
#include <cstdlib>

#include "fuzz_support.h"
#include "requests/request_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto items = kestrow::fuzz::SplitAtZeros(data, size, 8);
  std::vector<const char*> pointers;
  for (const auto& item : items) pointers.push_back(item.c_str());

  nlohmann::json expected;
  bool allValid = true;
  for (const auto& item : items) {
    try {
      expected.push_back(kestrow::test::ParseStrictly(item));
    } catch (const std::exception&) {
      allValid = false;
      break;
    }
  }
  const auto text = kestrow::requests::ConfigSyncText(pointers.data(), static_cast<int>(pointers.size()), "pw");
  if (text.has_value() != allValid) std::abort();
  if (!text) return 0;
  nlohmann::json document = {{"RequestType", "ConfigSync"}, {"Password", "pw"}};
  document["config_items"]["items"] = expected;
  if (*text != document.dump()) std::abort();
  return 0;
}
