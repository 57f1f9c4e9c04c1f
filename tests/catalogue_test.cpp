// The request catalogue: the exact bytes each operation posts, and the failures it answers
// itself without sending anything.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "support/client_fixture.h"

namespace kestrow::test {
namespace {

// Drives the exported C functions against the fixture's server and compares what it received, and
// what landed in the response buffer, with literal expectations. Tables of cases pair a call with
// the body or failure text it must give. The request count shows whether a refusal happened before
// sending, so the tests of refusals depend on nothing else having reached that server.
struct BodyCase {
  const char* name;
  std::function<void(kestrow_client*, char*)> call;
  std::string body;
};

TEST_F(ClientTest, PostsExactlyTheDocumentOfEachRequest) {
  // Any reply will do here, since only the posted bodies are checked.
  ServerAnswers("{}");
  // These arrays are static so that the lambdas in the table can name them without a capture.
  static const char* const one[] = {"76561198000000001"};
  static const char* const digitsAndDuplicates[] = {"1", "2", "1", ""};
  static const char* const escapes[] = {"a\"b", "c\\d", "e\tf\x01", "\xC3\xA9"};
  static const char* const threeGivenTwo[] = {"a", "b", "c"};
  const std::vector<BodyCase> cases = {
      {"empty password", [](auto c, auto r) { PlayerSyncRequest(c, r, ""); },
       R"({"Password":"","RequestType":"PlayerSync"})"},
      {"restart, empty password", [](auto c, auto r) { RestartGameRequest(c, r, ""); },
       R"({"Password":"","RequestType":"Restart"})"},
      {"password escapes", [](auto c, auto r) { GameSyncRequest(c, r, "q\"b\\t\t"); },
       R"({"Password":"q\"b\\t\t","RequestType":"GameSync"})"},
      {"password UTF-8 unescaped", [](auto c, auto r) { ModListRequest(c, r, "p\xC3\xA4ss"); },
       "{\"Password\":\"p\xC3\xA4ss\",\"RequestType\":\"GetModList\"}"},
      {"empty announcement", [](auto c, auto r) { AnnounceRequest(c, r, "", "pw"); },
       R"({"Announcement":"","Password":"pw","RequestType":"Announce"})"},
      {"announcement escapes", [](auto c, auto r) { AnnounceRequest(c, r, "say \"hi\"\n\x7f", "pw"); },
       "{\"Announcement\":\"say \\\"hi\\\"\\n\x7f\",\"Password\":\"pw\",\"RequestType\":\"Announce\"}"},
      {"new state stays a string", [](auto c, auto r) { StateChangeRequest(c, r, "3", ""); },
       R"({"NewState":"3","Password":"","RequestType":"StateChange"})"},
      {"start index minimum", [](auto c, auto r) { LiveLogRequest(c, INT_MIN, r, "pw"); },
       R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":-2147483648})"},
      {"start index maximum", [](auto c, auto r) { LiveLogRequest(c, INT_MAX, r, "pw"); },
       R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":2147483647})"},
      {"start index -1", [](auto c, auto r) { LiveLogRequest(c, -1, r, "pw"); },
       R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":-1})"},
      {"log name with a path", [](auto c, auto r) { GetLogFileRequest(c, r, "C:\\logs\\a.log", "pw"); },
       R"({"LogFileName":"C:\\logs\\a.log","Password":"pw","RequestType":"GetLogFile"})"},
      {"server chat", [](auto c, auto r) { ServerChat(c, "gg", r, "pw"); },
       R"({"Message":"gg","Password":"pw","RequestType":"ServerChat"})"},
      {"one ID is still an array", [](auto c, auto r) { KickPlayerRequest(c, r, one, 1, "pw"); },
       R"({"Password":"pw","PlayerIDs":["76561198000000001"],"RequestType":"KickPlayer"})"},
      {"digit IDs stay strings, duplicates and empty kept",
       [](auto c, auto r) { BlacklistRequest(c, r, digitsAndDuplicates, 4, "pw"); },
       R"({"Password":"pw","PlayerIDs":["1","2","1",""],"RequestType":"BlacklistPlayer"})"},
      {"IDs escaped", [](auto c, auto r) { UnBlacklistRequest(c, r, escapes, 4, "pw"); },
       "{\"Password\":\"pw\",\"PlayerIDs\":[\"a\\\"b\",\"c\\\\d\",\"e\\tf\\u0001\",\"\xC3\xA9\"],"
       "\"RequestType\":\"UnBlacklistPlayer\"}"},
      {"count smaller than the array", [](auto c, auto r) { KickPlayerRequest(c, r, threeGivenTwo, 2, "pw"); },
       R"({"Password":"pw","PlayerIDs":["a","b"],"RequestType":"KickPlayer"})"},
  };
  // The calls share one server, so each body has to be read before the next call replaces it as
  // the last request.
  for (const auto& c : cases) {
    c.call(client, buffer.data());
    EXPECT_EQ(server.LastRequest().body, c.body) << c.name;
  }
  // Pins the expected strings themselves: the two bodies differ only in their type, and
  // "PlayerSync" is three letters longer than "Restart", hence 42 and 39 bytes.
  EXPECT_EQ(cases[0].body.size(), 42u);
  EXPECT_EQ(cases[1].body.size(), 39u);
}

// One push: the item texts as a host would supply them, and the array they must become after
// parsing and re-serialising.
struct ItemsCase {
  const char* name;
  std::vector<std::string> items;
  std::string itemsJson;  // the expected value of "items"
};

// The pointers borrow from the strings in `texts`, so that vector has to outlive the result and
// stay unchanged; a temporary passed here would leave them dangling.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

TEST_F(ClientTest, ConfigurationItemsAreParsedAndSentAsOneArray) {
  ServerAnswers("{}");
  const std::vector<ItemsCase> cases = {
      {"mixed kinds", {R"({"Name":"x"})", "\"quoted\"", "12", "true"}, R"([{"Name":"x"},"quoted",12,true])"},
      {"literal null", {"null"}, "[null]"},
      {"byte-order mark", {"\xEF\xBB\xBF{\"a\":1}"}, R"([{"a":1}])"},
      {"whitespace and order", {"{\n  \"z\": [1, 2],\n  \"a\": {\"y\": 0, \"b\": false}\n}\n"},
       R"([{"a":{"b":false,"y":0},"z":[1,2]}])"},
      {"escapes normalised", {R"("\u0041\/\u00e9")"}, "[\"A/\xC3\xA9\"]"},
      {"512 levels", {std::string(512, '[') + std::string(512, ']')},
       "[" + std::string(512, '[') + std::string(512, ']') + "]"},
  };
  for (const auto& c : cases) {
    const auto items = Pointers(c.items);
    ConfigSyncRequest(client, buffer.data(), items.data(), static_cast<int>(items.size()), "pw");
    // The member config_items comes last because lower-case letters sort after capitals in ASCII.
    EXPECT_EQ(server.LastRequest().body,
              R"({"Password":"pw","RequestType":"ConfigSync","config_items":{"items":)" + c.itemsJson + "}}")
        << c.name;
  }
}

// Each list holds an item that is not one complete JSON text, or that breaks a limit: 1e400 is
// beyond the range of a double, and 513 levels is one more than the test above accepts. In the
// pair, a good first item does not save the push from the bad second one.
TEST_F(ClientTest, MalformedItemWritesTheItemTextAndSendsNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {""}, {"   "}, {"word"}, {"1 2"}, {"\"unterminated"}, {"{\"a\":1"}, {"[1e400]"},
      {"\"\xFF\""}, {"{}", "{bad}"}, {std::string(513, '[') + std::string(513, ']')},
  };
  for (const auto& items : cases) {
    // A new buffer for each case, so that the text left by the previous refusal cannot satisfy the
    // checks.
    CanaryBuffer fresh;
    const auto pointers = Pointers(items);
    const int written =
        ConfigSyncRequest(client, fresh.data(), pointers.data(), static_cast<int>(pointers.size()), "pw");
    // 99 is the length of the invalid-item text. The last item names the case because it is the
    // malformed one.
    EXPECT_EQ(written, 99) << items.back();
    EXPECT_EQ(fresh.Text(written), KESTROW_TEXT_INVALID_ITEM) << items.back();
    EXPECT_TRUE(fresh.UntouchedFrom(99)) << items.back();
    EXPECT_EQ(LastFailure(client), KESTROW_BAD_REQUEST);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The first letter of a corpus file's name gives its expected outcome: y must be accepted, n must
// be refused, and for other letters either is allowed. Whatever is accepted must reach the server
// with its value unchanged.
TEST_F(ClientTest, ConfigurationItemsFollowTheConformanceCorpus) {
  const std::filesystem::path corpus = KESTROW_CONFORMANCE_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << "the conformance corpus is missing: " << corpus;
  ServerAnswers("{}");
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::string name = entry.path().filename().string();
    // The item would be cut off at that byte, and the outcome would say nothing about the file as
    // a whole.
    if (text.find('\0') != std::string::npos) continue;  // a C string ends there
    const char* item = text.c_str();
    // Earlier files may already have been sent, so a refusal is checked against this count and not
    // against zero.
    const std::size_t before = server.RequestCount();
    const int written = ConfigSyncRequest(client, buffer.data(), &item, 1, "pw");
    if (name[0] == 'n') {
      EXPECT_EQ(written, 99) << name;
    }
    // The length alone does not prove a refusal, so the text is compared too.
    if (written == 99 && buffer.Text(99) == KESTROW_TEXT_INVALID_ITEM) {
      EXPECT_NE(name[0], 'y') << name << ": a valid JSON text was refused";
      EXPECT_EQ(server.RequestCount(), before) << name;
      continue;
    }
    // Reached only by items that were not refused, which an n file must never be.
    EXPECT_NE(name[0], 'n') << name;
    // Parsed values are compared, not bytes, because the push reorders keys and rewrites
    // whitespace and escapes.
    const auto sent = nlohmann::json::parse(server.LastRequest().body);
    EXPECT_EQ(sent["config_items"]["items"][0], nlohmann::json::parse(text)) << name;
  }
}

// The bad bytes cover different faults: FF occurs nowhere in UTF-8, C3 lacks its continuation
// byte, 80 is a continuation byte with no lead, and ED A0 80 encodes a surrogate. A bad password
// in the configuration push gets the UTF-8 text, not the item text, while the log-file fetch
// answers with its own text whichever argument is bad.
TEST_F(ClientTest, TextThatIsNotUtf8IsRefusedBeforeSending) {
  const std::string utf8 = KESTROW_TEXT_INVALID_UTF8;
  const std::string logName = KESTROW_TEXT_INVALID_LOGFILE_NAME;
  // The bad entry comes second: one invalid ID refuses the whole list, even after a valid one.
  static const char* const badId[] = {"ok", "\xFF"};
  static const char* const goodItem[] = {"1"};
  const std::vector<std::pair<std::string, std::function<int()>>> calls = {
      {utf8, [&] { return PlayerSyncRequest(client, buffer.data(), "\xFF"); }},
      {utf8, [&] { return AnnounceRequest(client, buffer.data(), "\xC3", "pw"); }},
      {utf8, [&] { return StateChangeRequest(client, buffer.data(), "1", "\xED\xA0\x80"); }},
      {utf8, [&] { return LiveLogRequest(client, 0, buffer.data(), "\x80"); }},
      {utf8, [&] { return DeleteLogFileRequest(client, buffer.data(), "\xFF", "pw"); }},
      {utf8, [&] { return KickPlayerRequest(client, buffer.data(), badId, 2, "pw"); }},
      {utf8, [&] { return ConfigSyncRequest(client, buffer.data(), goodItem, 1, "\xFF"); }},
      {logName, [&] { return GetLogFileRequest(client, buffer.data(), "\xFF", "pw"); }},
      {logName, [&] { return GetLogFileRequest(client, buffer.data(), "a.log", "\xFF"); }},
  };
  for (const auto& [expected, call] : calls) {
    const int written = call();
    EXPECT_EQ(buffer.Text(written), expected);
    EXPECT_TRUE(buffer.UntouchedFrom(written));
    EXPECT_EQ(LastFailure(client), KESTROW_BAD_REQUEST) << expected;
  }
  // The last call in the table left the log-file text in this shared buffer, so finding the UTF-8
  // text now shows that this call wrote it.
  ServerChat(client, "\xFF", buffer.data(), "pw");
  EXPECT_EQ(buffer.Text(29), utf8);
  // Checked once at the end, this covers every call above: one request sent by any of them would
  // fail it.
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace kestrow::test
