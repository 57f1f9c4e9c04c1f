// The tool's command line: its options, the command it names and that command's arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace kestrow::cli {

enum ExitStatus {
  kExitOk = 0,
  kExitOther = 1,
  kExitUsage = 2,
  kExitConnect = 3,
  kExitTimeout = 4,
  kExitTls = 5,
  kExitBadReply = 6,
  kExitBadRequest = 7,
  kExitHttpError = 8,
};

struct Options {
  std::vector<std::string> urls;
  // Per URL, the password its profile names; nullopt where the shared password applies.
  std::vector<std::optional<std::string>> passwords;
  std::optional<std::string> passwordFile;
  int timeoutMs = 0;
  bool pretty = false;
  bool verbose = false;
  int intervalMs = 1000;
  long polls = 0;
  std::string completion;  // the shell a completion script is asked for, if any
  bool manPage = false;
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

// The first line of a file, or of standard input for "-".
std::string PasswordFromFile(const std::string& path);

}  // namespace kestrow::cli
