/*
 * Turns command names and arguments into submitted operations for one or many servers. A table
 * pairs each command with its argument limits, its prompting rule and a closure that makes one
 * SubmitOperation call through Submit. ReadInputs is meant to run first, so that bad local input
 * fails before any request; the password and prompting checks and the closures then work from the
 * same input. What came from standard input or a configuration source is kept in function-local
 * statics, which is how repeated calls, also from several threads, see the same text.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "files.h"

namespace kestrow::cli {
namespace {

// The pointers borrow from `texts`, so they hold only while that vector and its strings stay alive
// and unchanged. An empty vector gives an empty result, submitted with a count of 0.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

// The empty braces are the end-of-stream iterator. Reading through the stream buffer keeps spaces
// and line breaks, which formatted extraction would skip.
std::string ReadAll(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

// Read once, whichever thread asks first: several servers may share one standard input.
const std::string& StandardInput() {
  // The language runs this initialisation once and makes other threads wait for it. A second read
  // of the stream would find it already at its end, so each use of "-" has to go through here.
  static const std::string input = ReadAll(std::cin);
  return input;
}

// A file (or "-") holding the configuration items: a JSON array, one item per element, or what
// `config get` prints ({"config_items":{"items":[...]}}). Read once, before anything is sent.
std::vector<std::string> ReadConfigurationItems(const std::string& source) {
  std::string text;
  try {
    text = source == "-" ? StandardInput() : WholeFile(source);
  } catch (const FileError& error) {
    // A file failure becomes an InputError, so callers handle one exception type that carries the
    // exit status.
    throw InputError(error.what(), kExitBadRequest);
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser counts bytes from 1, while the position wanted here is an offset from 0: for [1,]
    // it stops at byte 4, the bracket at offset 3. A count of 0 stays 0, since subtracting from it
    // would wrap round to a huge unsigned number.
    throw InputError(source + ": not JSON at " + LineAndColumn(text, error.byte == 0 ? 0 : error.byte - 1),
                     kExitBadRequest);
  }
  // The type tests come first because indexing an array or a number by a key throws a type error,
  // which the handler above does not catch.
  if (document.is_object() && document.contains("config_items") && document["config_items"].is_object() &&
      document["config_items"].contains("items")) {
    document = document["config_items"]["items"];
  }
  // An object without the wrapper, or a wrapper whose "items" is not an array, also ends here. An
  // empty array passes and gives no items.
  if (!document.is_array()) {
    throw InputError(source + " does not hold a JSON array of configuration items", kExitBadRequest);
  }
  std::vector<std::string> items;
  // Each element becomes compact JSON text on one line, whatever its type: the element {"b": 2,
  // "a": 1} becomes {"a":1,"b":2}, and a string keeps its quotes.
  for (const auto& item : document) items.push_back(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return items;
}

// The items of a source, read the first time they are asked for (ReadInputs does that before
// the servers' threads start) and kept for every server.
const std::vector<std::string>& ConfigurationItems(const std::string& source) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> read;
  // The lock is held while the source is read and parsed, so two threads asking for the same
  // source cannot both read it. If reading throws, nothing is stored and the next call tries
  // again.
  std::lock_guard lock(mutex);
  auto found = read.find(source);
  if (found == read.end()) found = read.emplace(source, ReadConfigurationItems(source)).first;
  // The reference stays valid after the lock is released: entries of a std::map do not move when
  // others are added, and none is erased or changed here.
  return found->second;
}

// What an operation does not use stays null or 0. `number` has two meanings: the length of `list`
// for list operations, and the start index for the live log.
int Submit(const Call& c, int operation, const char* text = nullptr, const char* const* list = nullptr,
           int number = 0) {
  return SubmitOperation(c.pool, c.client, operation, c.response, text, list, number, c.password, c.tag);
}

std::function<int(const Call&)> PasswordOnly(int operation) {
  return [operation](const Call& c) { return Submit(c, operation); };
}
// Reads arguments[0] unchecked, so a command using this needs minArguments of at least 1 in the
// table.
std::function<int(const Call&)> WithText(int operation) {
  return [operation](const Call& c) { return Submit(c, operation, c.arguments[0].c_str()); };
}
std::function<int(const Call&)> WithList(int operation) {
  return [operation](const Call& c) {
    // This array lives only until the closure returns, which is enough because the submission
    // copies its texts before returning. An operation that kept the pointers longer could not be
    // submitted this way.
    const auto ids = Pointers(c.arguments);
    return Submit(c, operation, nullptr, ids.data(), static_cast<int>(ids.size()));
  };
}
std::function<int(const Call&)> LiveLog() {
  return [](const Call& c) { return Submit(c, KESTROW_OP_LIVE_LOG, nullptr, nullptr, StartIndex(c.arguments)); };
}

}  // namespace

int StartIndex(const std::vector<std::string>& arguments) {
  // Dereferencing an empty optional is undefined, so the argument must already have passed
  // StartIndexArgument.
  return arguments.empty() ? 0 : *StartIndexArgument(arguments[0]);
}

std::optional<int> StartIndexArgument(const std::string& text) {
  // Ten digits are enough for 2147483647 and few enough that stoll cannot overflow. Signs and
  // spaces are refused; leading zeros count towards the length, so 0000000012 gives 12 but one
  // more zero gives nullopt.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(text);
  // Ten digits can still exceed an int: 2147483648 passes the test above and is stopped here.
  if (value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::string TextOrStandardInput(const std::string& argument) {
  return argument == "-" ? StandardInput() : argument;
}

namespace {

// A message: its words joined by single spaces, or standard input for "-" (without the line
// break that ends it).
std::string MessageOf(const std::vector<std::string>& words) {
  // Only a lone "-" means standard input; the words "-" and "hello" make the message "- hello".
  if (words.size() == 1 && words[0] == "-") {
    std::string text = StandardInput();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string text;
  // The space depends on the text so far, not on the word's position: leading empty words add
  // nothing, while an empty word between "a" and "b" leaves two spaces.
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

bool IsBlank(const std::string& text) {
  // Taking unsigned char matters, because isspace is undefined for negative values, which bytes of
  // non-ASCII text can be. Empty text counts as blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The checks are chosen by comparing the usage text in `parameters`, so these literals must match
// the table's spelling exactly. Rewording a usage text there without changing it here would skip
// that command's check.
void ReadInputs(const Command& command, const std::vector<std::string>& arguments) {
  if (command.parameters == "TEXT...|-" && IsBlank(MessageOf(arguments))) {
    throw InputError(command.name + ": the message is empty" +
                         (arguments == std::vector<std::string>{"-"} ? " (standard input held none)" : ""),
                     kExitUsage);
  }
  if (command.parameters == "JSON|-" && IsBlank(TextOrStandardInput(arguments[0]))) {
    throw InputError(command.name + ": the request text is empty", kExitUsage);
  }
  // The result is dropped on purpose: the call brings out reading and parsing errors now and fills
  // the cache that AsksFirst and the submission use.
  if (command.parameters == "FILE|-") ConfigurationItems(arguments[0]);
}

namespace {

// Whether a raw request text is a JSON object without a "Password" member: one the admin
// password is put into, as every other command sends it, unless its RequestType is one that
// goes without (PingServer, as `ping` sends it).
bool LacksPassword(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value that is not an object. It
  // therefore counts as not lacking a password and goes out as written. Only a top-level
  // "Password" is looked for, in exactly that spelling.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || document.contains("Password")) return false;
  const auto type = document.find("RequestType");
  // A missing RequestType, or one that is not a string, still gets the password.
  return type == document.end() || *type != "PingServer";
}

// The raw text with the password as its first member when it lacks one; otherwise as written.
// Put in by hand, so that the rest of the text is sent byte for byte as it was given.
std::string WithPassword(const std::string& text, const char* password) {
  if (password == nullptr || *password == '\0' || !LacksPassword(text)) return text;
  // The text has parsed as an object by now, so a brace exists and the first one opens the outer
  // object.
  const auto open = text.find('{');
  // The object is empty when the first character after the brace that is not white space is the
  // closing brace. In { } both searches give offset 2; in {"a":1} they give 1 and 6.
  const bool empty = text.find_first_not_of(" \t\r\n", open + 1) == text.find('}', open + 1);
  // With the password pw, {"a":1} becomes {"Password":"pw","a":1}, and {} becomes
  // {"Password":"pw"} without a comma, which would make it invalid JSON. dump() adds the quotes
  // and escapes the password.
  return text.substr(0, open + 1) + "\"Password\":" + nlohmann::json(std::string(password)).dump() +
         (empty ? "" : ",") + text.substr(open + 1);
}

}  // namespace

bool SendsPassword(const Command& command, const std::vector<std::string>& arguments) {
  // The table's needsPassword is false for raw, because the answer depends on the text itself.
  if (command.parameters == "JSON|-") return LacksPassword(TextOrStandardInput(arguments[0]));
  return command.needsPassword;
}

bool AsksFirst(const Command& command, const std::vector<std::string>& arguments) {
  switch (command.confirm) {
    case Confirm::kAlways:
      return true;
    case Confirm::kWhenNoItems:
      // Uses the cached items, so a source already read by ReadInputs is not read again and the
      // prompt is decided on the same list that is pushed.
      return ConfigurationItems(arguments[0]).empty();
    case Confirm::kNever:
      break;
  }
  return false;
}

const std::vector<Command>& Commands() {
  using enum Kind;
  using enum Confirm;
  // Designated initialisers must follow the order in which Command declares its fields. The
  // argument limits also protect the closures: those that read arguments[0] unchecked belong to
  // commands with a minimum of 1, so lowering one means changing its closure too.
  static const std::vector<Command> commands = {
      {.name = "ping", .parameters = "", .summary = "check that the server answers (needs no password)",
       .minArguments = 0, .maxArguments = 0, .needsPassword = false, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_PING_SERVER)},
      {.name = "players", .parameters = "", .summary = "list the players on the server",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_PLAYER_SYNC)},
      {.name = "game", .parameters = "", .summary = "show the game's state",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_GAME_SYNC)},
      {.name = "kick", .parameters = "ID...",
       .summary = "kick players by their IDs or names (looked up in the player list)",
       .minArguments = 1, .maxArguments = -1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = WithList(KESTROW_OP_KICK_PLAYER)},
      {.name = "ban", .parameters = "ID...", .summary = "put players on the blacklist, by their IDs or names",
       .minArguments = 1, .maxArguments = -1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = WithList(KESTROW_OP_BLACKLIST)},
      {.name = "unban", .parameters = "ID...", .summary = "take players off the blacklist, by their IDs or names",
       .minArguments = 1, .maxArguments = -1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = WithList(KESTROW_OP_UNBLACKLIST)},
      {.name = "say", .parameters = "TEXT...|-",
       .summary = "chat as the server (the words make one message; - reads it from standard input)",
       .minArguments = 1, .maxArguments = -1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = [](const Call& c) { return Submit(c, KESTROW_OP_SERVER_CHAT, MessageOf(c.arguments).c_str()); }},
      {.name = "announce", .parameters = "TEXT...|-",
       .summary = "make an announcement (the words make one message; - reads it from standard input)",
       .minArguments = 1, .maxArguments = -1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = [](const Call& c) { return Submit(c, KESTROW_OP_ANNOUNCE, MessageOf(c.arguments).c_str()); }},
      {.name = "state", .parameters = "NEW", .summary = "change the game's state",
       .minArguments = 1, .maxArguments = 1, .needsPassword = true, .kind = kWrite, .confirm = kNever,
       .submit = WithText(KESTROW_OP_STATE_CHANGE)},
      {.name = "restart", .parameters = "", .summary = "restart the game",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kWrite, .confirm = kAlways,
       .submit = PasswordOnly(KESTROW_OP_RESTART_GAME)},
      {.name = "next-game", .parameters = "", .summary = "load the next game",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kWrite, .confirm = kAlways,
       .submit = PasswordOnly(KESTROW_OP_LOAD_NEXT_GAME)},
      {.name = "disconnect-all", .parameters = "", .summary = "disconnect every player",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kWrite, .confirm = kAlways,
       .submit = PasswordOnly(KESTROW_OP_DISCONNECT_ALL)},
      {.name = "logs", .parameters = "", .summary = "list the server's log files",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_LIST_LOG_FILES)},
      {.name = "log get", .parameters = "NAME", .summary = "fetch a log file",
       .minArguments = 1, .maxArguments = 1, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = WithText(KESTROW_OP_GET_LOG_FILE)},
      {.name = "log delete", .parameters = "NAME", .summary = "delete a log file",
       .minArguments = 1, .maxArguments = 1, .needsPassword = true, .kind = kWrite, .confirm = kAlways,
       .submit = WithText(KESTROW_OP_DELETE_LOG_FILE)},
      {.name = "log live", .parameters = "[START]",
       .summary = "fetch the live log from line START, 0 to 2147483647 (default 0)",
       .minArguments = 0, .maxArguments = 1, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = LiveLog()},
      {.name = "log follow", .parameters = "[START]",
       .summary = "print the last lines of the live log (-n N, --from-start) or those from line START (0 to "
                  "2147483647), then each new one until interrupted (--interval MS, --polls N)",
       .minArguments = 0, .maxArguments = 1, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = LiveLog()},
      {.name = "mods", .parameters = "", .summary = "list the installed mods",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_MOD_LIST)},
      {.name = "config get", .parameters = "", .summary = "fetch the server configuration",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_GET_CONFIG)},
      {.name = "config push", .parameters = "FILE|-",
       .summary = "push configuration items: a JSON array, one item per element, or what config get prints",
       .minArguments = 1, .maxArguments = 1, .needsPassword = true, .kind = kWrite, .confirm = kWhenNoItems,
       .submit =
           [](const Call& c) {
             // The items are held by reference and the pointers lead into the cached strings, so
             // calls for several servers share one copy of the texts.
             const auto& items = ConfigurationItems(c.arguments[0]);
             const auto pointers = Pointers(items);
             return Submit(c, KESTROW_OP_CONFIG_SYNC, nullptr, pointers.data(), static_cast<int>(pointers.size()));
           }},
      {.name = "chat", .parameters = "", .summary = "fetch the chat",
       .minArguments = 0, .maxArguments = 0, .needsPassword = true, .kind = kRead, .confirm = kNever,
       .submit = PasswordOnly(KESTROW_OP_SYNC_CHAT)},
      {.name = "raw", .parameters = "JSON|-",
       .summary = "post a request text of your own: a JSON object without a \"Password\" member gets the admin "
                  "password (from --password-file, $KESTROW_PASSWORD or the profile, as every command; not a "
                  "PingServer request); any other text is sent as written",
       .minArguments = 1, .maxArguments = 1, .needsPassword = false, .kind = kWrite, .confirm = kNever,
       .submit =
           [](const Call& c) {
             // The finished text needs a named variable, since the pointer passed below must stay
             // valid until Submit returns.
             const std::string text = WithPassword(TextOrStandardInput(c.arguments[0]), c.password);
             return Submit(c, KESTROW_OP_RAW_REQUEST, text.c_str());
           }},
  };
  return commands;
}

}  // namespace kestrow::cli
