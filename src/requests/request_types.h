// The RequestType texts of the request catalogue.
#pragma once

namespace kestrow::request_type {

// Requests that carry the envelope alone.
inline constexpr const char* kPlayerSync = "PlayerSync";
inline constexpr const char* kGameSync = "GameSync";
inline constexpr const char* kDisconnectAll = "DisconnectAll";
inline constexpr const char* kLoadNextGame = "LoadNextGame";
inline constexpr const char* kRestart = "Restart";
inline constexpr const char* kListLogFiles = "ListLogFiles";
inline constexpr const char* kGetModList = "GetModList";
inline constexpr const char* kConfigSync = "ConfigSync";  // also the configuration push

// Requests that add one field.
inline constexpr const char* kAnnounce = "Announce";
inline constexpr const char* kServerChat = "ServerChat";
inline constexpr const char* kStateChange = "StateChange";
inline constexpr const char* kLiveLogSync = "LiveLogSync";
inline constexpr const char* kGetLogFile = "GetLogFile";
inline constexpr const char* kDeleteLogFile = "DeleteLogFile";

// Requests that add a list of player IDs.
inline constexpr const char* kBlacklistPlayer = "BlacklistPlayer";
inline constexpr const char* kUnBlacklistPlayer = "UnBlacklistPlayer";
inline constexpr const char* kKickPlayer = "KickPlayer";

}  // namespace kestrow::request_type
