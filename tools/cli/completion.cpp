/*
 * Derives the words a shell may complete from the command table and prints a bash or a zsh script
 * built around them. CommandWords sorts the table into first words, second words by group, and
 * commands that take a file. Both printers splice these lists and the two option strings into
 * fixed shell text on standard output. The finished script runs the tool again only to ask for
 * profile names, so a change to the commands or options shows up only in a newly printed script.
 */
#include "completion.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace kestrow::cli {
namespace {

// The options that take a value, and those that do not.
constexpr const char* kValueOptions =
    "--url --servers -s --server --password-file --cacert --timeout --max-reply --color --output -n --lines --interval --polls --completion";
// The split between the two lists matters beyond what is offered: the scripts skip one of these
// words alone, but a value option together with the word after it. In both lists single blanks
// part the words, since Bar makes a bar of each blank.
constexpr const char* kFlagOptions =
    "--pretty --compact --from-start --verbose --dry-run -y --yes -h --help -V --version --man-page --profile-names";

std::string Bar(std::string words) {  // "a b c" -> "a|b|c", for a shell's case pattern
  for (auto& c : words) c = c == ' ' ? '|' : c;
  return words;
}

// The names reach the scripts unescaped, so a command's name must hold no quote or other character
// special to a shell.
struct Words {
  std::string first;                                        // "ping players ... log config help version"
  std::vector<std::pair<std::string, std::string>> groups;  // "log" -> "get delete live follow"
  std::string withFile;                                      // commands whose argument is a file: "config push"
};

// Appends a word to a list of words parted by `separator`. (By appending: mingw's g++ 12 warns,
// wrongly, of overlapping copies in a literal + std::string chain, an error with warnings as errors.)
void AppendWord(std::string& list, const std::string& word, char separator) {
  if (!list.empty()) list += separator;
  list += word;
}

bool HasWord(const std::string& list, const std::string& word) {
  // Blanks around both list and word make only whole words match: "log" is not found in "login",
  // because " login " does not contain " log ".
  std::string padded(1, ' ');
  padded.append(list).append(1, ' ');
  std::string needle(1, ' ');
  needle.append(word).append(1, ' ');
  return padded.find(needle) != std::string::npos;
}

// Compares a command only with the last group entered, so the table must keep a group's commands
// together. A group that came up again later would get a second branch in the shell's case, which
// stops at the first match.
Words CommandWords() {
  Words words;
  for (const auto& command : Commands()) {
    const auto space = command.name.find(' ');
    // Without a blank, `space` is npos and the whole name is taken: "ping" gives "ping", "log get"
    // gives "log".
    const std::string first = command.name.substr(0, space);
    if (!HasWord(words.first, first)) AppendWord(words.first, first, ' ');
    if (command.parameters == "FILE|-") AppendWord(words.withFile, command.name, '|');
    if (space == std::string::npos) continue;
    if (words.groups.empty() || words.groups.back().first != first) words.groups.emplace_back(first, "");
    AppendWord(words.groups.back().second, command.name.substr(space + 1), ' ');
  }
  words.first += " help version";
  return words;
}

}  // namespace

// The first case in the script needs its order: the options with completions of their own are also
// in kValueOptions, whose branch offers nothing and would hide them if it came first. For `kestrow
// -s one log g`, the loop drops -s and its value, leaving `log`, so the words of that group
// starting with g are offered.
void PrintBashCompletion() {
  const Words words = CommandWords();
  // The line is cut at the cursor. A blank at its end adds an empty current word, so that `kestrow
  // log ` completes what follows log and not log itself.
  std::cout << "# bash completion for kestrow\n_kestrow() {\n"
               "  # The words typed so far, split at blanks only: bash's COMP_WORDBREAKS would split a URL\n"
               "  # (--url http://host:port/) at each colon.\n"
               "  local words=() line\n"
               "  if [[ -n ${COMP_LINE-} ]]; then\n"
               "    line=${COMP_LINE:0:COMP_POINT}\n"
               "    read -ra words <<< \"$line\"\n"
               "    [[ -z $line || $line == *[[:space:]] ]] && words+=('')\n"
               "  else\n"
               "    words=(\"${COMP_WORDS[@]:0:COMP_CWORD+1}\")\n"
               "  fi\n"
               "  local count=${#words[@]}\n"
               "  local current=${words[count-1]} previous=${words[count-2]}\n"
               "  COMPREPLY=()\n"
               "  case $previous in\n"
               "    --password-file|--servers|--cacert) COMPREPLY=($(compgen -f -- \"$current\")); return;;\n"
               "    --completion) COMPREPLY=($(compgen -W 'bash zsh' -- \"$current\")); return;;\n"
               "    -s|--server) COMPREPLY=($(compgen -W \"$(\"${words[0]}\" --profile-names 2>/dev/null) all\" -- \"$current\")); return;;\n"
               "    " << Bar(kValueOptions) << ") return;;\n"
               "  esac\n"
               "  if [[ $current == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W '" << kValueOptions << " " << kFlagOptions << "' -- \"$current\"))\n"
               "    return\n  fi\n"
               "  # The words of the command typed so far, without options and their values.\n"
               "  local typed=() i\n"
               "  for ((i = 1; i < count - 1; i++)); do\n"
               "    case ${words[i]} in\n"
               "      " << Bar(kValueOptions) << ") ((i++));;\n"
               "      -*) ;;\n"
               "      *) typed+=(\"${words[i]}\");;\n"
               "    esac\n"
               "  done\n"
               "  case \"${typed[*]}\" in\n"
               "    ''|help) COMPREPLY=($(compgen -W '" << words.first << "' -- \"$current\"));;\n";
  // The two patterns let `help log` complete the same second words as `log`.
  for (const auto& [group, second] : words.groups) {
    std::cout << "    " << group << "|'help " << group << "') COMPREPLY=($(compgen -W '" << second
              << "' -- \"$current\"));;\n";
  }
  // With no file command the pattern is '', which keeps the case valid; the ''|help branch above
  // has already taken that input.
  std::cout << "    " << (words.withFile.empty() ? "''" : "'" + words.withFile + "'")
            << ") COMPREPLY=($(compgen -f -- \"$current\"));;\n"
               "  esac\n"
               "}\ncomplete -o filenames -F _kestrow kestrow\n";
}

// Follows the same steps as the bash script, but zsh counts words from 1, so the loop starts at 2
// to pass over the program's name.
void PrintZshCompletion() {
  const Words words = CommandWords();
  std::cout << "#compdef kestrow\n# zsh completion for kestrow (needs zsh's completion system: "
               "autoload -Uz compinit && compinit)\n_kestrow() {\n"
               "  case ${words[CURRENT-1]} in\n"
               "    --password-file|--servers|--cacert) _files; return;;\n"
               "    --completion) compadd -- bash zsh; return;;\n"
               "    -s|--server) compadd -- ${(f)\"$(${words[1]} --profile-names 2>/dev/null)\"} all; return;;\n"
               "    " << Bar(kValueOptions) << ") return;;\n"
               "  esac\n"
               "  if [[ $PREFIX == -* ]]; then\n"
               "    compadd -- " << kValueOptions << " " << kFlagOptions << "\n"
               "    return\n  fi\n"
               "  # The words of the command typed so far, without options and their values.\n"
               "  local -a typed\n  local i\n"
               "  for ((i = 2; i < CURRENT; i++)); do\n"
               "    case ${words[i]} in\n"
               "      " << Bar(kValueOptions) << ") ((i++));;\n"
               "      -*) ;;\n"
               "      *) typed+=(${words[i]});;\n"
               "    esac\n"
               "  done\n"
               "  case \"${typed[*]}\" in\n"
               "    ''|help) compadd -- " << words.first << ";;\n";
  for (const auto& [group, second] : words.groups) {
    std::cout << "    " << group << "|'help " << group << "') compadd -- " << second << ";;\n";
  }
  // An autoloaded file runs as the completion call itself, so it must call the function it has
  // just defined. A sourced one registers it with compdef, which exists only once compinit has
  // run.
  std::cout << "    " << (words.withFile.empty() ? "''" : "'" + words.withFile + "'") << ") _files;;\n"
               "  esac\n"
               "}\n"
               "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
               "  _kestrow \"$@\"\n"
               "elif (( $+functions[compdef] )); then\n"
               "  compdef _kestrow kestrow\n"
               "else\n"
               "  print -u2 'kestrow completion: load zsh completion first: autoload -Uz compinit && compinit'\n"
               "fi\n";
}

}  // namespace kestrow::cli
