// The tool's command line: its options, the command it names and that command's arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "profiles.h"

namespace kestrow::cli {

struct Options {
  std::vector<Server> servers;
  std::optional<std::string> passwordFile;
  std::optional<std::string> cacert;  // --cacert: for every server without a "cacert" of its own
  int timeoutMs = 0;
  bool pretty = false;
  bool prettyAsked = false;  // --pretty given, not only a terminal's default
  bool yes = false;
  bool dryRun = false;       // --dry-run: show each server's request, send nothing          // --yes: no question before a destructive command on several servers
  bool verbose = false;
  std::string output = "json";  // --output: json, text or table
  int tailLines = 10;            // log follow -n: the lines of the log shown before new ones
  bool fromStart = false;        // log follow --from-start: the whole log first
  long long maxReplyBytes = 0;  // --max-reply: the most reply bytes one call takes; 0: the library's ceiling
  int intervalMs = 1000;
  long polls = 0;
  std::string completion;  // the shell a completion script is asked for, if any
  bool manPage = false;
  bool profileNames = false;
  std::optional<ProfileEdit> profileEdit;  // kestrow profile add|list|remove
  bool console = false;                     // a server and no command, at a terminal
  std::vector<std::string> given;           // the command line as given (after the program)
  const Command* command = nullptr;  // nullptr: none named
  std::vector<std::string> arguments;
};

// Reads the command line (exits with the help text, the version, or a usage error where it
// says so).
Options ParseOptions(int argc, char** argv);

// The help text, for `kestrow` with no command.
std::string HelpText();
// The same as a man page.
std::string ManPage();

[[noreturn]] void UsageError(const std::string& message);

}  // namespace kestrow::cli
