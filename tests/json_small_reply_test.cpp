// The small reply's lane at its edges: which texts it writes itself and which it hands over with
// nothing written, at and one past each of its limits. Every text it writes is measured against
// parse-then-dump, once as it stands and once ending at a guard page; every text it hands over
// is normalised by the general reader to the same bytes as parse-then-dump (or refused by both).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/small_value_reader.h"
#include "json/text_buffer.h"
#include "support/guarded_bytes.h"
#include "support/parse_then_dump.h"

namespace {

using kestrow::SmallValueReader;
using kestrow::TextBuffer;
using kestrow::test::ParseThenDump;

// What the lane writes for `text`, or nullopt when it hands the text over. What stood in the
// buffer before must be all there is after a hand-over.
std::optional<std::string> LaneOf(std::string_view text) {
  TextBuffer out;
  out.append("before", 6);
  const bool written = SmallValueReader::WriteSmallReply(text.data(), text.data() + text.size(), out);
  const std::string bytes(out.data(), out.size());
  if (!written) {
    EXPECT_EQ(bytes, "before") << "handed over, but wrote: " << text;
    return std::nullopt;
  }
  EXPECT_EQ(bytes.substr(0, 6), "before") << text;
  return bytes.substr(6);
}

std::optional<std::string> Normalise(std::string_view text) {
  std::string out;
  if (!kestrow::NormaliseJsonText(text, out)) return std::nullopt;
  return out;
}

// {"k0":0,"k1":1,...} with `members` members, keys in descending order.
std::string Members(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = members; i-- > 0;) {
    text += (text.size() > 1 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// {"s":"xx...x"} padded to exactly `bytes` bytes.
std::string OfBytes(std::size_t bytes) {
  const std::string shell = R"({"b":1,"a":""})";
  std::string text = shell;
  text.insert(text.size() - 2, bytes - shell.size(), 'x');
  return text;
}

// Keys that share their first 8, 9 or 16 bytes, differ only in length, or come twice: they
// compare past the word the lane sorts by first, and the last of equal keys is the one written.
const std::vector<std::string> kKeysAlike = {
    R"({"abcdefgh":1,"abcdefg":2,"abcdefghi":3})",
    R"({"abcdefghi":1,"abcdefgh":2})",
    R"({"abcdefghX":1,"abcdefghA":2})",
    R"({"abcdefghijklmnopZ":1,"abcdefghijklmnopA":2,"abcdefghijklmnop":3})",
    R"({"a":1,"b":2,"a":3})",
    R"({"same":1,"same":2,"same":3})",
    R"({"abcdefghijk":1,"abcdefghijz":2,"abcdefghijk":3})",
    R"({"abcdefghijk":1,"abcdefghijk":2})",
    R"({"":1,"a":2,"":3})",
    R"({"Status":"OK","Uptime":86400,"Players":12,"Name":"Main","Map":"Island"})",
};

// Texts the lane writes itself: values of every kind it takes, whitespace wherever it may stand,
// and texts exactly at its limits.
std::vector<std::string> Taken() {
  std::vector<std::string> texts = kKeysAlike;
  for (const char* text : {
           "{}",
           " \t\r\n{ \n} \n",
           R"({"b" : true , "a" :false,"c":	null})",
           "{\n  \"z\": 1,\n  \"y\": \"two\"\n}\n",
           R"({"n":-123456789012345678,"m":123456789012345678,"o":0,"p":-1})",
           "{\"s\":\"DEL \x7f stays\"}",
           R"({"s":"~ ! # $ % & ' ( ) * + , - . / : ; < = > ? @ [ ] ^ _ ` { | }"})",
       }) {
    texts.emplace_back(text);
  }
  texts.push_back(Members(SmallValueReader::kMostMembers));
  texts.push_back(OfBytes(SmallValueReader::kSmallReplyBytes));
  return texts;
}

// Texts the lane hands over: one past each limit, values it does not read, and texts that are
// not one object.
std::vector<std::string> HandedOver() {
  std::vector<std::string> texts = {
      R"({"a":{"b":1}})",
      R"({"a":[1]})",
      R"({"a":{}})",
      R"({"a\n":1})",
      R"({"a":"\n"})",
      R"({"a":"\u00e9"})",
      R"({"a":"é"})",
      R"({"é":1})",
      R"({"a":1234567890123456789})",
      R"({"a":1.5})",
      R"({"a":1e5})",
      R"({"a":-0})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":1}x)",
      R"({"a":1},)",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":})",
      R"({,"a":1})",
      R"({"a)",
      "{",
      "",
      "   ",
      R"([1,2])",
      R"("text")",
      "\xEF\xBB\xBF{\"a\":1}",
      std::string(R"({"a":"x)") + '\0' + R"("})",
      std::string(R"({"a":1})") + '\0',
      std::string(R"({"a":1)") + '\0' + "}",
  };
  texts.push_back(Members(SmallValueReader::kMostMembers + 1));
  texts.push_back(OfBytes(SmallValueReader::kSmallReplyBytes + 1));
  return texts;
}

TEST(SmallReply, WritesWhatParseThenDumpWrites) {
  kestrow::test::GuardedBytes memory;
  for (const auto& text : Taken()) {
    const auto reference = ParseThenDump(text);
    ASSERT_TRUE(reference.has_value()) << text;
    EXPECT_EQ(LaneOf(text), reference) << "not written as parse-then-dump writes it: " << text;
    EXPECT_EQ(LaneOf(memory.Place(text)), reference) << "ending at a guard page: " << text;
    EXPECT_EQ(Normalise(text), reference) << text;
  }
}

TEST(SmallReply, HandsOverWhatItDoesNotReadWithNothingWritten) {
  kestrow::test::GuardedBytes memory;
  for (const auto& text : HandedOver()) {
    EXPECT_EQ(LaneOf(text), std::nullopt) << "taken by the lane: " << text;
    EXPECT_EQ(LaneOf(memory.Place(text)), std::nullopt) << "ending at a guard page, taken: " << text;
    EXPECT_EQ(Normalise(text), ParseThenDump(text)) << text;
  }
}

// Every cut of the texts the lane takes: the whole text is written, each shorter one is either
// handed over or written as parse-then-dump writes it, and nothing is read past a cut.
TEST(SmallReply, EveryCutOfATextEndingAtAGuardPage) {
  kestrow::test::GuardedBytes memory;
  for (const auto& text : kKeysAlike) {
    for (std::size_t length = 0; length <= text.size(); ++length) {
      const std::string cut = text.substr(0, length);
      const auto lane = LaneOf(memory.Place(cut));
      if (lane.has_value()) {
        EXPECT_EQ(lane, ParseThenDump(cut)) << cut;
      }
      EXPECT_EQ(lane.has_value(), length == text.size()) << cut;
    }
  }
}

}  // namespace
