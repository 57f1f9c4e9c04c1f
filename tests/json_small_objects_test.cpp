// The small objects' lane at its own edges: keys read against those of the last object on their
// level (as words, for keys of up to 14 bytes, byte by byte beyond), containers copied whole
// where they stand as written, members copied in runs, integers' digits found a word at a time.
// Every text is measured against parse-then-dump, and once more ending at a guard page.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/guarded_bytes.h"
#include "support/parse_then_dump.h"

namespace {

using kestrow::test::ParseThenDump;

std::optional<std::string> Normalise(std::string_view text) {
  std::string out;
  if (!kestrow::NormaliseJsonText(text, out)) return std::nullopt;
  return out;
}

void ExpectParseThenDumpsBytes(const std::vector<std::string>& bodies) {
  kestrow::test::GuardedBytes memory;
  for (const auto& body : bodies) {
    const auto reference = ParseThenDump(body);
    ASSERT_TRUE(reference.has_value()) << body;
    EXPECT_EQ(Normalise(body), reference) << body;
    if (body.size() <= 4096) {  // what one guarded page holds
      EXPECT_EQ(Normalise(memory.Place(body)), reference) << "ending at a guard page: " << body;
    }
  }
}

std::string List(const std::vector<std::string>& objects) {
  std::string list = "[";
  for (const auto& object : objects) list += (list.size() > 1 ? "," : "") + object;
  return list + "]";
}

// {"<key>":1,"<other>":2} for each pair of keys.
std::string Pair(std::string_view key, std::string_view other) {
  return "{\"" + std::string(key) + "\":1,\"" + std::string(other) + "\":2}";
}

// Runs of objects on one level whose keys come as the last one's did, then one that differs in
// a single place: in the key's length, in its last byte, in a byte past its first 8 or 16, in
// how many members there are, in a duplicate. The first objects of a list teach the order; the
// rest are read against it, and whatever differs is read and sorted afresh.
TEST(SmallObjects, KeysReadAgainstTheLastObjectsOnTheirLevel) {
  std::vector<std::string> bodies;
  // Keys around the two words a key is compared in: 14 bytes and its quotes fill them.
  for (std::size_t length = 6; length <= 19; ++length) {
    const std::string key(length, 'k');
    std::string last = key, ninth = key, fifteenth = key;
    last.back() = 'j';
    ninth[std::min<std::size_t>(8, length - 1)] = 'l';
    fifteenth[std::min<std::size_t>(14, length - 1)] = 'a';
    for (const std::string& other : {last, ninth, fifteenth, key + "k", key.substr(0, length - 1)}) {
      bodies.push_back(List({Pair(key, "a"), Pair(key, "a"), Pair(other, "a"), Pair(key, "a"), Pair(key, "a")}));
      bodies.push_back(List({Pair("z", key), Pair("z", key), Pair("z", other), Pair("z", key)}));
      bodies.push_back(List({Pair(key, other), Pair(key, other), Pair(other, key), Pair(key, other)}));
    }
  }
  const std::vector<std::string> objects = {
      // Keys alike in their first 8 and 16 bytes.
      R"({"abcdefghijklmnopq":1,"abcdefghijklmnop":2,"abcdefgh":3,"abcdefghijklmnoq":4,"abcdefghi":5})",
      R"({"abcdefghijklmnopq":1,"abcdefghijklmnop":2,"abcdefgh":3,"abcdefghijklmnoq":4,"abcdefghi":5})",
      R"({"abcdefghijklmnopr":1,"abcdefghijklmnop":2,"abcdefgh":3,"abcdefghijklmnoq":4,"abcdefghi":5})",
      R"({"abcdefghijklmnopq":1,"abcdefghijklmnop":2,"abcdefgh":3,"abcdefghijklmnoq":4,"abcdefghj":5})",
      // Fewer members, then more, then a duplicate where the known object had another key.
      R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2})", R"({"b":1,"a":2,"c":3,"d":4})",
      R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"c":3})", R"({"b":1,"b":2,"b":3})",
      // In order, then the same keys out of order; an empty object; whitespace around every key.
      R"({"a":1,"b":2})", R"({"a":1,"b":2})", R"({"b":1,"a":2})", "{}", R"({"b":1,"a":2})",
      "{ \"b\" : 1 ,\n \"a\" :\t2 }", "{\"b\"\r\n:1,\"a\" :2}", R"({"b":1,"a":2})"};
  bodies.push_back(List(objects));
  // Objects on a lower level, several in one small object: the order known for the level is
  // learnt anew while they are written, and those read against the order before are compared
  // again.
  bodies.push_back(List({R"({"x":[{"b":1,"a":2}]})", R"({"x":[{"b":1,"a":2},{"d":1,"c":2},{"b":3,"a":4}]})",
                         R"({"x":[{"d":1,"c":2},{"b":1,"a":2},{"d":3,"c":4},{"d":5,"c":6,"e":7}]})",
                         R"({"x":[{"b":1,"a":2,"b":3},{"b":1,"a":2},{"b":1,"a":2,"b":3}]})"}));
  // Players, as a reply lists them: many alike, with a member's value nested or rewritten.
  std::vector<std::string> players;
  for (int i = 0; i < 40; ++i) {
    players.push_back(R"({"Name":"player)" + std::to_string(i) + R"(","ID":")" + std::to_string(7656119 + i) +
                      R"(","Ping":)" + (i % 7 == 0 ? "-0" : std::to_string(i)) + R"(,"Team":{"Name":"Red","Id":)" +
                      std::to_string(i % 2) + R"(},"Alive":)" + (i % 3 ? "true" : "false") + "}");
  }
  bodies.push_back(List(players));
  ExpectParseThenDumpsBytes(bodies);
}

// Every place whitespace may stand in a compact object that is in order, a blank put there: the
// object then no longer stands as written, and is written member by member.
std::vector<std::string> WithABlankAtEachPlace(std::string_view compact) {
  std::vector<std::string> texts;
  const auto structural = [](char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; };
  bool inString = false;
  for (std::size_t i = 0; i <= compact.size(); ++i) {
    const bool between =
        !inString && (i == 0 || i == compact.size() || structural(compact[i - 1]) || structural(compact[i]));
    if (between) texts.push_back(std::string(compact.substr(0, i)) + " " + std::string(compact.substr(i)));
    if (i < compact.size() && compact[i] == '"') inString = !inString;
  }
  return texts;
}

TEST(SmallObjects, ContainersStandingAsWrittenAndRunsOfMembers) {
  const std::string inOrder = R"({"a":{"b":[1,"x",true,null,{},[]],"c":{"d":false}},"e":[],"f":"g"})";
  std::vector<std::string> bodies = WithABlankAtEachPlace(inOrder);
  bodies.push_back(inOrder);
  bodies.push_back(List({inOrder, inOrder}));
  // Out of order around containers that stand as written.
  bodies.push_back(R"({"z":{"a":1,"b":[2,3]},"y":[{"a":1},{"b":2}],"x":{}})");
  const std::string forty(40, 'x');
  const std::vector<std::string> runs = {
      // Members that come one after the other in key order, whole or broken by a blank, by an
      // overridden duplicate, or by a value that is rewritten.
      R"({"c":1,"a":2,"b":3})", R"({"c":1,"a":2, "b":3})", R"({"c":1,"a":2 ,"b":3})", R"({"c":1,"a" :2,"b":3})",
      R"({"c":1,"a":2,"a":5,"b":3})", R"({"c":1,"a":-0,"b":3})", R"({"c":1,"a":"\u0041","b":3})",
      R"({"c":1,"a":1.5,"b":3})", R"({"d":1,"a":2,"b":3,"c":4})", R"({"b":1,"c":2,"d":3,"a":4})",
      // Runs of about 32 and 64 bytes, and longer: copied in one block, two, or at length.
      R"({"z":1,"a":")" + std::string(21, 'x') + R"("})", R"({"z":1,"a":")" + std::string(22, 'x') + R"("})",
      R"({"z":1,"a":")" + std::string(53, 'x') + R"("})", R"({"z":1,"a":")" + std::string(54, 'x') + R"("})",
      R"({"z":1,"a":")" + forty + R"(","b":")" + forty + R"(","c":")" + forty + R"("})"};
  bodies.push_back(List(runs));
  for (const auto& run : runs) bodies.push_back(run);
  ExpectParseThenDumpsBytes(bodies);
}

// Integers of every length up to the JSON library's, as the last bytes of a text and before
// every byte that may follow one: the digits are found 8 at a time while 8 bytes are left.
TEST(SmallObjects, IntegersOfEveryLengthWhereverTheyEnd) {
  std::vector<std::string> bodies;
  for (std::size_t digits = 1; digits <= 21; ++digits) {
    std::string number(digits, '7');
    number.front() = '1';
    for (const std::string& value : {number, "-" + number, "0" + number, number + ".5", number + "e2", number + "E2"}) {
      bodies.push_back("{\"b\":" + value + ",\"a\":" + value + "}");
      bodies.push_back("{\"b\":" + value + " ,\"a\":[" + value + "]}");
      bodies.push_back("[{\"b\":" + value + "},{\"b\":" + value + "}]");
    }
  }
  kestrow::test::GuardedBytes memory;
  for (const auto& body : bodies) {
    const auto reference = ParseThenDump(body);
    EXPECT_EQ(Normalise(body), reference) << body;
    EXPECT_EQ(Normalise(memory.Place(body)), reference) << "ending at a guard page: " << body;
    // Cut after the number: the text ends where the digits do.
    const std::string cut = body.substr(0, body.find_last_of("0123456789") + 1);
    EXPECT_EQ(Normalise(memory.Place(cut)), ParseThenDump(cut)) << "ending at a guard page: " << cut;
  }
}

}  // namespace
