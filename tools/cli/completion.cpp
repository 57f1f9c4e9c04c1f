#include "completion.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace kestrow::cli {
namespace {

constexpr const char* kOptionNames =
    "--url --servers -s --server --password-file --timeout --pretty --compact --verbose --interval --polls "
    "-h --help --version --completion --man-page";

struct Words {
  std::string first;                                        // "ping players ... log config help"
  std::vector<std::pair<std::string, std::string>> groups;  // "log" -> "get delete live follow"
};

Words CommandWords() {
  Words words;
  for (const auto& command : Commands()) {
    const auto space = command.name.find(' ');
    const std::string first = command.name.substr(0, space);
    if ((" " + words.first + " ").find(" " + first + " ") == std::string::npos) {
      words.first += (words.first.empty() ? "" : " ") + first;
    }
    if (space == std::string::npos) continue;
    if (words.groups.empty() || words.groups.back().first != first) words.groups.emplace_back(first, "");
    auto& second = words.groups.back().second;
    second += (second.empty() ? "" : " ") + command.name.substr(space + 1);
  }
  words.first += " help";
  return words;
}

}  // namespace

void PrintBashCompletion() {
  const Words words = CommandWords();
  std::cout << "# bash completion for kestrow\n_kestrow() {\n"
               "  local current=${COMP_WORDS[COMP_CWORD]} words\n"
               "  if [[ $current == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W '" << kOptionNames << "' -- \"$current\"))\n"
               "    return\n  fi\n"
               "  if (( COMP_CWORD >= 2 )); then\n    case ${COMP_WORDS[COMP_CWORD-1]} in\n";
  for (const auto& [group, second] : words.groups) std::cout << "    " << group << ") words='" << second << "';;\n";
  std::cout << "    esac\n    if [[ -n $words ]]; then COMPREPLY=($(compgen -W \"$words\" -- \"$current\")); return; fi\n"
               "  fi\n"
               "  COMPREPLY=($(compgen -W '" << words.first << "' -- \"$current\"))\n"
               "}\ncomplete -F _kestrow kestrow\n";
}

void PrintZshCompletion() {
  const Words words = CommandWords();
  std::cout << "#compdef kestrow\n# zsh completion for kestrow\n_kestrow() {\n"
               "  if [[ $PREFIX == -* ]]; then\n"
               "    compadd -- " << kOptionNames << "\n"
               "    return\n  fi\n"
               "  case ${words[CURRENT-1]} in\n";
  for (const auto& [group, second] : words.groups) {
    std::cout << "    " << group << ") compadd -- " << second << "; return;;\n";
  }
  std::cout << "  esac\n"
               "  compadd -- " << words.first << "\n"
               "}\n"
               "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then _kestrow \"$@\"; else compdef _kestrow kestrow; fi\n";
}

}  // namespace kestrow::cli
