// The interactive console: `kestrow` with a server and no command, at a terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrow::cli {

struct ConsoleSetup {
  std::string program;                        // the tool's own executable, run for each command
  std::vector<std::string> globalArguments;   // the options the console was started with
  std::string serverName;                     // for the prompt
  std::function<std::vector<std::string>()> playerNames;  // for completion after kick, ban, unban
};

// Reads command lines with line editing (libedit), history in
// $XDG_STATE_HOME/kestrow/history (else ~/.local/state/kestrow/history) and completion of
// commands and player names, and runs each as `kestrow OPTIONS LINE` would, in a process of
// its own in the foreground: Ctrl-C ends that command alone. `exit` or Ctrl-D leaves. On Windows
// the lines are plain ones, with the history kept in %LOCALAPPDATA%\kestrow\history
// (platform.h's LineReader).
int RunConsole(const ConsoleSetup& setup);

// A command line's words, as a shell splits them: blanks part words, quotes ('...', "...") and
// backslashes keep blanks in one. Throws std::invalid_argument for an unclosed quote.
std::vector<std::string> WordsOfLine(const std::string& line);

}  // namespace kestrow::cli
