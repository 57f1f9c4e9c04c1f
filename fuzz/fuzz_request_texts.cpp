// Arbitrary bytes as the texts of requests (password, names, messages, IDs): the request text is
// exactly the JSON library's dump of the document, or, where dump() refuses a string that is
// not valid UTF-8, the request is refused too. The chat-synchronisation escaping equals dump()'s
// for every valid UTF-8 password.
#include <cstdlib>

#include "fuzz_support.h"
#include "requests/request_texts.h"
#include "requests/request_types.h"

namespace {

template <typename Build>
void ExpectSameAsDump(const nlohmann::json& document, Build build) {
  std::optional<std::string> dumped;
  try {
    dumped = document.dump();
  } catch (const nlohmann::json::type_error& error) {
    if (error.id != 316) std::abort();
  }
  std::optional<std::string> ours;
  try {
    ours = build();
  } catch (const kestrow::InvalidRequestText&) {
  }
  if (ours != dumped) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rt = kestrow::request_type;
  using nlohmann::json;
  auto texts = kestrow::fuzz::SplitAtZeros(data, size, 6);
  texts.resize(std::max<std::size_t>(texts.size(), 3));
  const std::string& password = texts[0];
  const std::string& field = texts[1];

  ExpectSameAsDump(json{{"RequestType", rt::kRestart}, {"Password", password}},
                   [&] { return kestrow::requests::SimpleText(rt::kRestart, password.c_str()); });
  ExpectSameAsDump(json{{"RequestType", rt::kAnnounce}, {"Password", password}, {"Announcement", field}}, [&] {
    return kestrow::requests::SingleFieldText(rt::kAnnounce, "Announcement", field.c_str(), password.c_str());
  });
  std::vector<const char*> ids;
  json document = {{"RequestType", rt::kKickPlayer}, {"Password", password}};
  for (std::size_t i = 2; i < texts.size(); ++i) {
    ids.push_back(texts[i].c_str());
    document["PlayerIDs"].push_back(texts[i]);
  }
  ExpectSameAsDump(document, [&] {
    return kestrow::requests::PlayerListText(rt::kKickPlayer, ids.data(), static_cast<int>(ids.size()),
                                             password.c_str());
  });

  try {
    const std::string dumped = json(password).dump();
    std::string escaped;
    kestrow::AppendEscapedString(escaped, password);
    if ("\"" + escaped + "\"" != dumped) std::abort();
  } catch (const json::type_error&) {
    // not valid UTF-8: the chat synchronisation copies such bytes, dump() cannot compare
  }
  return 0;
}
