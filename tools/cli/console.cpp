#include "console.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "commands.h"
#include "platform.h"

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

const ConsoleSetup* current = nullptr;  // for completion after kick, ban and unban

// The history file's path, its folders made.
std::string HistoryPath() {
  const std::string path = platform::DefaultHistoryPath();
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (platform::IsSeparator(path[at])) platform::MakeFolder(path.substr(0, at));
  }
  return path;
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

// What the word being typed may become, from the line before it.
std::vector<std::string> Candidates(const std::string& before) {
  try {
    return WordsAfter(WordsOfLine(before));
  } catch (const std::invalid_argument&) {
    return {};
  }
}

// Runs the tool once for a line's words, in the foreground, and waits for it. Ctrl-C goes to it
// (the console ignores it), so that it cancels the call in flight and ends, and the console stays.
void RunCommand(const ConsoleSetup& setup, const std::vector<std::string>& words) {
  std::vector<std::string> arguments{setup.program};
  arguments.insert(arguments.end(), setup.globalArguments.begin(), setup.globalArguments.end());
  arguments.insert(arguments.end(), words.begin(), words.end());
  platform::RunAndWait(setup.program, arguments);
}

}  // namespace

int RunConsole(const ConsoleSetup& setup) {
  current = &setup;
  platform::IgnoreInterruptsHere();
  platform::LineReader reader(HistoryPath(), Candidates);
  const std::string prompt = "kestrow " + setup.serverName + "> ";
  std::cerr << "kestrow console for " << setup.serverName
            << ": commands as after `kestrow` (help lists them); exit or Ctrl-D leaves\n";
  for (;;) {
    const auto typed = reader.Read(prompt);
    if (!typed) {  // Ctrl-D
      std::cout << "\n";
      break;
    }
    const std::string& line = *typed;
    std::vector<std::string> words;
    try {
      words = WordsOfLine(line);
    } catch (const std::invalid_argument& error) {
      std::cerr << "kestrow: " << error.what() << "\n";
      continue;
    }
    if (words.empty()) continue;
    reader.Remember(line);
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
  return 0;
}

}  // namespace kestrow::cli
