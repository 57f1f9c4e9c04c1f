/*
 * Answers JSON admin requests from state held in memory. Handle parses the body, looks its
 * RequestType up in a fixed table, checks the password where the entry asks for it, and calls the
 * handler found there, which reads or changes the members and returns the answer's body. One lock
 * spans the password check, the handler and the log line, so requests take effect one after
 * another. Handlers report failure through the status they are given.
 */
#include "mock_endpoint.h"

#include <algorithm>

namespace kestrow::mock {
namespace {

using nlohmann::json;

json Error(int& status, int code, const std::string& message) {
  status = code;
  return {{"Error", message}};
}

// A member that is missing or not a string reads as empty, so callers cannot tell these cases
// apart.
std::string StringMember(const json& request, const char* name) {
  const auto member = request.find(name);
  return member != request.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Keeps the request's order and duplicates, skips entries that are not strings, and gives an empty
// list when there is no array, so the callers' loops then do nothing.
std::vector<std::string> PlayerIds(const json& request) {
  std::vector<std::string> ids;
  const auto member = request.find("PlayerIDs");
  if (member == request.end() || !member->is_array()) return ids;
  for (const auto& id : *member) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Compares without stopping at the first difference, so that timing tells nothing.
bool SameSecret(const std::string& a, const std::string& b) {
  // Unequal lengths start at 1 and no later step can clear a bit, so "ab" against "abc" fails
  // although both compared bytes match. The loop runs over a, the password sent, and uses 0 past
  // the end of b.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

}  // namespace

MockEndpoint::MockEndpoint(std::string password) : password_(std::move(password)) {
  players_ = {
      {{"ID", "76561198000000001"}, {"Name", "alpha"}, {"Ping", 31}, {"Team", 1}},
      {{"ID", "76561198000000002"}, {"Name", "bravo"}, {"Ping", 48}, {"Team", 2}},
      {{"ID", "76561198000000003"}, {"Name", "charlie"}, {"Ping", 112}, {"Team", 1}},
  };
  // Must never be empty: GameSync indexes this list and LoadNextGame divides by its size.
  maps_ = {"Harbour", "Quarry", "Ridge"};
  logFiles_["current.log"] = {"server started", "map Harbour loaded"};
  logFiles_["2026-12-20.log"] = {"server started", "alpha joined", "bravo joined", "server stopped"};
  logFiles_["2026-12-21.log"] = {"server started", "charlie joined", "server stopped"};
  mods_ = json::array({{{"Name", "BetterMaps"}, {"Version", "1.4.2"}, {"Enabled", true}},
                       {{"Name", "VoiceFix"}, {"Version", "0.9.0"}, {"Enabled", false}}});
  configItems_ = json::array({{{"Key", "ServerName"}, {"Value", "kestrow mock"}},
                              {{"Key", "MaxPlayers"}, {"Value", 16}}});
}

// Built once, on the first call, and never changed after, which lets Handle search it before
// taking the lock. A new request type needs an entry here as well as its handler.
const std::map<std::string, MockEndpoint::RequestKind>& MockEndpoint::RequestKinds() {
  static const std::map<std::string, RequestKind> kinds = {
      {"PingServer", {&MockEndpoint::Ping, false}},
      {"PlayerSync", {&MockEndpoint::PlayerSync, true}},
      {"GameSync", {&MockEndpoint::GameSync, true}},
      {"DisconnectAll", {&MockEndpoint::DisconnectAll, true}},
      {"LoadNextGame", {&MockEndpoint::LoadNextGame, true}},
      {"Restart", {&MockEndpoint::Restart, true}},
      {"ListLogFiles", {&MockEndpoint::ListLogFiles, true}},
      {"GetModList", {&MockEndpoint::ModList, true}},
      {"ConfigSync", {&MockEndpoint::ConfigSync, true}},
      {"Announce", {&MockEndpoint::Announce, true}},
      {"ServerChat", {&MockEndpoint::ServerChat, true}},
      {"ChatSync", {&MockEndpoint::ChatSync, true}},
      {"StateChange", {&MockEndpoint::StateChange, true}},
      {"LiveLogSync", {&MockEndpoint::LiveLogSync, true}},
      {"GetLogFile", {&MockEndpoint::GetLogFile, true}},
      {"DeleteLogFile", {&MockEndpoint::DeleteLogFile, true}},
      {"BlacklistPlayer", {&MockEndpoint::Blacklist, true}},
      {"UnBlacklistPlayer", {&MockEndpoint::UnBlacklist, true}},
      {"KickPlayer", {&MockEndpoint::Kick, true}},
  };
  return kinds;
}

Answer MockEndpoint::Handle(const std::string& requestBody) {
  int status = 200;
  // Malformed text yields a discarded value instead of an exception, so it gets the 400 below.
  const json request = json::parse(requestBody, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return {400, Error(status, 400, "request body is not a JSON object"), "-"};
  }
  const std::string type = StringMember(request, "RequestType");
  const auto kind = RequestKinds().find(type);
  if (kind == RequestKinds().end()) {
    return {400, Error(status, 400, "unknown RequestType"), type.empty() ? "-" : type};
  }
  // The handlers touch shared members without locking; taking this mutex again inside one would
  // deadlock, as it is not recursive.
  std::lock_guard lock(mutex_);
  if (kind->second.needsPassword && !PasswordMatches(request)) {
    return {401, Error(status, 401, "wrong password"), type};
  }
  json body = (this->*kind->second.handler)(request, status);
  // Written after the handler has run, failures included, as in "GetLogFile -> 404". LiveLogSync
  // is left out because each poll would otherwise add a line for the next poll to fetch.
  if (type != "LiveLogSync") AppendLiveLog(type + " -> " + std::to_string(status));
  return {status, std::move(body), type};
}

bool MockEndpoint::PasswordMatches(const json& request) const {
  const auto member = request.find("Password");
  return member != request.end() && member->is_string() &&
         SameSecret(member->get<std::string>(), password_);
}

void MockEndpoint::AppendLiveLog(const std::string& line) { logFiles_[kLiveLogName].push_back(line); }

json MockEndpoint::Ping(const json&, int&) { return {{"Status", "OK"}, {"Server", "kestrow mock"}}; }

json MockEndpoint::PlayerSync(const json&, int&) { return {{"Players", players_}}; }

json MockEndpoint::GameSync(const json&, int&) {
  return {{"State", state_}, {"Map", maps_[currentMap_]}, {"PlayerCount", players_.size()}};
}

json MockEndpoint::DisconnectAll(const json&, int&) {
  const auto count = players_.size();
  players_.clear();
  return {{"Disconnected", count}};
}

json MockEndpoint::LoadNextGame(const json&, int&) {
  // Wraps around: with three maps, index 2 (Ridge) goes to (2 + 1) % 3 = 0, Harbour.
  currentMap_ = (currentMap_ + 1) % maps_.size();
  return {{"Map", maps_[currentMap_]}};
}

json MockEndpoint::Restart(const json&, int&) {
  // Stays so until a StateChange request; players, map and chat are untouched.
  state_ = "Restarting";
  return {{"State", state_}};
}

json MockEndpoint::ListLogFiles(const json&, int&) {
  json names = json::array();
  for (const auto& [name, lines] : logFiles_) names.push_back(name);
  return {{"LogFiles", names}};
}

json MockEndpoint::ModList(const json&, int&) { return {{"Mods", mods_}}; }

json MockEndpoint::ConfigSync(const json& request, int& status) {
  const auto pushed = request.find("config_items");
  // Without config_items the request is a read, answered in the same nesting that a push uses.
  if (pushed == request.end()) return {{"config_items", {{"items", configItems_}}}};
  const auto items = pushed->find("items");
  if (!pushed->is_object() || items == pushed->end()) {
    return Error(status, 400, "config_items must hold items");
  }
  // The pushed list replaces the old one whole, with no merging by Key; anything but an array
  // counts as an empty list.
  configItems_ = items->is_array() ? *items : json::array();
  return {{"Accepted", configItems_.size()}};
}

json MockEndpoint::Announce(const json& request, int&) {
  const std::string text = StringMember(request, "Announcement");
  chat_.push_back({{"Kind", "Announcement"}, {"Sender", "Server"}, {"Message", text}});
  return {{"Announced", text}};
}

json MockEndpoint::ServerChat(const json& request, int&) {
  chat_.push_back({{"Kind", "Chat"}, {"Sender", "Server"}, {"Message", StringMember(request, "Message")}});
  return {{"Sent", true}};
}

json MockEndpoint::ChatSync(const json&, int&) { return {{"Chat", chat_}}; }

json MockEndpoint::StateChange(const json& request, int&) {
  state_ = StringMember(request, "NewState");
  return {{"State", state_}};
}

json MockEndpoint::LiveLogSync(const json& request, int& status) {
  const auto start = request.find("StartIndex");
  if (start == request.end() || !start->is_number_integer() || start->get<long long>() < 0) {
    return Error(status, 400, "StartIndex must be an integer of 0 or more");
  }
  const auto& lines = logFiles_[kLiveLogName];
  // A start beyond the end is cut to the size, which keeps the iterator below in range. With 3
  // lines, StartIndex 2 gives the last one and NextIndex 3; asking again with 3 gives none until a
  // line is added.
  const auto from = std::min(static_cast<std::size_t>(start->get<long long>()), lines.size());
  return {{"Lines", json(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()))},
          {"NextIndex", lines.size()}};
}

json MockEndpoint::GetLogFile(const json& request, int& status) {
  const std::string name = StringMember(request, "LogFileName");
  const auto file = logFiles_.find(name);
  if (file == logFiles_.end()) return Error(status, 404, "no such log file");
  return {{"LogFileName", name}, {"Lines", file->second}};
}

json MockEndpoint::DeleteLogFile(const json& request, int& status) {
  const std::string name = StringMember(request, "LogFileName");
  // Deleting it would restart the numbering that LiveLogSync callers continue from with NextIndex.
  if (name == kLiveLogName) return Error(status, 409, "the live log cannot be deleted");
  if (logFiles_.erase(name) == 0) return Error(status, 404, "no such log file");
  return {{"Deleted", name}};
}

json MockEndpoint::Blacklist(const json& request, int&) {
  for (const auto& id : PlayerIds(request)) {
    blacklist_.insert(id);
    // Each player entry must hold an ID, because [] on a const json object requires the key to
    // exist. An id that matches nobody is still blacklisted.
    std::erase_if(players_, [&](const json& player) { return player["ID"] == id; });
  }
  return {{"Blacklist", blacklist_}};
}

json MockEndpoint::UnBlacklist(const json& request, int&) {
  for (const auto& id : PlayerIds(request)) blacklist_.erase(id);
  return {{"Blacklist", blacklist_}};
}

json MockEndpoint::Kick(const json& request, int&) {
  json kicked = json::array();
  for (const auto& id : PlayerIds(request)) {
    // An id sent twice is listed once, since the second pass finds nobody left to erase.
    if (std::erase_if(players_, [&](const json& player) { return player["ID"] == id; }) > 0) {
      kicked.push_back(id);
    }
  }
  return {{"Kicked", kicked}, {"Players", players_}};
}

}  // namespace kestrow::mock
