// The profile file: servers by name, each with its URL and where its password comes from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli {

// A server a command runs on.
struct Server {
  std::string name;                     // its name in the profile file; empty when it has none
  std::string url;
  std::optional<std::string> password;  // its own; nullopt where the shared password applies
  std::optional<std::string> cacert;    // its own CA certificates; nullopt where --cacert applies
};

// Where the profile file is looked for: $KESTROW_PROFILES, else
// $XDG_CONFIG_HOME/kestrow/servers.json, else ~/.config/kestrow/servers.json.
std::string ProfilePath();

// The servers named (or every one for "all"), each once, with its own password read (with
// `readPasswords` false, "***" stands for each: --dry-run). Every mistake in the file is a usage
// error naming the file, the server and the key.
std::vector<Server> ProfileServers(const std::vector<std::string>& names, bool readPasswords = true);

// The names of the profile file's servers, in the file's order.
std::vector<std::string> ProfileNames();

// `kestrow profile ...`: what is asked of the profile file.
struct ProfileEdit {
  std::string action;  // "add", "list" or "remove"
  std::string name, url;
  std::optional<std::string> passwordEnv, passwordFile, cacert;
};

// Carries out a profile command on the profile file: add writes a server (the file made, mode
// 0600, where it is looked for), remove takes one out, list prints them. The file is rewritten
// whole, its other servers and their keys in their order, the file before kept beside it as
// FILE.bak. Every mistake is a usage error and leaves the file as it was.
int EditProfiles(const ProfileEdit& edit);

// Nearest-name help shared with the command line: " (did you mean 'players'?)" or "".
std::string Suggestion(const std::string& word, const std::vector<std::string>& names);

// The first line of a file (without its line break), or of standard input for "-". A file that
// cannot be read is a usage error with the system's reason.
std::string PasswordFromFile(const std::string& path);

}  // namespace kestrow::cli
