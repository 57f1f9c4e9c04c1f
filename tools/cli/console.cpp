#include "console.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// libedit's readline interface (BSD licence).
#include <editline/readline.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "commands.h"
#include "files.h"

namespace kestrow::cli {

std::vector<std::string> WordsOfLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1]) != nullptr) word += line[++i];
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) throw std::invalid_argument(std::string("the quote ") + quote + " is not closed");
  if (inWord) words.push_back(word);
  return words;
}

namespace {

const ConsoleSetup* current = nullptr;  // for the completion callbacks, which take no context
std::vector<std::string> candidates;    // what the word being completed may become

// $XDG_STATE_HOME/kestrow/history, else ~/.local/state/kestrow/history; its folders made.
std::string HistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string folder = state != nullptr && *state == '/' ? std::string(state) + "/kestrow"
                                                                : WithHomeExpanded("~/.local/state/kestrow");
  for (auto slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
  return folder + "/history";
}

// The words that may stand first, and second after a group's word: from the command table.
std::vector<std::string> WordsAfter(const std::vector<std::string>& typed) {
  std::vector<std::string> words;
  auto add = [&](const std::string& word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  };
  if (typed.empty()) {
    for (const auto& command : Commands()) add(command.name.substr(0, command.name.find(' ')));
    for (const char* word : {"help", "version", "profile", "exit"}) add(word);
    return words;
  }
  if (typed.size() == 1 && typed[0] == "profile") return {"add", "list", "remove"};
  for (const auto& command : Commands()) {
    const auto space = command.name.find(' ');
    if (typed.size() == 1 && space != std::string::npos && command.name.substr(0, space) == typed[0]) {
      add(command.name.substr(space + 1));
    }
    if (command.parameters == "ID..." && typed[0] == command.name && current->playerNames) {
      for (const auto& name : current->playerNames()) add(name);
    }
  }
  return words;
}

char* NextCandidate(const char* text, int state) {
  static std::size_t next;
  if (state == 0) next = 0;
  const std::size_t length = std::strlen(text);
  while (next < candidates.size()) {
    const std::string& candidate = candidates[next++];
    if (candidate.compare(0, length, text) == 0) return strdup(candidate.c_str());
  }
  return nullptr;
}

char** Complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names in their place
  std::vector<std::string> typed;
  try {
    typed = WordsOfLine(std::string(rl_line_buffer, static_cast<std::size_t>(start)));
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
  candidates = WordsAfter(typed);
  return rl_completion_matches(text, NextCandidate);
}

// Runs the tool once for a line's words, in the foreground, and waits for it. Ctrl-C goes to it
// (the console ignores it), so that it cancels the call in flight and ends, and the console stays.
void RunCommand(const ConsoleSetup& setup, const std::vector<std::string>& words) {
  std::vector<std::string> arguments{setup.program};
  arguments.insert(arguments.end(), setup.globalArguments.begin(), setup.globalArguments.end());
  arguments.insert(arguments.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "kestrow: cannot start the command: " << std::strerror(errno) << "\n";
    return;
  }
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execv(setup.program.c_str(), pointers.data());
    std::fprintf(stderr, "kestrow: cannot run %s: %s\n", setup.program.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int RunConsole(const ConsoleSetup& setup) {
  current = &setup;
  signal(SIGINT, SIG_IGN);  // Ctrl-C is for the command in flight, never the console
  signal(SIGQUIT, SIG_IGN);
  rl_readline_name = "kestrow";
  rl_catch_signals = 0;
  rl_attempted_completion_function = Complete;
  const std::string history = HistoryPath();
  read_history(history.c_str());
  const std::string prompt = "kestrow " + setup.serverName + "> ";
  std::cerr << "kestrow console for " << setup.serverName
            << ": commands as after `kestrow` (help lists them); exit or Ctrl-D leaves\n";
  for (;;) {
    char* typed = readline(prompt.c_str());
    if (typed == nullptr) {  // Ctrl-D
      std::cout << "\n";
      break;
    }
    const std::string line = typed;
    std::free(typed);
    std::vector<std::string> words;
    try {
      words = WordsOfLine(line);
    } catch (const std::invalid_argument& error) {
      std::cerr << "kestrow: " << error.what() << "\n";
      continue;
    }
    if (words.empty()) continue;
    add_history(line.c_str());
    write_history(history.c_str());
    if (words == std::vector<std::string>{"exit"} || words == std::vector<std::string>{"quit"}) break;
    if (words[0] == "kestrow") words.erase(words.begin());  // typed out of habit
    if (words.empty()) continue;
    // help and version come after the console's options, where only their option forms are read.
    if (words[0] == "help") {
      words.erase(words.begin());
      words.push_back("--help");
    } else if (words == std::vector<std::string>{"version"}) {
      words = {"--version"};
    }
    RunCommand(setup, words);
  }
  chmod(history.c_str(), 0600);
  return 0;
}

}  // namespace kestrow::cli
