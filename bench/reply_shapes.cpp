#include "reply_shapes.h"

namespace kestrow::bench {

std::string LogShapedReply(std::size_t bytes) {
  std::string reply = R"({"LogFileName":"2026-12-22.log","Lines":[)";
  for (std::size_t line = 0; reply.size() < bytes; ++line) {
    if (line > 0) reply += ',';
    reply += "\"2026-12-22 12:" + std::to_string(10 + line % 50) + ":" + std::to_string(10 + line % 49) +
             " [info] player " + std::to_string(76561198000000000ULL + line % 9973) +
             " joined the game on map Harbour\"";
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

std::string DeepOutOfOrderReply(std::size_t bytes, std::size_t depth) {
  std::string reply;
  for (std::size_t level = 0; level < depth; ++level) reply += R"({"b":)";
  const std::size_t closing = depth * 8;  // ,"a":1} per level
  reply += '"' + std::string(bytes > reply.size() + closing + 2 ? bytes - reply.size() - closing - 2 : 1, 'x') + '"';
  for (std::size_t level = 0; level < depth; ++level) reply += R"(,"a":1})";
  return reply;
}

}  // namespace kestrow::bench
