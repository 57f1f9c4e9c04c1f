/*
 * Builds JSON texts for the benchmarks by joining strings, with no randomness: the values come
 * from a line, player or node number, so the same arguments give the same bytes on every run. The
 * log, player, pretty and tree builders append whole elements until the text reaches the size
 * asked for and then close it, so they can end past it. The nested builder sizes one filler string
 * instead. The literals hold JSON that is already escaped, and a change to one must keep it valid.
 */
#include "reply_shapes.h"

#include <array>
#include <string_view>

namespace kestrow::bench {
namespace {

// The remainders keep both fields at two digits: minutes run from 10 to 59 and seconds from 10 to
// 58, so n = 50 gives 12:10:11.
std::string Clock(std::size_t n) {
  return "2026-12-22 12:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n % 49);
}

std::string SteamId(std::size_t n) { return std::to_string(76561198000000000ULL + n % 9973); }

// Names as players pick them: plain ASCII, accented Latin, Cyrillic, CJK, an emoji.
constexpr std::array<std::string_view, 6> kNames = {"Harbour_Rat", "Zoë", "Дмитрий", "山田太郎",
                                                     "🦊Fox", "José María"};

std::string_view NameOf(std::size_t n) { return kNames[n % kNames.size()]; }

}  // namespace

std::string LogShapedReply(std::size_t bytes) {
  std::string reply = R"({"LogFileName":"2026-12-22.log","Lines":[)";
  for (std::size_t line = 0; reply.size() < bytes; ++line) {
    if (line > 0) reply += ',';
    reply += '"' + Clock(line);
    switch (line % 5) {
      case 0:
        reply += " [info] player " + SteamId(line) + " joined the game on map Harbour";
        break;
      case 1:
        // Once C++ has read the literal, a backslash still stands before each quotation mark, as
        // JSON needs inside a string.
        reply += " [chat] " + std::string(NameOf(line)) + ": \\\"gg\\\" everyone, see you tomorrow";
        break;
      case 2:
        reply += " [info] " + std::string(NameOf(line)) + " killed " + std::string(NameOf(line + 1)) +
                 " with AK-47 (headshot, 112 m)";
        break;
      case 3:
        reply += " [warn] could not load C:\\\\Mods\\\\Harbour\\\\textures.pak: file not found";
        break;
      default:
        reply += " [chat] " + std::string(NameOf(line + 2)) + ": ça va? très bien, merci — 👍";
    }
    reply += '"';
  }
  return reply + "]}";
}

std::string PlayerShapedReply(std::size_t bytes) {
  std::string reply = "[";
  for (std::size_t player = 0; reply.size() < bytes; ++player) {
    if (player > 0) reply += ',';
    reply += R"({"Name":"player)" + std::to_string(player) + R"(","ID":")" +
             std::to_string(76561198000000000ULL + player) + R"(","Ping":)" + std::to_string(player % 250) +
             R"(,"Team":)" + std::to_string(player % 2 + 1) + R"(,"Score":)" + std::to_string(player * 7 % 1000) +
             R"(,"Alive":)" + (player % 3 == 0 ? "false" : "true") + "}";
  }
  return reply + "]";
}

std::string PrettyReply(std::size_t bytes) {
  std::string reply = "{\n  \"Server\": {\n    \"Name\": \"Harbour #1\",\n    \"Map\": \"Harbour\",\n"
                      "    \"MaxPlayers\": 64\n  },\n  \"Players\": [\n";
  for (std::size_t player = 0; reply.size() < bytes; ++player) {
    if (player > 0) reply += ",\n";
    reply += "    {\n      \"Name\": \"" + std::string(NameOf(player)) + std::to_string(player) +
             "\",\n      \"ID\": \"" + SteamId(player) + "\",\n      \"Ping\": " + std::to_string(player % 250) +
             ",\n      \"Team\": {\n        \"Name\": \"" + (player % 2 ? "Red" : "Blue") +
             "\",\n        \"Id\": " + std::to_string(player % 2 + 1) + "\n      },\n      \"Alive\": " +
             (player % 3 == 0 ? "false" : "true") + ",\n      \"Weapons\": [\n        \"AK-47\",\n        \"M9\"\n"
             "      ]\n    }";
  }
  return reply + "\n  ],\n  \"Game\": \"Capture\"\n}\n";
}

namespace {

// {"version":..,"tags":[..],"name":..,"children":[..],"active":..}, members out of order.
void Tree(std::string& out, std::size_t depth, std::size_t& counter) {
  // Taken before the children advance the shared counter, so "active", written after them, still
  // goes by this node's own number. Parents are numbered first: a root 0 of depth 2 has children 1
  // and 4.
  const std::size_t n = counter++;
  out += R"({"version":)" + std::to_string(n % 97) + R"(,"tags":["t)" + std::to_string(n % 7) +
         R"(","x"],"name":"node-)" + std::to_string(n) + '"';
  if (depth > 0) {
    out += R"(,"children":[)";
    Tree(out, depth - 1, counter);
    out += ',';
    Tree(out, depth - 1, counter);
    out += ']';
  }
  out += R"(,"active":)";
  out += n % 2 ? "true}" : "false}";
}

}  // namespace

std::string DeepTreeReply(std::size_t bytes) {
  constexpr std::size_t kDepth = 11;  // twelve levels of objects, 4095 in a tree
  std::string reply = "{";
  std::size_t counter = 0;
  // Testing for tree 0 puts in one tree even when bytes is 0 or 1, which the opening brace alone
  // would satisfy.
  for (std::size_t tree = 0; reply.size() < bytes || tree == 0; ++tree) {
    if (tree > 0) reply += ',';
    // Keys that sort against the order they arrive in.
    reply += "\"tree-" + std::to_string(999999 - tree) + "\":";
    // Under 1 MiB a tree has eight levels and 255 objects, which keeps the overshoot of a small
    // reply down.
    Tree(reply, bytes < (1 << 20) ? 7 : kDepth, counter);
  }
  return reply + "}";
}

std::string DeepOutOfOrderReply(std::size_t bytes, std::size_t depth) {
  std::string reply;
  for (std::size_t level = 0; level < depth; ++level) reply += R"({"b":)";
  const std::size_t closing = depth * 8;  // ,"a":1} per level
  // Sizes are unsigned, so they are compared before subtracting: when the nesting alone uses up
  // the bytes, the filler is one x and not a wrapped, enormous length.
  reply += '"' + std::string(bytes > reply.size() + closing + 2 ? bytes - reply.size() - closing - 2 : 1, 'x') + '"';
  for (std::size_t level = 0; level < depth; ++level) reply += R"(,"a":1})";
  return reply;
}

}  // namespace kestrow::bench
