// An in-memory stand-in for a game server's admin endpoint: answers every request type the
// library sends from state that the requests change.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrow::mock {

struct Answer {
  int status;
  nlohmann::json body;
  std::string requestType;  // for the request log; "-" when there is none
};

// Holds the mock server's whole state; HTTP itself is left to the caller, which passes in a
// request body and gets back an Answer. Owning a mutex, it cannot be copied.
class MockEndpoint {
 public:
  explicit MockEndpoint(std::string password);

  // Handles one request body. Thread-safe.
  Answer Handle(const std::string& requestBody);

 private:
  using Handler = nlohmann::json (MockEndpoint::*)(const nlohmann::json& request, int& status);

  // Handlers share one signature so that the table can point to them. Each runs with mutex_ held
  // and the password already checked where needed, and status comes in as 200, to be changed only
  // on failure.
  nlohmann::json Ping(const nlohmann::json&, int&);
  nlohmann::json PlayerSync(const nlohmann::json&, int&);
  nlohmann::json GameSync(const nlohmann::json&, int&);
  nlohmann::json DisconnectAll(const nlohmann::json&, int&);
  nlohmann::json LoadNextGame(const nlohmann::json&, int&);
  nlohmann::json Restart(const nlohmann::json&, int&);
  nlohmann::json ListLogFiles(const nlohmann::json&, int&);
  nlohmann::json ModList(const nlohmann::json&, int&);
  nlohmann::json ConfigSync(const nlohmann::json&, int&);
  nlohmann::json Announce(const nlohmann::json&, int&);
  nlohmann::json ServerChat(const nlohmann::json&, int&);
  nlohmann::json ChatSync(const nlohmann::json&, int&);
  nlohmann::json StateChange(const nlohmann::json&, int&);
  nlohmann::json LiveLogSync(const nlohmann::json&, int&);
  nlohmann::json GetLogFile(const nlohmann::json&, int&);
  nlohmann::json DeleteLogFile(const nlohmann::json&, int&);
  nlohmann::json Blacklist(const nlohmann::json&, int&);
  nlohmann::json UnBlacklist(const nlohmann::json&, int&);
  nlohmann::json Kick(const nlohmann::json&, int&);

  struct RequestKind {
    Handler handler;
    // False lets the request through without a Password member.
    bool needsPassword;
  };
  static const std::map<std::string, RequestKind>& RequestKinds();

  bool PasswordMatches(const nlohmann::json& request) const;
  // Call with mutex_ held, as it changes logFiles_.
  void AppendLiveLog(const std::string& line);

  const std::string password_;
  // Guards the members below it, since Handle may run on several threads at once.
  std::mutex mutex_;
  std::vector<nlohmann::json> players_;
  std::set<std::string> blacklist_;
  std::string state_ = "Playing";
  std::vector<std::string> maps_;
  // Index into maps_, kept below its size.
  std::size_t currentMap_ = 0;
  std::vector<nlohmann::json> chat_;
  // Lines by file name; the live log's are only appended to, so an index a caller holds stays
  // valid.
  std::map<std::string, std::vector<std::string>> logFiles_;
  nlohmann::json mods_;
  nlohmann::json configItems_;
};

// Key in logFiles_ of the log that grows as requests are handled.
inline constexpr const char* kLiveLogName = "current.log";

}  // namespace kestrow::mock
