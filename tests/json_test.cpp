// The JSON library behaviours the library relies on, and the reply normaliser measured against
// parse-then-dump, the form it must reproduce byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "json/sorted_writer.h"
#include "json/reader.h"
#include "json/json.h"
#include "json/normalised_text.h"
#include "support/guarded_bytes.h"
#include "support/parse_then_dump.h"

using nlohmann::json;

namespace {

// The reference: parse the whole text, then dump it. nullopt where a reply must be refused.
// {"a":{"a":...{}...}} with `depth` objects.
std::string NestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t level = 1; level < depth; ++level) text += "{\"a\":";
  return text + "{}" + std::string(depth - 1, '}');
}

using kestrow::test::ParseThenDump;

std::optional<std::string> Normalise(std::string_view text) {
  std::string out;
  if (!kestrow::NormaliseJsonText(text, out)) return std::nullopt;
  return out;
}

std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonLibrary, BehavesAsTheLibraryAssumes) {
  EXPECT_EQ(json::parse("\xEF\xBB\xBF[1]").dump(), "[1]") << "a leading byte-order mark is skipped";
  EXPECT_THROW(json::parse("[1] x"), json::parse_error) << "strict: trailing bytes are refused";
  EXPECT_THROW(json::parse(""), json::parse_error);
  EXPECT_THROW(json::parse(" \n"), json::parse_error);
  EXPECT_THROW(json::parse("1e400"), json::out_of_range);
  EXPECT_EQ(json::parse(R"({"b":1,"a":[true,null],"B":0,"ab":2})").dump(),
            R"({"B":0,"a":[true,null],"ab":2,"b":1})")
      << "members in ascending byte order, a prefix first";
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").dump(), R"({"a":2})") << "the last duplicate wins";
  EXPECT_EQ(json("q\"b\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9").dump(),
            "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
  EXPECT_EQ(json::parse(R"("\u00e9\/")").dump(), "\"\xC3\xA9/\"");
  try {
    (void)json("\xFF").dump();
    ADD_FAILURE() << "invalid UTF-8 was serialised";
  } catch (const json::type_error& error) {
    EXPECT_EQ(error.id, 316);
  }
  const std::string zeroThenJunk("[1]\0junk", 8);
  EXPECT_NO_THROW(json::parse(zeroThenJunk)) << "the lexer stops at a zero byte: why replies are checked for one";
}

TEST(EscapedString, MatchesTheJsonLibraryForEveryAsciiByteAndUtf8) {
  for (int byte = 1; byte < 0x80; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string escaped = "\"";
    kestrow::AppendEscapedString(escaped, text);
    escaped += '"';
    EXPECT_EQ(escaped, json(text).dump()) << "byte " << byte;
  }
  std::string escaped;
  kestrow::AppendEscapedString(escaped, std::string("a\0b\xFF", 4));
  EXPECT_EQ(escaped, std::string("a\\u0000b\xFF")) << "zero escaped, invalid UTF-8 copied";
}

struct NormaliseCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;
};

TEST(NormaliseJsonText, GivesTheCompactSortedFormOrRefuses) {
  const std::vector<NormaliseCase> cases = {
      {"spaces and order", " {\"b\" : 1 ,\n \"a\" : [ true , null ] } ", R"({"a":[true,null],"b":1})"},
      {"bare scalar", "true", "true"},
      {"byte-order mark", "\xEF\xBB\xBF{\"x\":1}", R"({"x":1})"},
      {"unicode escape", R"(["\u00e9"])", "[\"\xC3\xA9\"]"},
      {"nested unsorted", R"({"z":{"y":1,"x":[{"b":0,"a":1}]},"a":{}})",
       R"({"a":{},"z":{"x":[{"a":1,"b":0}],"y":1}})"},
      {"duplicate keys, last wins", R"({"k":1,"j":0,"k":{"v":2}})", R"({"j":0,"k":{"v":2}})"},
      {"duplicate in sorted run", R"({"a":1,"a":2})", R"({"a":2})"},
      {"array of strings ended by its object's member", R"({"b":["x","y"],"a":1})", R"({"a":1,"b":["x","y"]})"},
      {"array of strings ended by its object's end", R"({"b":0,"a":["x","y"]})", R"({"a":["x","y"],"b":0})"},
      {"escaped keys sort by their bytes", R"({"b":1,"\u0001":2,"a\"":3})", "{\"\\u0001\":2,\"a\\\"\":3,\"b\":1}"},
      {"numbers", "[-0,0.5,1E2,-12,18446744073709551615,-9223372036854775808,1.0]",
       "[0,0.5,100.0,-12,18446744073709551615,-9223372036854775808,1.0]"},
      {"empty containers", R"([[],{},[{}]])", R"([[],{},[{}]])"},
      {"empty body", "", std::nullopt},
      {"whitespace only", " \r\n\t", std::nullopt},
      {"trailing bytes", "{} {}", std::nullopt},
      {"zero byte then junk", std::string("{}\0junk", 7), std::nullopt},
      // A zero byte anywhere: refused by the fast reader itself, or, where the text goes to the
      // JSON library (an integer beyond 64 bits), before the library's lexer can stop at it.
      {"zero byte in a string", std::string("[\"a\0b\"]", 7), std::nullopt},
      {"zero byte in whitespace", std::string("[1,\0 2]", 7), std::nullopt},
      {"zero byte after a number", std::string("[12\0]", 5), std::nullopt},
      {"zero byte after a number that ends the text", std::string("12\0", 3), std::nullopt},
      {"zero byte after a member's number", std::string("{\"a\":1.5\0}", 10), std::nullopt},
      {"zero byte after a number, then more", std::string("[-0\0,1]", 7), std::nullopt},
      {"zero byte only", std::string("\0", 1), std::nullopt},
      {"zero byte after a text for the library", std::string("[18446744073709551616]\0x", 24), std::nullopt},
      {"number out of range", "[1e400]", std::nullopt},
      {"invalid UTF-8 in a string", "[\"\xFF\"]", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"512 levels", Nested(512), Nested(512)},
      {"513 levels", Nested(513), std::nullopt},
      {"100000 levels", Nested(100000), std::nullopt},
      {"512 levels of objects", NestedObjects(512), NestedObjects(512)},
      {"513 levels of objects", NestedObjects(513), std::nullopt},
      {"100000 levels of objects", NestedObjects(100000), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalise(c.body), c.expected) << c.name;
  }
}

// Long runs of array elements that already stand as they are written (strings that need no
// escape, in compact text) are borrowed from the reply instead of copied in; wherever such a
// run stands, whatever breaks it, and whatever is reordered around it, the bytes are the same.
TEST(NormaliseJsonText, RunsBorrowedFromTheReplyGiveTheSameBytes) {
  const auto strings = [](std::size_t bytes, std::string_view separator = ",") {
    std::string run;
    for (int i = 0; run.size() < bytes; ++i) {
      if (i > 0) run += separator;
      run += "\"line " + std::to_string(i) + " of the log\"";
    }
    return run;
  };
  constexpr std::size_t kLimit = kestrow::CompactSortedWriter::kBorrowedRunBytes;
  const std::string big = strings(kLimit + 1000), other = strings(3 * kLimit);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the whole reply", "[" + big + "]"},
      {"in a reordered object", R"({"z":0,"a":[)" + big + R"(],"m":"x"})"},
      {"two, each in a reordered object", R"({"b":[)" + big + R"(],"a":{"d":[)" + other + R"(],"c":1}})"},
      {"dropped with a duplicate key", R"({"a":[)" + big + R"(],"b":1,"a":[)" + other + "]}"},
      {"broken by spaces", "[" + strings(3 * kLimit, ", ") + "]"},
      {"broken by an escape", "[" + big + R"(,"a\nb",)" + other + "]"},
      {"broken by a number and a nested array", "[" + big + ",1,[" + other + "]," + big + "]"},
      {"just under the limit", "[" + strings(kLimit - 200) + "]"},
      {"first element after a space", "[ " + big + " ]"},
      {"ended by a later member", R"({"b":[)" + big + R"(],"a":1})"},
      {"ended by its object's end", R"({"b":1,"a":[)" + big + "]}"},
      {"ended by the end of an inner object", R"({"z":{"b":[)" + big + R"(]},"a":1})"},
      {"many objects holding runs", "[{\"b\":[" + big + "],\"a\":1},{\"d\":[" + big + "],\"c\":[" + other + "]}]"},
  };
  for (const auto& [name, body] : cases) {
    const auto reference = ParseThenDump(body);
    ASSERT_TRUE(reference.has_value()) << name;
    EXPECT_TRUE(Normalise(body) == reference) << name;
    // The normalised text read straight from the writer, as a call copies it out.
    kestrow::NormalisedText text;
    ASSERT_TRUE(kestrow::NormaliseJsonText(body, text)) << name;
    std::string copied(text.size(), '\0');
    text.CopyTo(copied.data());
    EXPECT_TRUE(copied == reference) << name;
  }
}

// Duplicate keys in an object long enough that putting it in order is not done by insertion: the
// last of each key wins, as when the text is parsed and dumped, for objects rewritten at once and
// for those put in order as the text is copied out.
TEST(NormaliseJsonText, TheLastDuplicateWinsInLongUnorderedObjects) {
  for (const std::size_t valueBytes : {1, 2000}) {
    std::string body = "{", expected = "{";
    constexpr int kKeys = 8, kRepeats = 12;
    for (int i = 0; i < kKeys * kRepeats; ++i) {
      body += (i > 0 ? ",\"k" : "\"k") + std::to_string(kKeys - 1 - i % kKeys) + "\":\"" +
              std::string(valueBytes, 'v') + std::to_string(i) + "\"";
    }
    body += "}";
    for (int key = 0; key < kKeys; ++key) {
      const int last = kKeys * (kRepeats - 1) + (kKeys - 1 - key);
      expected += (key > 0 ? ",\"k" : "\"k") + std::to_string(key) + "\":\"" + std::string(valueBytes, 'v') +
                  std::to_string(last) + "\"";
    }
    expected += "}";
    ASSERT_EQ(ParseThenDump(body), expected) << valueBytes;
    EXPECT_TRUE(Normalise(body) == expected) << "values of " << valueBytes << " bytes";
  }
}

// Objects over a megabyte, and objects with reordered objects inside, are put in order as the
// text is copied out rather than where they stand; both must give the same bytes.
TEST(NormaliseJsonText, ReordersLargeObjectsLikeSmallOnes) {
  const std::string big(1200000, 'x');
  std::vector<std::string> bodies = {
      R"({"z":")" + big + R"(","a":[3,{"y":1,"b":2}],"m":")" + big + R"(","a":0,"c":null})",
      R"({"b":1,"a":")" + big + R"("})",
      R"({"k":")" + big + R"(","k":")" + big + R"(x"})",
  };
  std::string many = "{";
  for (int i = 200; i > 0; --i) many += "\"k" + std::to_string(i) + "\":\"" + std::string(8000, 'v') + "\",";
  many += "\"k7\":0}";
  bodies.push_back(many);
  for (const auto& body : bodies) {
    const auto reference = ParseThenDump(body);
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(Normalise(body) == reference) << body.substr(0, 40);
  }
}

// Small objects are rewritten in key order where they stand, until the bytes inside have been
// moved a few times; the objects around them are then put in order on copy-out. Every depth of
// nesting, with duplicates at every level, crosses that line somewhere.
TEST(NormaliseJsonText, NestedSmallObjectsOutOfOrderAtEveryLevel) {
  for (std::size_t depth = 1; depth <= 12; ++depth) {
    std::string inner = R"({"y":[1,{"b":2,"a":3}],"x":"\n"})";
    for (std::size_t level = 0; level < depth; ++level) {
      inner = R"({"m":)" + inner + R"(,"d":)" + std::to_string(level) + R"(,"m":)" + inner + R"(,"a":[)" + inner + "]}";
      if (inner.size() > (256 << 10)) break;  // past the size rewritten where it stands
    }
    const auto reference = ParseThenDump(inner);
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(Normalise(inner) == reference) << "depth " << depth;
  }
}

// Replies made by a generator: objects nested up to the limit, members out of order and
// duplicated at every level, long strings, arrays of objects and of log lines, up to several
// megabytes, so that every way of putting members in order (and of borrowing runs) is taken and
// mixed.
class ReplyGenerator {
 public:
  explicit ReplyGenerator(unsigned seed) : random_(seed) {}

  std::string Make(std::size_t depth, std::size_t targetBytes) {
    std::string text;
    Value(text, depth, targetBytes);
    return text;
  }

 private:
  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  void Value(std::string& text, std::size_t depth, std::size_t bytes) {
    if (depth == 0 || bytes < 16) return Scalar(text, bytes);
    if (Below(4) == 0) return Array(text, depth, bytes);
    Object(text, depth, bytes);
  }
  void Scalar(std::string& text, std::size_t bytes) {
    switch (Below(5)) {
      case 0: text += std::to_string(static_cast<long long>(Below(1000000)) - 500000); break;
      case 1: text += Below(2) ? "true" : "null"; break;
      case 2: text += "1.5e3"; break;
      default:
        text += '"';
        text.append(std::max<std::size_t>(bytes, 1) - 1, static_cast<char>('a' + Below(26)));
        text += "\\n\"";
    }
  }
  // One element or member carries the bytes and the depth; the others stay small. Keys come
  // from a small alphabet, so that duplicates and every order turn up.
  void Array(std::string& text, std::size_t depth, std::size_t bytes) {
    if (Below(3) == 0) return Lines(text, bytes);
    const std::size_t count = 1 + Below(4), heavy = Below(count);
    text += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      if (i == heavy) {
        Value(text, depth - 1, bytes);
      } else {
        Value(text, std::min(depth - 1, Below(3)), 24);
      }
    }
    text += ']';
  }
  void Object(std::string& text, std::size_t depth, std::size_t bytes) {
    const std::size_t count = 1 + Below(5), heavy = Below(count);
    text += '{';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += '"';
      text.append(1 + Below(2), static_cast<char>('e' - Below(5)));
      text += "\": ";
      if (i == heavy) {
        Value(text, depth - 1, bytes);
      } else {
        Value(text, std::min(depth - 1, Below(3)), 24);
      }
    }
    text += '}';
  }

  // Strings that need no escape, in compact text, as a log arrives: long runs of them are
  // borrowed from the reply rather than copied.
  void Lines(std::string& text, std::size_t bytes) {
    text += '[';
    const std::size_t start = text.size();
    for (std::size_t i = 0; text.size() - start < bytes; ++i) {
      if (i > 0) text += ',';
      text += '"';
      text.append(8 + Below(80), static_cast<char>('a' + Below(26)));
      text += '"';
    }
    text += ']';
  }

  std::mt19937 random_;
};

TEST(NormaliseJsonText, EqualsParseThenDumpOnLargeDeepOutOfOrderReplies) {
  const struct {
    std::size_t depth, bytes;
  } shapes[] = {{3, 4 << 20}, {40, 3 << 20}, {200, 2 << 20}, {kestrow::kMaxNestingDepth - 1, 2 << 20},
                {500, 4000}, {12, 300000}};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (const auto& shape : shapes) {
      const std::string reply = ReplyGenerator(seed).Make(shape.depth, shape.bytes);
      const auto reference = ParseThenDump(reply);
      ASSERT_TRUE(reference.has_value()) << "seed " << seed << ": " << reply.substr(0, 80);
      ASSERT_TRUE(Normalise(reply) == reference)
          << "seed " << seed << ", depth " << shape.depth << ", " << reply.size() << " bytes";
    }
  }
}

TEST(NormaliseJsonText, EqualsParseThenDumpOnTheConformanceCorpus) {
  const std::filesystem::path corpus = KESTROW_CONFORMANCE_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << "the conformance corpus is missing: " << corpus;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto reference = ParseThenDump(text);
    EXPECT_EQ(Normalise(text), reference) << entry.path().filename();
    const char kind = entry.path().filename().string()[0];
    if (kind == 'y') {
      EXPECT_TRUE(reference.has_value()) << entry.path().filename();
    }
    if (kind == 'n') {
      EXPECT_FALSE(reference.has_value()) << entry.path().filename();
    }
    ++files;
  }
  EXPECT_GT(files, 300);
}

// The fast reader may leave a text to the JSON library, but what it accepts it must read exactly
// as the library does; and it must accept the ordinary texts, or it would not be worth having.
TEST(ScanJsonText, AcceptsOnlyWhatTheLibraryAcceptsWithTheSameResult) {
  const std::filesystem::path corpus = KESTROW_CONFORMANCE_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << "the conformance corpus is missing: " << corpus;
  int accepted = 0, valid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto reference = ParseThenDump(text);
    kestrow::NormalisedText out;
    kestrow::CompactSortedWriter writer(out);
    const bool scanned = text.find('\0') == std::string::npos && kestrow::ScanJsonText(text, writer);
    if (scanned) {
      writer.Finish();
      EXPECT_EQ(std::optional<std::string>(out.ToString()), reference) << entry.path().filename();
      ++accepted;
    }
    if (reference) ++valid;
  }
  EXPECT_GE(accepted, valid - 10) << "the fast reader leaves too many valid texts to the library";
}

TEST(NormaliseJsonText, TextsTheFastReaderLeavesToTheLibrary) {
  const std::vector<NormaliseCase> cases = {
      {"integer beyond 64 bits", "[18446744073709551616,-9223372036854775809]",
       "[1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"float underflow", "[1e-400]", "[0.0]"},
      {"long float", "[" + std::string(100, '1') + ".5]", "[1.111111111111111e+99]"},
      {"escapes in keys", R"({"\u00e9":1,"\n":2})", "{\"\\n\":2,\"\xC3\xA9\":1}"},
      {"surrogate pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"lone surrogate", R"(["\ud83d"])", std::nullopt},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", std::nullopt},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", std::nullopt},
      {"partial byte-order mark", "\xEF\xBB[]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalise(c.body), c.expected) << c.name;
    EXPECT_EQ(Normalise(c.body), ParseThenDump(c.body)) << c.name;
  }
}

// The string scan reads 16 bytes at a time and stops at quotation marks, backslashes, control
// bytes and UTF-8. Every kind of byte, at every position of a block and across block ends, in
// keys, in values and after whitespace, must give parse-then-dump's result.
struct ByteKind {
  const char* name;
  std::string bytes;
};

const std::vector<ByteKind>& ByteKinds() {
  static const std::vector<ByteKind> kinds = {
      {"ASCII", "a"},
      {"DEL", "\x7F"},
      {"escaped quotation mark", "\\\""},
      {"escaped backslash", "\\\\"},
      {"escaped newline", "\\n"},
      {"escaped tab", "\\t"},
      {"escaped solidus", "\\/"},
      {"escaped letter", "\\u00e9"},
      {"escaped control byte", "\\u0001"},
      {"escaped quotation mark as \\u", "\\u0022"},
      {"surrogate pair", "\\ud83e\\udd8a"},
      {"unknown escape", "\\x"},
      {"raw control byte", "\x01"},
      {"raw 0x1F", "\x1F"},
      {"raw tab", "\t"},
      {"zero byte", std::string(1, '\0')},
      {"two-byte UTF-8", "\xC3\xA9"},
      {"three-byte UTF-8", "\xE5\xB1\xB1"},
      {"four-byte UTF-8", "\xF0\x9F\xA6\x8A"},
      {"lone continuation byte", "\x80"},
      {"lead byte without continuation", "\xC3" "a"},
      {"truncated three-byte sequence", "\xE5\xB1"},
      {"overlong encoding", "\xC0\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"byte 0xFF", "\xFF"},
  };
  return kinds;
}

TEST(NormaliseJsonText, EveryByteKindAtEveryPositionOfABlock) {
  for (const auto& kind : ByteKinds()) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 7, 15, 16, 17, 31}) {
        const std::string content = std::string(before, 'p') + kind.bytes + std::string(after, 'q');
        const std::string string = '"' + content + '"';
        const std::vector<std::string> bodies = {
            "[" + string + "]",
            "[" + string + "," + string + "]",
            "{\"z\":0," + string + ":" + string + "}",
            "{" + string + ":1,\"a\":" + string + "}",
            "[\n" + std::string(before, ' ') + string + "\t]",
            string,
            '"' + content,  // never closed
        };
        for (const auto& body : bodies) {
          ASSERT_EQ(Normalise(body), ParseThenDump(body)) << kind.name << " after " << before << " bytes, "
                                                          << after << " after it: " << body;
        }
      }
    }
  }
}

// A text whose last byte is the last readable one: the scans must stop at its end, however
// the last block falls.
TEST(NormaliseJsonText, ReadsNothingPastTheEndOfTheText) {
  kestrow::test::GuardedBytes memory;
  std::vector<std::string> bodies;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string run(length, 'x');
    for (const auto& kind : ByteKinds()) {
      bodies.push_back('"' + run + kind.bytes + '"');
      bodies.push_back('"' + run + kind.bytes);  // the text ends inside the string
      bodies.push_back("[\"" + run + kind.bytes + "\"]");
    }
    bodies.push_back("[1]" + std::string(length, ' '));
    bodies.push_back("[" + std::string(length, '\n'));
    bodies.push_back("{\"" + run + "\":" + std::string(length, ' '));
    bodies.push_back("\"" + run + "\\");
    bodies.push_back("\"" + run + "\\u00");
    bodies.push_back(std::to_string(length) + "e" + std::string(length % 3, '1'));
  }
  for (const auto& body : bodies) {
    const std::string_view placed = memory.Place(body);
    EXPECT_EQ(Normalise(placed), ParseThenDump(body)) << body;
  }
}

std::optional<std::string> Dumped(const json& document) {
  try {
    return document.dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
}

// A document written through the writer's request events, as the request builders write theirs.
void Write(kestrow::CompactSortedWriter& writer, const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      writer.StartObject();
      for (const auto& [key, member] : value.items()) {
        writer.ValidatedKey(key);
        Write(writer, member);
      }
      writer.EndObject();
      return;
    case json::value_t::array:
      writer.StartArray();
      for (const auto& element : value) Write(writer, element);
      writer.EndArray();
      return;
    case json::value_t::string: writer.ValidatedString(value.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: writer.Integer(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: writer.Integer(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: writer.Float(value.get<double>()); return;
    case json::value_t::boolean: writer.Literal(value.get<bool>() ? "true" : "false"); return;
    default: writer.Literal("null"); return;
  }
}

std::optional<std::string> Compact(const json& document) {
  try {
    kestrow::NormalisedText text;
    kestrow::CompactSortedWriter writer(text);
    Write(writer, document);
    writer.Finish();
    return text.TakeText();
  } catch (const kestrow::InvalidRequestText&) {
    return std::nullopt;
  }
}

// Request texts are written by the library's own writer: it must agree with dump() byte for
// byte, and refuse exactly the strings dump() refuses.
TEST(RequestWriter, AgreesWithDumpOnDocumentsAndInvalidUtf8) {
  std::vector<json> documents = {
      json::parse(R"({"b":[1,-2,3.5,1e300,true,null,{}],"a":"x\u0001\"\\","":{"z":[]}})"),
      json(18446744073709551615ULL), json(INT64_MIN), json(-0.0), json(0.1), json::array(),
      json::object(), json("\xF0\x9F\x98\x80\xC3\xA9\x7f"),
  };
  const std::vector<std::string> oddBytes = {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                             "\xE0\x80\x80", "\xF8\x88\x80\x80\x80", "\xEF\xBF\xBF", "a\xFF"};
  for (const auto& bytes : oddBytes) {
    documents.push_back(json(bytes));
    documents.push_back(json{{bytes, 1}});
    documents.push_back(json{{"k", json::array({"ok", bytes})}});
  }
  for (int byte = 0x80; byte <= 0xFF; ++byte) documents.push_back(json(std::string(1, static_cast<char>(byte))));
  const std::filesystem::path corpus = KESTROW_CONFORMANCE_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << "the conformance corpus is missing: " << corpus;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const auto parsed = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (!parsed.is_discarded()) documents.push_back(parsed);
  }
  for (const auto& document : documents) {
    EXPECT_EQ(Compact(document), Dumped(document));
  }
}

TEST(ParseThenDump, RefusesNestingDeeperThan512LevelsLikeTheLibrary) {
  EXPECT_EQ(ParseThenDump(Nested(512)), Nested(512));
  EXPECT_EQ(Normalise(Nested(512)), Nested(512));
  for (const auto& deep : {Nested(513), NestedObjects(513), std::string(100000, '[')}) {
    EXPECT_EQ(ParseThenDump(deep), std::nullopt);
    EXPECT_EQ(Normalise(deep), std::nullopt);
  }
}

}  // namespace
