/*
 * Loads the JSON file that names servers and turns chosen entries into Server values, and adds,
 * removes or lists entries for the command line. Reading goes through ProfileFile, whose
 * constructor checks the whole document before a server can be chosen, so later steps take the
 * shape of the data for granted. An edit loads the servers, changes them in memory and writes the
 * whole file anew, keeping the earlier text beside it. Bad input and failed writes end in
 * UsageError, which does not return, and code after such a call relies on that.
 */
#include "profiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "files.h"
#include "options.h"
#include "platform.h"

namespace kestrow::cli {
namespace {

using Json = nlohmann::ordered_json;

// The keys a server may have, and what each must hold.
const std::map<std::string, std::string>& ServerKeys() {
  // Check uses this table to accept keys, to explain a bad value and to suggest a near name. A new
  // key is accepted once it stands here, but Resolved and ListServers name the keys they handle
  // themselves and need it added too.
  static const std::map<std::string, std::string> keys = {
      {"url", "the server's admin endpoint"},
      {"password_env", "the name of the environment variable holding its password"},
      {"password_file", "the file whose first line is its password"},
      {"cacert", "a PEM file of the certificate authorities its https certificate is checked against"},
  };
  return keys;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& [name, what] : keys) names.push_back(name);
  return names;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

std::string LowerCase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes outside ASCII are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string TypeName(const Json& value) { return value.is_null() ? "null" : value.type_name(); }

// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping one row of the
// usual table instead of all of it. Swapped letters cost two: "ulr" against "url" gives 2.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the value of the row above; it is kept before being overwritten, since
      // the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The first line of a file (or standard input for "-"), without its line break; throws
// FileError when it cannot be read or that line is empty.
std::string FirstLine(const std::string& path) {
  std::string text;
  if (path == "-") {
    // A failed read leaves the text empty, so the end of input is reported below like an empty
    // first line.
    std::getline(std::cin, text);
  } else {
    text = WholeFile(path);
  }
  // Without a line break find gives npos, and substr then takes the whole text.
  std::string line = WithoutByteOrderMark(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw FileError((path == "-" ? std::string("standard input") : path) + " holds no password: its first line is empty");
  return line;
}

// The first key that an object of the profile file holds twice, found while it is parsed (the
// parser would keep the last one silently): "server 'eu-1' is named twice", or "".
struct DuplicateKeys {
  std::string first;
  std::vector<std::set<std::string>> open;  // the keys of each object being read, innermost last
  std::vector<std::string> path;            // the key each of those objects is under

  // The callback holds `this`, so the object must stay in place until the parse is over. It
  // returns true throughout, so the parser drops nothing and duplicates are only noted. Each
  // object gets a set of its own: "url" in two servers is no duplicate, "url" twice in one server
  // is.
  Json::parser_callback_t Finder() {
    return [this](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start) open.emplace_back();
      if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
      if (event != Json::parse_event_t::key || open.empty()) return true;
      const std::string key = parsed.get<std::string>();
      // Depth is 1 for keys of the outermost object. A server's name comes at depth 2 and cuts the
      // path to {"servers"}; a key inside that server comes at depth 3 and cuts it to {"servers",
      // "eu-1"}. This also drops what an earlier sibling left behind.
      path.resize(static_cast<std::size_t>(std::max(depth - 1, 0)));
      if (!open.back().insert(key).second && first.empty()) first = Describe(key);
      path.push_back(key);
      return true;
    };
  }

  // Expects the path to the object holding the key, without the key itself, which is why Finder
  // calls it before pushing the key.
  std::string Describe(const std::string& key) const {
    if (path.size() == 1 && path[0] == "servers") return "server '" + key + "' is named twice: keep one";
    if (path.size() == 2 && path[0] == "servers") return "server '" + path[1] + "' has \"" + key + "\" twice: keep one";
    return "the key '" + key + "' is there twice: keep one";
  }
};

// A profile file, read and checked in full by the constructor. Passwords and certificate files are
// looked at later, in Chosen, and just for the servers asked for.
class ProfileFile {
 public:
  ProfileFile(std::string path, bool readPasswords) : path_(std::move(path)), readPasswords_(readPasswords) {
    std::string text;
    try {
      text = WholeFile(path_);
    } catch (const FileError& error) {
      Fail(std::string("-s: ") + error.what() + " (the profile file)");
    }
    DuplicateKeys duplicates;
    try {
      document_ = Json::parse(text, duplicates.Finder());
    } catch (const Json::parse_error& error) {
      // The parser counts bytes from 1, while an offset into the text counts from 0; a count of 0
      // stays 0 rather than wrapping round.
      Fail(path_ + ": not JSON at " + LineAndColumn(text, error.byte == 0 ? 0 : error.byte - 1));
    }
    // Reported before the document is looked at, because the parsed document holds one value per
    // key and no longer shows the clash.
    if (!duplicates.first.empty()) Fail(path_ + ": " + duplicates.first);
    if (!document_.is_object()) Fail(path_ + ": holds " + TypeName(document_) + ", not an object with \"servers\"");
    for (const auto& [key, value] : document_.items()) {
      if (key != "servers") Fail(path_ + ": unknown key '" + key + "'" + Suggestion(key, {"servers"}));
    }
    // This must come before the [] below: on a document that can be changed, [] would add a
    // missing key with a null value.
    if (!document_.contains("servers")) Fail(path_ + ": has no \"servers\" object");
    if (!document_["servers"].is_object()) {
      Fail(path_ + ": \"servers\" holds " + TypeName(document_["servers"]) + ", not an object of servers by name");
    }
    // The ordered JSON type keeps the file's order, and names_ takes it over for "all" and for
    // messages. Every server is checked, wanted or not, so one bad entry stops each use of the
    // file, removal and listing included.
    for (const auto& [name, server] : document_["servers"].items()) {
      names_.push_back(name);
      Check(name, server);
    }
  }

  const std::vector<std::string>& ServerNames() const { return names_; }
  const Json& Document() const { return document_; }

  // Expands "all" where it stands, then keeps the first mention of each server. With eu-1 and us-1
  // in the file, the names us-1, all become us-1, eu-1, us-1 and end as us-1, eu-1. Each server is
  // resolved once, and an unset variable of a server nobody chose does no harm.
  std::vector<Server> Chosen(const std::vector<std::string>& wanted) const {
    std::vector<std::string> chosen;
    for (const auto& name : wanted) {
      if (name == "all") {
        if (names_.empty()) Fail("-s all: " + path_ + " names no server");
        chosen.insert(chosen.end(), names_.begin(), names_.end());
      } else if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
        chosen.push_back(name);
      } else {
        Fail("-s: no server named '" + name + "' in " + path_ + Suggestion(name, names_) +
             (names_.empty() ? " (it names none)" : " (it names: " + Joined(names_) + ")"));
      }
    }
    std::vector<Server> servers;
    for (const auto& name : chosen) {
      const bool taken = std::any_of(servers.begin(), servers.end(), [&](const Server& each) { return each.name == name; });
      if (!taken) servers.push_back(Resolved(name, document_["servers"][name]));
    }
    return servers;
  }

 private:
  // The attribute holds because UsageError does not return. Callers depend on it: Check, for one,
  // uses `found` right after failing on the end iterator.
  [[noreturn]] void Fail(const std::string& message) const { UsageError(message); }

  std::string Where(const std::string& name) const { return path_ + ": server '" + name + "'"; }

  // Establishes what Resolved and ListServers rely on: each server is an object with a "url",
  // holds known keys alone, has a non-empty text under each, and names at most one source for its
  // password.
  void Check(const std::string& name, const Json& server) const {
    if (name == "all") Fail(Where(name) + ": the name 'all' stands for every server (-s all); give this one another");
    if (!server.is_object()) Fail(Where(name) + " holds " + TypeName(server) + ", not an object with \"url\"");
    const auto known = Names(ServerKeys());
    for (const auto& [key, value] : server.items()) {
      const auto found = ServerKeys().find(key);
      if (found == ServerKeys().end()) Fail(Where(name) + ": unknown key '" + key + "'" + Suggestion(key, known));
      if (!value.is_string() || value.get<std::string>().empty()) {
        Fail(Where(name) + ": \"" + key + "\" must be a text that is not empty (" + found->second + "), not " +
             (value.is_string() ? "an empty one" : TypeName(value)));
      }
    }
    if (!server.contains("url")) Fail(Where(name) + " has no \"url\"");
    if (server.contains("password_env") && server.contains("password_file")) {
      Fail(Where(name) + " has both \"password_env\" and \"password_file\": keep one");
    }
  }

  // A file named in the profile, relative to the profile file's folder, with "~" expanded.
  std::string PathFromProfile(const std::string& path) const {
    const std::string expanded = WithHomeExpanded(path);
    if (expanded.empty() || platform::IsAbsolute(expanded)) return expanded;
    // The reverse search finds the last separator, and base() points just past it, so the folder
    // keeps its separator: "/etc/k/servers.json" and "eu.pem" give "/etc/k/eu.pem". A profile path
    // without a separator leaves the name relative to the current folder.
    const auto slash = std::find_if(path_.rbegin(), path_.rend(), platform::IsSeparator);
    return slash == path_.rend() ? expanded : std::string(path_.begin(), slash.base()) + expanded;
  }

  // Needs a server that has passed Check, since it reads values as texts without testing them. The
  // certificate file is checked even when passwords are not to be read.
  Server Resolved(const std::string& name, const Json& server) const {
    Server resolved{name, server["url"].get<std::string>(), std::nullopt, std::nullopt};
    if (server.contains("cacert")) {
      const std::string path = PathFromProfile(server["cacert"].get<std::string>());
      try {
        CheckCertificateFile(path);
      } catch (const FileError& error) {
        Fail(Where(name) + ": \"cacert\": " + error.what());
      }
      resolved.cacert = path;
    }
    // Shows that a password is configured without touching its variable or file, so this works
    // where neither is available.
    if (!readPasswords_ && (server.contains("password_env") || server.contains("password_file"))) {
      resolved.password = "***";
    } else if (server.contains("password_env")) {
      const std::string variable = server["password_env"].get<std::string>();
      // Unset and empty are told apart, so that the message names the actual cause.
      const char* value = std::getenv(variable.c_str());
      if (value == nullptr) Fail(Where(name) + ": \"password_env\" names $" + variable + ", which is not set");
      if (*value == '\0') Fail(Where(name) + ": \"password_env\" names $" + variable + ", which is empty");
      resolved.password = value;
    } else if (server.contains("password_file")) {
      try {
        resolved.password = FirstLine(PathFromProfile(server["password_file"].get<std::string>()));
      } catch (const FileError& error) {
        Fail(Where(name) + ": \"password_file\": " + error.what());
      }
    }
    return resolved;
  }

  std::string path_;
  bool readPasswords_;
  Json document_;
  std::vector<std::string> names_;
};

}  // namespace

std::string ProfilePath() {
  if (const char* path = std::getenv("KESTROW_PROFILES")) {
    // A variable set to nothing is an error, not a reason to fall back on the default, which would
    // quietly use another file.
    if (*path == '\0') UsageError("-s: KESTROW_PROFILES is set but empty: name the profile file, or unset it");
    return WithHomeExpanded(path);
  }
  return platform::DefaultProfilePath();
}

std::vector<Server> ProfileServers(const std::vector<std::string>& names, bool readPasswords) {
  return ProfileFile(ProfilePath(), readPasswords).Chosen(names);
}

// ServerNames returns a reference into the temporary ProfileFile; the return type is a value, so
// the list is copied before the temporary goes.
std::vector<std::string> ProfileNames() { return ProfileFile(ProfilePath(), false).ServerNames(); }

namespace {

// Reads errno as it is now. Where a close or an unlink comes first, callers take the reason
// beforehand, as those calls may change it.
std::string SystemReason() { return std::generic_category().message(errno); }

// A path as the profile file keeps it: absolute, so that it means the same from any folder.
std::string Absolute(const std::string& path) {
  // Relative to the current folder, unlike PathFromProfile, because this path was typed on the
  // command line and not read from the profile.
  const std::string expanded = WithHomeExpanded(path);
  if (expanded.empty() || platform::IsAbsolute(expanded)) return expanded;
  const std::string here = platform::CurrentFolder();
  if (here.empty()) UsageError("profile add: cannot tell the current folder: " + SystemReason());
  return here + platform::kSeparator + expanded;
}

// The folders of a path made where missing, mode 0700 (the profile file names secrets' places).
void MakeFolders(const std::string& path) {
  // Starting at 1 skips a leading separator, which would give an empty folder name. "/a/b/f" makes
  // "/a" and then "/a/b"; the part after the last separator is the file and is left alone.
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (!platform::IsSeparator(path[at])) continue;
    const std::string folder = path.substr(0, at);
    if (!platform::MakeFolder(folder) && errno != EEXIST) {
      UsageError("profile: cannot make the folder " + folder + ": " + SystemReason());
    }
  }
}

// Leaves the descriptor open on success, for the caller to flush and close, and closes it on
// failure.
void WriteAll(int descriptor, const std::string& text, const std::string& path) {
  for (std::size_t done = 0; done < text.size();) {
    // One write may take only part of the text, so the loop goes on from what was accepted; a
    // write interrupted by a signal is tried again.
    const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const std::string reason = SystemReason();
      close(descriptor);
      UsageError("profile: cannot write " + path + ": " + reason);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Writes a file in place of `path` at once (a new file renamed over it), mode 0600.
void ReplaceFile(const std::string& path, const std::string& text) {
  // Next to the target, so the rename stays inside one folder and needs no copy between file
  // systems.
  const std::string fresh = path + ".new";
  const int descriptor = platform::CreatePrivateFile(fresh);
  if (descriptor < 0) UsageError("profile: cannot write " + fresh + ": " + SystemReason());
  WriteAll(descriptor, text, fresh);
  // The content is flushed before the move, so the final name does not come to stand for data that
  // has yet to reach the disk.
  if (!platform::FlushAndClose(descriptor) || !platform::MoveOver(fresh, path)) {
    const std::string reason = SystemReason();
    unlink(fresh.c_str());
    UsageError("profile: cannot write " + path + ": " + reason);
  }
}

// The profile file's servers as they stand: none when there is no file yet.
Json CurrentServers(const std::string& path, std::string& before) {
  // `before` stays empty here, which tells Save that there is nothing to back up. An existing
  // empty file cannot be mistaken for this case, since it fails to parse below.
  if (!platform::Exists(path)) return Json::object();
  before = WholeFile(path);
  // Document returns a reference into a temporary; returning Json by value copies the servers out
  // in time.
  return ProfileFile(path, false).Document()["servers"];
}

// The backup is written first, so a failure there leaves the profile file untouched. It holds only
// the state before the latest edit, as each save replaces it.
void Save(const std::string& path, const Json& servers, const std::string& before) {
  MakeFolders(path);
  if (!before.empty()) ReplaceFile(path + ".bak", before);
  // The inner braces form a key and its value, so this is an object with one key. The file is laid
  // out anew with two spaces of indent; the order of servers and keys stays, any other spacing is
  // lost.
  ReplaceFile(path, Json{{"servers", servers}}.dump(2) + "\n");
}

std::vector<std::string> KeysOf(const Json& servers) {
  std::vector<std::string> names;
  for (const auto& [name, server] : servers.items()) names.push_back(name);
  return names;
}

// The arguments are checked before the profile is read, and nothing is written until all checks
// have passed.
int AddServer(const ProfileEdit& edit, const std::string& path) {
  const std::string where = "profile add " + edit.name;
  if (edit.name == "all") UsageError(where + ": the name 'all' stands for every server (-s all); choose another");
  if (edit.url.find('@') != std::string::npos && edit.url.find('@') < edit.url.find('/', edit.url.find("://") + 3)) {
    UsageError(where + ": the URL holds a user name or password; the profile file names where a password comes from "
                       "(--password-env VAR or --password-file FILE), never the password");
  }
  if (edit.passwordEnv && edit.passwordFile) UsageError(where + ": give --password-env or --password-file, not both");
  if (edit.passwordEnv && (edit.passwordEnv->empty() ||
                           edit.passwordEnv->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                               std::string::npos)) {
    UsageError(where + ": --password-env takes the name of a variable (letters, digits and _), not '" + *edit.passwordEnv + "'");
  }
  Json server = {{"url", edit.url}};
  if (edit.passwordEnv) server["password_env"] = *edit.passwordEnv;
  if (edit.passwordFile) {
    server["password_file"] = Absolute(*edit.passwordFile);
    // Tests only that the file can be read. An empty first line shows up later, when the server's
    // password is resolved.
    if (access(server["password_file"].get<std::string>().c_str(), R_OK) != 0) {
      UsageError(where + ": --password-file: cannot read " + server["password_file"].get<std::string>() + ": " +
                 SystemReason());
    }
  }
  if (edit.cacert) {
    server["cacert"] = Absolute(*edit.cacert);
    try {
      CheckCertificateFile(server["cacert"].get<std::string>());
    } catch (const FileError& error) {
      UsageError(where + ": --cacert: " + error.what());
    }
  }
  std::string before;
  Json servers = CurrentServers(path, before);
  // An existing entry is not overwritten; changing a server takes a removal and a new add.
  if (servers.contains(edit.name)) {
    UsageError(where + ": " + path + " names it already (" + servers[edit.name].value("url", std::string()) +
               "); profile remove " + edit.name + " first");
  }
  servers[edit.name] = server;
  Save(path, servers, before);
  std::cerr << "kestrow: " << path << ": added " << edit.name << "\n";
  return 0;
}

int RemoveServer(const ProfileEdit& edit, const std::string& path) {
  std::string before;
  Json servers = CurrentServers(path, before);
  if (!servers.contains(edit.name)) {
    const auto names = KeysOf(servers);
    UsageError("profile remove: no server named '" + edit.name + "' in " + path + Suggestion(edit.name, names) +
               (names.empty() ? " (it names none)" : " (it names: " + Joined(names) + ")"));
  }
  // Removing the last server leaves an empty "servers" object, which still loads; only -s all then
  // fails.
  servers.erase(edit.name);
  Save(path, servers, before);
  std::cerr << "kestrow: " << path << ": removed " << edit.name << "\n";
  return 0;
}

// Prints where a password comes from, not the password, and opens none of the files named. With no
// profile file yet it prints nothing and succeeds.
int ListServers(const std::string& path) {
  std::string before;
  const Json servers = CurrentServers(path, before);
  for (const auto& [name, server] : servers.items()) {
    std::string line = name + "  " + server.value("url", std::string());
    for (const char* key : {"password_env", "password_file", "cacert"}) {
      if (server.contains(key)) line += std::string("  ") + key + "=" + server[key].get<std::string>();
    }
    std::cout << line << "\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int EditProfiles(const ProfileEdit& edit) {
  const std::string path = ProfilePath();
  if (edit.action == "add") return AddServer(edit, path);
  if (edit.action == "remove") return RemoveServer(edit, path);
  // Whatever is neither "add" nor "remove" ends up here as a listing.
  return ListServers(path);
}

// Returns a hint with a leading space, ready to be appended to a message, or "" when nothing is
// near enough. A name that starts the typed word, or is started by it, scores 0 and beats a
// spelling match; on equal scores the earlier name stays, so "pass" suggests password_env ahead of
// password_file.
std::string Suggestion(const std::string& typed, const std::vector<std::string>& names) {
  const std::string* nearest = nullptr;
  std::size_t best = 3;  // at most two edits away, or the start of a name; case aside ("URL": url)
  const std::string word = LowerCase(typed);
  for (const auto& original : names) {
    const std::string name = LowerCase(original);
    const bool startsTheName = word.size() >= 2 && name.rfind(word, 0) == 0;
    const bool nameStartsIt = name.size() >= 4 && word.rfind(name, 0) == 0;  // "password_enviroment"
    const std::size_t score = startsTheName || nameStartsIt ? 0 : EditDistance(word, name);
    if (score < best) {
      best = score;
      // Points into the caller's list, which outlives the loop; `name` is a lower-case copy that
      // ends with each round.
      nearest = &original;
    }
  }
  return nearest == nullptr ? "" : " (did you mean '" + *nearest + "'?)";
}

// Reads just the first line, from standard input for "-", and reports a failure under the option's
// name.
std::string PasswordFromFile(const std::string& path) {
  try {
    return FirstLine(path);
  } catch (const FileError& error) {
    UsageError(std::string("--password-file: ") + error.what());
  }
}

}  // namespace kestrow::cli
