// The request texts, written straight to their bytes, against what the JSON library's dump()
// writes for the same document: every kind of string (nothing to escape, escapes, control bytes,
// DEL, UTF-8 of every length, invalid UTF-8) at every place in an eight-byte word, in every field
// of every text, into a fresh string and into one that held a longer text before.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "requests/request_texts.h"
#include "requests/request_types.h"
#include "support/guarded_bytes.h"

using nlohmann::json;

namespace {

namespace requests = kestrow::requests;
using kestrow::InvalidRequestText;

// What each text must be: the document, dumped (members in key order, the compact form).
std::string Dumped(const json& document) { return document.dump(); }

json Envelope(const std::string& requestType, const std::string& password) {
  return json{{"RequestType", requestType}, {"Password", password}};
}

// Strings that stand as they are and strings that do not: each special byte alone, at the start,
// in the middle and at the end of the first and second eight-byte words, and past them.
std::vector<std::string> Strings() {
  std::vector<std::string> strings = {"",
                                      "pw",
                                      "76561198000000001",
                                      "secret with spaces ~!@#$%^&*()",
                                      "\xC3\xA9t\xC3\xA9",  // two-byte UTF-8
                                      "\xE2\x82\xAC 5",  // three bytes
                                      "\xF0\x9F\x98\x80 grin",  // four bytes
                                      "\xEF\xBB\xBF"
                                      "bom",  // a byte-order mark, kept
                                      "0123456\x7F"};  // DEL stands as it is
  const std::string specials[] = {"\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1F", "\x7F", "\xC3\xA9", "/"};
  for (const std::string& special : specials) {
    for (const std::size_t at : {0, 3, 7, 8, 9, 15, 16, 23}) {
      // Appended piece by piece: mingw's g++ 12 warns falsely (-Wrestrict) on replace() here.
      std::string text(at, 'a');
      text.append(special).append(23 - at, 'a');
      strings.push_back(text);
      strings.push_back(text.substr(0, at + special.size()));  // the special byte last
    }
  }
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 64, 1000}) strings.push_back(std::string(length, 'x'));
  return strings;
}

// Not UTF-8: refused wherever it stands, as dump() refuses it.
const std::string kNotUtf8[] = {"\x80",
                                "abc\xC3",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "aaaaaaa\xFF",
                                "aaaaaaaa\xFE"
                                "bbbbbbb"};

TEST(RequestTexts, WriteWhatTheJsonLibraryDumpsForEveryString) {
  for (const std::string& text : Strings()) {
    SCOPED_TRACE(json(text).dump());
    const char* const value = text.c_str();
    EXPECT_EQ(requests::SimpleText(value, value), Dumped(Envelope(text, text)));
    EXPECT_EQ(requests::SimpleText(kestrow::request_type::kPlayerSync, value),
              Dumped(Envelope(kestrow::request_type::kPlayerSync, text)));
    for (const char* field : {"Announcement", "LogFileName", "Message", "NewState"}) {
      json document = Envelope(kestrow::request_type::kAnnounce, "pw");
      document[field] = text;
      EXPECT_EQ(requests::SingleFieldText(kestrow::request_type::kAnnounce, field, value, "pw"), Dumped(document));
      document = Envelope(value, value);
      document[field] = text;
      EXPECT_EQ(requests::SingleFieldText(value, field, value, value), Dumped(document));
    }
    const char* const ids[] = {"76561198000000001", value, value};
    json list = Envelope(kestrow::request_type::kKickPlayer, text);
    list["PlayerIDs"] = json::array({"76561198000000001", text, text});
    EXPECT_EQ(requests::PlayerListText(kestrow::request_type::kKickPlayer, ids, 3, value), Dumped(list));
    json live = Envelope(kestrow::request_type::kLiveLogSync, text);
    live["StartIndex"] = 7;
    EXPECT_EQ(requests::LiveLogSyncText(7, value), Dumped(live));
  }
}

TEST(RequestTexts, ListsOfEveryLengthAndTheEmptyList) {
  for (const int count : {0, -1, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(requests::PlayerListText(kestrow::request_type::kBlacklistPlayer, nullptr, count, "pw"),
              R"({"Password":"pw","RequestType":"BlacklistPlayer"})")
        << "no member at all for an empty list (count " << count << ")";
  }
  std::vector<std::string> ids;
  std::vector<const char*> pointers;
  for (int index = 0; index < 10000; ++index) ids.push_back(std::to_string(76561198000000000ULL + index * 7919ULL));
  ids[5000] = "quote\" and \xC3\xA9";
  for (const auto& id : ids) pointers.push_back(id.c_str());
  for (const int count : {1, 2, 3, 100, 10000}) {
    json document = Envelope(kestrow::request_type::kUnBlacklistPlayer, "p\"w");
    document["PlayerIDs"] = std::vector<std::string>(ids.begin(), ids.begin() + count);
    EXPECT_EQ(requests::PlayerListText(kestrow::request_type::kUnBlacklistPlayer, pointers.data(), count, "p\"w"),
              Dumped(document))
        << count << " IDs";
  }
}

TEST(RequestTexts, IntegersAtTheirLimits) {
  for (const std::int32_t index :
       {0, 1, -1, 42, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}) {
    json document = Envelope(kestrow::request_type::kLiveLogSync, "pw");
    document["StartIndex"] = index;
    EXPECT_EQ(requests::LiveLogSyncText(index, "pw"), Dumped(document));
  }
}

// The fixed bytes the catalogue's small requests always had.
TEST(RequestTexts, TheCatalogueSmallRequestsByteForByte) {
  const char* const twoIds[] = {"76561198000000001", "76561198000000002"};
  EXPECT_EQ(requests::PlayerListText(kestrow::request_type::kKickPlayer, twoIds, 2, "pw"),
            R"({"Password":"pw","PlayerIDs":["76561198000000001","76561198000000002"],"RequestType":"KickPlayer"})");
  EXPECT_EQ(requests::SimpleText(kestrow::request_type::kRestart, "a\\b"),
            R"({"Password":"a\\b","RequestType":"Restart"})");
  EXPECT_EQ(requests::SingleFieldText(kestrow::request_type::kServerChat, "Message", "hi\n", "pw"),
            R"({"Message":"hi\n","Password":"pw","RequestType":"ServerChat"})");
  EXPECT_EQ(requests::LiveLogSyncText(-3, ""), R"({"Password":"","RequestType":"LiveLogSync","StartIndex":-3})");
}

TEST(RequestTexts, RefuseWhatIsNotUtf8WhereverItStands) {
  for (const std::string& text : kNotUtf8) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(static_cast<void>(json(text).dump()), json::type_error) << "dump() refuses it too";
    const char* const value = text.c_str();
    EXPECT_THROW(requests::SimpleText(kestrow::request_type::kGameSync, value), InvalidRequestText);
    EXPECT_THROW(requests::SimpleText(value, "pw"), InvalidRequestText);
    EXPECT_THROW(requests::SingleFieldText(kestrow::request_type::kAnnounce, "Announcement", value, "pw"),
                 InvalidRequestText);
    EXPECT_THROW(requests::LiveLogSyncText(0, value), InvalidRequestText);
    const char* const ids[] = {"1", value};
    EXPECT_THROW(requests::PlayerListText(kestrow::request_type::kKickPlayer, ids, 2, "pw"), InvalidRequestText);
  }
}

// The entries are read in order, each when it is written: the first fault met is the one raised,
// and nothing past a NULL entry is read.
TEST(RequestTexts, ListEntriesAreReadInOrderUpToTheFirstFault) {
  const char* const nullThenInvalid[] = {"1", nullptr, "\x80"};
  EXPECT_THROW(requests::PlayerListText(kestrow::request_type::kKickPlayer, nullThenInvalid, 3, "pw"),
               requests::MissingListEntry);
  const char* const invalidThenNull[] = {"\x80", nullptr};
  EXPECT_THROW(requests::PlayerListText(kestrow::request_type::kKickPlayer, invalidThenNull, 2, "pw"),
               InvalidRequestText);
  const char* const ids[] = {"1", "2"};
  EXPECT_THROW(requests::PlayerListText(kestrow::request_type::kKickPlayer, ids, 2, "\x80"), InvalidRequestText)
      << "the password before the list";
  kestrow::test::GuardedBytes memory;
  const char** const endOfList = reinterpret_cast<const char**>(memory.end()) - 2;
  endOfList[0] = "1";
  endOfList[1] = nullptr;
  EXPECT_THROW(requests::PlayerListText(kestrow::request_type::kKickPlayer, endOfList, 5, "pw"),
               requests::MissingListEntry)
      << "the entries past the NULL one, unreadable, are never read";
}

// A string that ends where readable memory ends is read to its last byte and no further.
TEST(RequestTexts, StringsAreNeverReadPastTheirEnd) {
  for (const std::size_t length : {1, 7, 8, 9, 16, 17}) {
    kestrow::test::GuardedBytes memory;
    const std::string id(length - 1, '7');
    const char* const placed = memory.Place(std::string_view(id.c_str(), length)).data();  // the zero last
    const char* const ids[] = {placed};
    json document = Envelope(kestrow::request_type::kKickPlayer, id);
    document["PlayerIDs"] = {id};
    EXPECT_EQ(requests::PlayerListText(kestrow::request_type::kKickPlayer, ids, 1, placed), Dumped(document));
  }
}

// Written over a string that held another text, with its room: exactly the new text remains.
TEST(RequestTexts, WrittenOverAnEarlierTextInItsRoom) {
  std::string room;
  const char* const manyIds[] = {"76561198000000001", "76561198000000002", "76561198000000003"};
  requests::WritePlayerListText(room, kestrow::request_type::kKickPlayer, manyIds, 3, "a long password, longer");
  const std::size_t capacity = room.capacity();
  requests::WriteSimpleText(room, kestrow::request_type::kGameSync, "pw");
  EXPECT_EQ(room, R"({"Password":"pw","RequestType":"GameSync"})");
  EXPECT_EQ(room.capacity(), capacity) << "the room was reused";
  requests::WriteSingleFieldText(room, kestrow::request_type::kStateChange, "NewState", "Ready", "pw");
  EXPECT_EQ(room, R"({"NewState":"Ready","Password":"pw","RequestType":"StateChange"})");
  requests::WriteLiveLogSyncText(room, 12, "pw");
  EXPECT_EQ(room, R"({"Password":"pw","RequestType":"LiveLogSync","StartIndex":12})");
  requests::WritePlayerListText(room, kestrow::request_type::kKickPlayer, manyIds, 1, "pw");
  EXPECT_EQ(room, R"({"Password":"pw","PlayerIDs":["76561198000000001"],"RequestType":"KickPlayer"})");
  requests::WritePlayerListText(room, kestrow::request_type::kKickPlayer, manyIds, 3, "a long password, longer");
  EXPECT_EQ(room, requests::PlayerListText(kestrow::request_type::kKickPlayer, manyIds, 3, "a long password, longer"));
  EXPECT_EQ(room.capacity(), capacity) << "longer than the text before, within the room: no allocation";
}

}  // namespace
