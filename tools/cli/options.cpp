/*
 * Turns the argument vector into an Options value, and produces the help text and the man page
 * from the same command table. A CommandLine builds its CLI11 parser in the constructor: the
 * tool's options, then a subcommand for each entry of Commands(), then the profile words. Parse
 * rewrites the help and version forms, lets CLI11 fill the bound members, then checks them and
 * collects the servers. A mistake found on the way ends in UsageError, which exits the process, so
 * code after such a call may count on the checked condition.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "files.h"
#include "output.h"
#include "platform.h"
#include "troff.h"

namespace kestrow::cli {
namespace {

using tools::Troff;

// The NAME section in ManPage repeats these words by hand, so a change here needs the same change
// there.
constexpr const char* kDescription = "kestrow: administer game servers through their admin endpoint.";

// PROFILE_FILES and DESTRUCTIVE are placeholders that Footer fills in. Each must stay in the text,
// spelled exactly so, because Footer looks for it by name. The man page prints this text unfilled,
// so the line breaks here are the ones its reader sees.
constexpr const char* kFooter = R"(Profile file: PROFILE_FILES (the first of these that is set; the file is read only for -s):
  {"servers": {"eu-1": {"url": URL, "password_env": VARIABLE},
               "us-1": {"url": URL, "password_file": FILE}}}
Each server has "url", at most one of "password_env" (a variable's name) and "password_file"
(its first line), and may have "cacert" (as --cacert, for that server); in file names ~ is the
home folder, and a relative path starts in the profile file's folder. A server with neither
password key takes the shared password (--password-file, $KESTROW_PASSWORD, or asked at the
terminal). Any other key, a value that is not a text, a server named "all" or twice, or a
file that is not JSON is a usage error. kestrow profile add NAME URL [--password-env VAR |
--password-file FILE] [--cacert FILE], kestrow profile list and kestrow profile remove NAME
edit the file (mode 0600; the file before is kept as FILE.bak).

With several servers, each prints one line of JSON, in the order given:
  {"server": NAME (from a profile), "url": URL, "exitStatus": N, "httpStatus": N, "reply": ...}
or, when no reply came, {"url": URL, "exitStatus": N, "error": TEXT}; exitStatus is that
server's status below. --pretty is refused there. A destructive command (DESTRUCTIVE) asks
once, at the terminal, before it runs on several servers; without a terminal it needs --yes,
which skips the question.

Exit status: 0 a JSON reply with an HTTP status below 400; 1 any other failure, or a failed
write to standard output (with several servers: any server failed); 2 usage (nothing sent);
3 could not connect or resolve; 4 timed out; 5 TLS failed; 6 the reply was not JSON, or passed
the ceiling of 256 MiB for one reply; 7 the request could not be built (a configuration file that
cannot be read or is not JSON: nothing sent); 8 the server answered with HTTP 400 or above, with a
JSON body or not (a JSON reply is still printed, and a line on standard error says so); 130
interrupted (Ctrl-C).

kestrow help COMMAND (or kestrow COMMAND --help) describes a command.)";

// The footer of the help, with the destructive commands named from the command table.
std::string Footer() {
  std::string destructive;
  for (const auto& command : Commands()) {
    // Confirm::kNever marks a command that runs on several servers without a question, so it is
    // not listed as destructive.
    if (command.confirm == Confirm::kNever) continue;
    // The separator depends on whether the list is still empty, so two commands a and b give "a,
    // b", and one asked about only without items reads "a of an empty list".
    destructive += (destructive.empty() ? "" : ", ") + command.name +
                   (command.confirm == Confirm::kWhenNoItems ? " of an empty list" : "");
  }
  std::string footer = kFooter;
  // The lengths 11 and 13 are those of the two placeholder words. Were a word missing from the
  // text, find would return npos and replace would throw std::out_of_range, so rename a
  // placeholder in both places.
  footer.replace(footer.find("DESTRUCTIVE"), 11, destructive);
  footer.replace(footer.find("PROFILE_FILES"), 13, platform::ProfileFilesHelp());
  return footer;
}

// The commands of two words, by their first: "log get", "log delete", ...
const std::map<std::string, std::string>& GroupSummaries() {
  // A new group of two-word commands works without an entry here: ParentOf then shows the group's
  // own name as its summary.
  static const std::map<std::string, std::string> summaries = {
      {"log", "the server's log files"},
      {"config", "the server's configuration"},
  };
  return summaries;
}

// For a name without a space find gives npos, and substr keeps the whole name: "log get" gives
// "log", "ping" gives "ping".
std::string FirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

// For a name without a space rfind gives npos, and npos + 1 wraps to 0, so a one-word command is
// its own last word.
std::string LastWord(const std::string& name) { return name.substr(name.rfind(' ') + 1); }

// "ID..." -> "ID", "[START]" -> "START", "TEXT...|-" -> "TEXT".
std::string PositionalName(std::string parameters) {
  // The cut at | comes first, so that the alternative after it never reaches the name: "TEXT...|-"
  // becomes "TEXT...", and the erase below then drops the dots.
  parameters = parameters.substr(0, parameters.find('|'));
  parameters.erase(std::remove_if(parameters.begin(), parameters.end(),
                                  [](char c) { return c == '[' || c == ']' || c == '.'; }),
                   parameters.end());
  return parameters;
}

// What a command's argument is, by its name in the usage line.
std::string ArgumentHelp(const std::string& name) {
  // The keys are names as PositionalName leaves them, without brackets, dots or alternatives. A
  // new kind of parameter in the command table needs an entry here to be explained.
  static const std::map<std::string, std::string> help = {
      {"ID", "players' IDs, as players lists them"},
      {"TEXT", "the message: its words make one text; - reads it from standard input"},
      {"NEW", "the game's new state"},
      {"NAME", "a log file's name, as logs lists them"},
      {"START", "the first line wanted, from 0 (the default) to 2147483647"},
      {"FILE", "a JSON array of configuration items, or what config get prints; - reads standard input"},
      {"JSON", "the request text, sent as it is; - reads it from standard input"},
  };
  const auto found = help.find(name);
  // A name without an entry describes itself, so the help still shows something for it.
  return found == help.end() ? name : found->second;
}

// Gives two versions: the one this tool was compiled with, from the macro, and the one the library
// reports when called.
std::string VersionText() {
  return std::string("kestrow ") + KESTROW_VERSION_STRING + " (library " + KestrowVersionString() + ")";
}

// Used for the word lists in usage errors; an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// The columns the help may fill: the terminal's, else $COLUMNS (never fewer than 40); no limit
// for a pipe or a file, whose reader looks for whole lines.
std::size_t HelpWidth() {
  // A terminal that reports 20 columns is treated as 40, and a count of 0 means that there is no
  // terminal width to use, so $COLUMNS is tried next.
  if (const std::size_t columns = platform::TerminalColumns(); columns > 0) return std::max<std::size_t>(columns, 40);
  if (const char* columns = std::getenv("COLUMNS")) {
    // strtol gives 0 for a text that does not start with a number, so such a $COLUMNS, like a
    // negative one, falls through to no limit.
    const long wanted = std::strtol(columns, nullptr, 10);
    if (wanted > 0) return std::max<std::size_t>(static_cast<std::size_t>(wanted), 40);
  }
  // As the largest std::size_t, npos is a width that no line exceeds, so FittedToWidth breaks
  // nothing.
  return std::string::npos;
}

// Where a long line goes on: an option's or a command's description at the description column
// (30, as the parser lays them out), any other line at its own indentation.
std::size_t ContinuationIndent(const std::string& line) {
  constexpr std::size_t kColumn = 30;
  // Two leading spaces, a space at index 29 and a character at index 30 are the marks of an entry
  // whose description starts in the column. An entry whose name runs past the column fails the
  // test and is continued at its own indentation.
  if (line.size() > kColumn && line.compare(0, 2, "  ") == 0 && line[kColumn - 1] == ' ' && line[kColumn] != ' ') {
    return kColumn;
  }
  // A blank line has no first character to find; min turns the npos into the line's length, which
  // keeps the indent string from being made with an impossible size.
  return std::min(line.find_first_not_of(' '), line.size());
}

// Each line longer than `width` broken at spaces, its rest indented as ContinuationIndent says.
std::string FittedToWidth(const std::string& text, std::size_t width) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string indent(ContinuationIndent(line), ' ');
    while (line.size() > width) {
      // The search starts at index width, not width - 1, because the space itself is not printed:
      // a piece that ends just before it has at most width characters. With width 8, "  aaa bbb
      // ccc" breaks at index 5, and its rest "  bbb ccc" breaks at 5 again, which gives three
      // lines.
      const auto space = line.rfind(' ', width);
      // A space inside the indentation is no place to break: the rest would get the same
      // indentation back and the loop would never end. Beyond it, each round makes the line
      // shorter.
      if (space == std::string::npos || space <= indent.size()) break;  // one word too long: left whole
      out += line.substr(0, space) + "\n";
      line = indent + line.substr(line.find_first_not_of(' ', space));
    }
    out += line + "\n";
  }
  return out;
}

// The parser's help, fitted to the terminal.
class FittedFormatter : public CLI::Formatter {
 public:
  // Only the finished text is changed, so CLI11 still decides the layout that ContinuationIndent
  // relies on. The width is asked for at each call.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return FittedToWidth(CLI::Formatter::make_help(app, std::move(name), mode), HelpWidth());
  }
};

// The URLs of a --servers file, one a line (# starts a comment). A file that names none is a
// usage error: nothing is sent where the user did not choose.
std::vector<std::string> UrlsFromFile(const std::string& path) {
  std::string text;
  try {
    text = WholeFile(path);
  } catch (const FileError& error) {
    // UsageError does not return, so the lines below run only with a text that was read.
    UsageError(std::string("--servers: ") + error.what());
  }
  std::vector<std::string> urls;
  std::istringstream lines(WithoutByteOrderMark(text));  // CR LF line ends: \r is a space to >>
  for (std::string line; std::getline(lines, line);) {
    const auto comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    std::istringstream words(line);
    std::string url;
    // Only the first word of a line is taken. A blank line has none and is skipped, so it does not
    // count as an empty URL.
    if (words >> url) urls.push_back(url);
  }
  if (urls.empty()) UsageError("--servers: " + path + " names no server (one URL a line)");
  return urls;
}

// An empty URL, or one whose scheme is not http or https, is refused before anything is sent.
void CheckUrl(const std::string& url, const std::string& from) {
  // The text in from names the option, file or variable the URL came from, so that the user can
  // tell which of several was wrong.
  if (url.empty()) UsageError(from + " is empty: give the server's admin endpoint");
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return;  // no scheme: http
  std::string scheme = url.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    UsageError(from + " " + url + ": the scheme '" + url.substr(0, schemeEnd) + "' is not supported (http or https)");
  }
}

// The tool's command line, with one subcommand per command (two-word commands under a group
// subcommand: "log", "config"). Options of the tool may come before or after the command.
class CommandLine {
 public:
  CommandLine() : app_(kDescription, "kestrow") {
    app_.formatter(std::make_shared<FittedFormatter>());  // before the subcommands, which take it over
    // A subcommand hands what it does not know up to app_. That lets --url stand after the
    // command, and it is why Parse finds the leftover words in app_.remaining(). Like the
    // formatter, the setting is inherited when a subcommand is made, so it has to come before
    // AddCommand.
    app_.fallthrough();
    app_.allow_extras();  // an unknown word is reported here, with the nearest name
    app_.footer(Footer());
    app_.set_version_flag("-V,--version", VersionText);
    AddOptions();
    // The order of the table becomes the order of leaves_, and so that of the man page and of the
    // word lists in errors.
    for (const auto& command : Commands()) AddCommand(command);
    AddProfileCommands();
  }

  // May run once per object, since it moves options_ out and the bound members keep what was
  // parsed. It returns only for a command line that is accepted; help, version and usage errors
  // exit from here.
  Options Parse(std::vector<std::string> arguments) {
    // Copied before the help and version forms are rewritten and the vector is reversed, so
    // options.given holds the words as the user typed them.
    const std::vector<std::string> given = arguments;
    // `kestrow version` (and `kestrow help version`) is `kestrow --version`.
    if (!arguments.empty() && arguments[0] == "help" && arguments.size() == 2 && arguments[1] == "version") {
      // With "help" removed, the words are just "version", which the next test handles.
      arguments.erase(arguments.begin());
    }
    if (!arguments.empty() && arguments[0] == "version") {
      if (arguments.size() > 1) UsageError("version: unexpected '" + arguments[1] + "' (usage: kestrow version)");
      std::cout << VersionText() << "\n";
      std::exit(kExitOk);
    }
    // `kestrow help COMMAND` is `kestrow COMMAND --help`, for a command there is.
    if (!arguments.empty() && arguments[0] == "help") {
      arguments.erase(arguments.begin());
      // Checked before parsing, because --help would otherwise win: "help bogus" would print the
      // general help in place of an error. No subcommand is parsed yet, so the word is reported as
      // an unknown command.
      if (!arguments.empty() && !IsCommandWord(arguments[0])) UnexpectedWord(arguments[0]);
      // "help log get" becomes "log get --help", and "help" alone becomes "--help", which
      // describes the whole tool.
      arguments.push_back("--help");
    }
    std::reverse(arguments.begin(), arguments.end());  // CLI11 takes a vector last word first
    // CLI11 reports help and version requests as exceptions derived from ParseError. Their
    // handlers must stay above the last one, or asking for help would end as a usage error.
    try {
      app_.parse(arguments);
    } catch (const CLI::CallForHelp& help) {
      std::exit(Exit(help));
    } catch (const CLI::CallForAllHelp& help) {
      std::exit(Exit(help));
    } catch (const CLI::CallForVersion& version) {
      std::exit(Exit(version));
    } catch (const CLI::ParseError& error) {
      UsageError(error.what());
    }
    Options options = std::move(options_);
    // The profile words need no server, password or output settings, so this path returns before
    // those are checked. Leftover words are refused first, so that nothing is edited for a
    // mistyped line.
    if (profile_->parsed()) {
      if (!app_.remaining().empty()) UnexpectedWord(app_.remaining().front());
      options.profileEdit = ChosenProfileEdit();
      return options;
    }
    if (pretty_ && compact_) UsageError("--pretty and --compact: give one of them");
    // The file is checked even when no command follows, and under its expanded name, the same one
    // stored in options.cacert below.
    if (cacert_->count() > 0) {
      try {
        CheckCertificateFile(WithHomeExpanded(cacertName_));
      } catch (const FileError& error) {
        UsageError(std::string("--cacert: ") + error.what());
      }
    }
    // Without the option the text is empty, and options.maxReplyBytes keeps the default from
    // Options.
    if (!maxReply_.empty()) options.maxReplyBytes = ByteCount("--max-reply", maxReply_);
    // count() tells a given option from an absent one; the bound string alone could not, as it may
    // be empty in both cases.
    if (passwordFile_->count() > 0) options.passwordFile = passwordFileName_;
    if (cacert_->count() > 0) options.cacert = WithHomeExpanded(cacertName_);
    // Comes before Chosen(), so "log bogus" is told that bogus is unknown, not that log needs one
    // more word.
    if (!app_.remaining().empty()) UnexpectedWord(app_.remaining().front());
    options.command = Chosen();
    options.given = given;
    if (options.command != nullptr) {
      // The key is the address of the command in the table, the same one AddCommand bound the
      // words under. A command without parameters has no entry yet and gets an empty list.
      options.arguments = arguments_[options.command];
      // Arguments are checked before the servers are gathered, so a wrong one is reported without
      // reading server or profile files.
      CheckArguments(*options.command, options.arguments);
      // Without a command, the console is chosen only when a server is named and both standard
      // input (0) and standard output (1) are terminals. Otherwise command stays null and servers
      // empty, and the caller decides what to do.
      AddServers(options);
    } else if (ServerGiven() && platform::IsTerminal(0) && platform::IsTerminal(1)) {
      options.console = true;
      AddServers(options);
    }
    // Indented for a person (at a terminal, or colour kept into a pager), compact for a script.
    ChooseColour(colour_);
    options.prettyAsked = pretty_;
    // --compact wins over all the rest. Into a pipe with no flag and no forced colour the result
    // is false; with --pretty it is true there too.
    options.pretty = !compact_ && (pretty_ || platform::IsTerminal(1) || ColourForced());
    return options;
  }

  std::string Help() const { return app_.help(); }


  // The manual in troff's man macros, from the same options and command table as the help.
  std::string ManPage() const {
    // Text from the options and the command table passes through Troff; the literals are already
    // troff, with \- for a hyphen, and must not pass through it again.
    std::ostringstream page;
    page << ".TH KESTROW 1 \"\" \"kestrow " << KESTROW_VERSION_STRING << "\" \"User Commands\"\n"
         << ".SH NAME\nkestrow \\- administer game servers through their admin endpoint\n"
         << ".SH SYNOPSIS\n.B kestrow\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
         << ".SH DESCRIPTION\nEach command is one HTTP POST with a JSON body to the server's admin "
            "endpoint, through the kestrow library. The reply is printed as JSON: indented on a "
            "terminal, compact otherwise. With several servers, each gets one line of JSON with its "
            "URL and its reply or failure.\n"
         << ".SH OPTIONS\n";
    for (const CLI::Option* option : app_.get_options()) {
      // The option text wins when it is set. Otherwise the type name is used up to its first
      // colon, after which CLI11 appends the description of a check. A flag has neither and gets
      // no placeholder.
      const std::string placeholder = !option->get_option_text().empty()
                                          ? option->get_option_text()
                                          : option->get_type_name().substr(0, option->get_type_name().find(':'));
      // The arguments of get_name ask for all the option's names, so -s and --server appear in one
      // entry.
      page << ".TP\n.B " << Troff(option->get_name(false, true))
           << (placeholder.empty() ? "" : " \\fI" + Troff(placeholder) + "\\fR") << "\n"
           << Troff(option->get_description()) << "\n";
    }
    page << ".SH COMMANDS\n";
    // Only entries of the command table are in leaves_; the profile words are described by the
    // footer, printed further down.
    for (const auto& [sub, command] : leaves_) {
      page << ".TP\n.B " << Troff(command->name)
           << (command->parameters.empty() ? "" : " \\fI" + Troff(command->parameters) + "\\fR") << "\n"
           << Troff(command->summary) << "."
           << (command->parameters.empty() ? "" : " " + Troff(PositionalName(command->parameters)) + ": " +
                                                      Troff(ArgumentHelp(PositionalName(command->parameters))) + ".")
           << " " << Troff(Facts(*command)) << "\n";
    }
    // These sections are written by hand, so a new environment variable has to be added here. The
    // footer stands between .nf and .fi, which keep its line breaks and the layout of its JSON
    // sample.
    page << ".TP\n.B help \\fICOMMAND\\fR\nDescribes a command, as \\fBkestrow\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR does.\n"
         << ".SH ENVIRONMENT\n"
         << ".TP\n.B KESTROW_URL\nThe server's admin endpoint when no \\-\\-url, \\-\\-servers or \\-s is given.\n"
         << ".TP\n.B KESTROW_PASSWORD\nThe admin password when no \\-\\-password-file is given; otherwise "
            "it is asked at the terminal, with echo off. It is never taken from the command line.\n"
         << ".TP\n.B KESTROW_PROFILES\nThe profile file, read for \\-s (else $XDG_CONFIG_HOME/kestrow/servers.json, "
            "else ~/.config/kestrow/servers.json).\n"
         << ".TP\n.B XDG_CONFIG_HOME\nWhere the profile file is looked for when KESTROW_PROFILES is not set.\n"
         << ".TP\n.B NO_COLOR\nWhen set and not empty, nothing is coloured (unless \\-\\-color=always).\n"
         << ".TP\n.B FORCE_COLOR, CLICOLOR_FORCE\nWhen set, not empty and not 0, replies and failures are coloured "
            "(and replies indented) whatever the output is: into a pager.\n"
         << ".TP\n.B TERM\nWhen dumb, nothing is coloured.\n"
         << ".TP\n.B XDG_STATE_HOME\nWhere the console keeps its history (kestrow/history; else "
            "~/.local/state/kestrow/history).\n"
         << ".SH FILES AND EXIT STATUS\n.nf\n" << Troff(Footer()) << "\n.fi\n"
         << ".SH EXAMPLES\n.nf\nexport KESTROW_URL=http://127.0.0.1:8080/ KESTROW_PASSWORD=letmein\n"
            "kestrow players\nkestrow kick 76561198000000002\nkestrow announce Server restarts in 5 minutes\n"
            "kestrow log follow\nkestrow \\-s all players\n.fi\n";
    return page.str();
  }

 private:
  // The servers: every --url, those of --servers files, those named with -s (each with the
  // password its profile names), else $KESTROW_URL. Each option that names servers must name at
  // least one: none is never taken to mean $KESTROW_URL.
  void AddServers(Options& options) const {
    for (const auto& url : urls_) {
      CheckUrl(url, "--url");
      // The first field is the server's name. It stays empty here, since only a server from the
      // profile file has one, and the two unset fields mean that the server brings no settings of
      // its own.
      options.servers.push_back({"", url, std::nullopt, std::nullopt});
    }
    for (const auto& file : serverFiles_) {
      for (auto& url : UrlsFromFile(file)) {
        // The check comes before the move on the next line, which empties url.
        CheckUrl(url, "--servers: " + file + ":");
        options.servers.push_back({"", std::move(url), std::nullopt, std::nullopt});
      }
    }
    if (!serverNames_.empty()) {
      // --dry-run sends no password: none is read, and *** stands for each.
      for (auto& server : ProfileServers(serverNames_, !options.dryRun)) {
        CheckUrl(server.url, "-s: " + ProfilePath() + ": server '" + server.name + "':");
        options.servers.push_back(std::move(server));
      }
    }
    // $KESTROW_URL is a fallback only: one server named by an option is enough for the variable to
    // be ignored.
    if (!options.servers.empty()) return;
    const char* url = std::getenv("KESTROW_URL");
    // Only an unset variable gets this message. One that is set but empty goes on to CheckUrl,
    // which refuses it by name.
    if (url == nullptr) UsageError("no server: use --url URL, --servers FILE, -s NAME or set KESTROW_URL");
    CheckUrl(url, "KESTROW_URL");
    options.servers.push_back({"", url, std::nullopt, std::nullopt});
  }

  // A byte count: digits, with K, M or G for KiB, MiB or GiB; from 1 byte to 2^62.
  static long long ByteCount(const std::string& option, const std::string& text) {
    // When the text is all digits the search gives npos, and min makes that the full length, so
    // the suffix is empty and the number counts bytes.
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    static const std::map<std::string, int> shifts = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}};
    // The whole rest must be a key, so "512m" and "512MB" are refused. "512M" has three digits and
    // shift 20, which gives 536870912.
    const auto shift = shifts.find(text.substr(digits));
    if (digits == 0 || digits > 12 || shift == shifts.end()) {
      UsageError(option + ": '" + text + "' is not a number of bytes (such as 300000000, 512M or 1G)");
    }
    const long long count = std::stoll(text.substr(0, digits)) << shift->second;
    // Zero passes the tests above, with a suffix or without, and is refused here.
    if (count <= 0) UsageError(option + ": give at least 1 byte");
    return count;
  }

  // Names the same sources as AddServers. A source added there must be added here too, or the
  // console would not start for it.
  bool ServerGiven() const {
    return !urls_.empty() || !serverFiles_.empty() || !serverNames_.empty() || std::getenv("KESTROW_URL") != nullptr;
  }

  // Arguments that cannot make a request the user meant are refused before anything is sent.
  static void CheckArguments(const Command& command, const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
      // An empty argument usually comes from a shell variable that is not set.
      if (argument.empty()) UsageError(command.name + ": an argument is empty (usage: kestrow " + Usage(command) + ")");
    }
    // The test is on the exact parameter text, so another spelling in the command table would turn
    // the check off. A missing START is allowed.
    if (command.parameters == "[START]" && !arguments.empty() && !StartIndexArgument(arguments[0])) {
      UsageError(command.name + ": START must be a whole number from 0 to 2147483647, not '" + arguments[0] + "'");
    }
  }

  // Gives the form shown in usage messages: the name alone, or the name and its parameters.
  static std::string Usage(const Command& command) {
    return command.name + (command.parameters.empty() ? "" : " " + command.parameters);
  }

  // An option bound to a vector takes further words by default, so "--url A players" would read
  // players as a second URL. One value per use and no extra arguments prevent that, and TakeAll
  // keeps the values when the option is repeated.
  static CLI::Option* OneValueEach(CLI::Option* option) {
    return option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  void AddOptions() {
    // Each of these takes one value; several servers come from giving the option again.
    OneValueEach(app_.add_option("--url", urls_,
                                 "the server's admin endpoint (default: $KESTROW_URL); give it again to "
                                 "run the command on several servers in parallel"))
        ->type_name("URL");
    OneValueEach(app_.add_option("--servers", serverFiles_,
                                 "read endpoint URLs from FILE, one a line (# starts a comment)"))
        ->type_name("FILE");
    OneValueEach(app_.add_option("-s,--server", serverNames_,
                                 "a server named in the profile file (below), with its own password; "
                                 "\"all\" for every one; give it again for several"))
        ->type_name("NAME");
    // Options that need no further work are bound straight to options_. Those that Parse still has
    // to check or convert go to members of this class.
    app_.add_flag("-y,--yes", options_.yes,
                  "run a destructive command on several servers without asking (needed where there is no terminal to ask at)");
    // The pointer is kept so that Parse can ask whether the option was given.
    passwordFile_ = app_.add_option("--password-file", passwordFileName_,
                    "read the admin password from the first line of FILE, or of standard input for - "
                    "(default: $KESTROW_PASSWORD; otherwise asked at the terminal)")
        ->type_name("FILE");
    cacert_ = app_.add_option("--cacert", cacertName_,
                              "trust the certificate authorities of the PEM FILE for https, instead of the "
                              "system's (a private CA, a self-signed server); certificates are always checked")
                  ->type_name("FILE");
    // A value outside the range is a parse error, and so ends as a usage error before a command is
    // chosen.
    app_.add_option("--timeout", options_.timeoutMs, "limit each transfer to MS milliseconds (default 1000; 0 means the default)")
        ->type_name("MS")
        ->option_text("MS")
        ->check(CLI::Range(0, INT_MAX));
    app_.add_option("--max-reply", maxReply_,
                    "take replies of up to BYTES bytes (K, M, G: KiB, MiB, GiB), raising or lowering the "
                    "default of 256M; a longer reply is refused (exit status 6)")
        ->type_name("BYTES");
    // Unlike most settings this one is not stored in Options; Parse hands it to ChooseColour.
    app_.add_option("--color", colour_,
                    "colour replies and failures: auto (the default: on a terminal, unless NO_COLOR is set or "
                    "TERM is dumb; FORCE_COLOR or CLICOLOR_FORCE keep it into a pager), always or never")
        ->option_text("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    app_.add_option("--output", options_.output,
                    "how replies are shown: json (the default), text (the lines of log get, log live and log "
                    "follow, the messages of chat) or table (aligned columns: players, mods, logs, and one row "
                    "a server with several)")
        ->option_text("json|text|table")
        ->check(CLI::IsMember({"json", "text", "table"}));
    app_.add_flag("--pretty", pretty_, "print replies indented (default on a terminal, or with colour asked for)");
    app_.add_flag("--compact", compact_, "print replies on one line (default otherwise)");
    app_.add_flag("--dry-run", options_.dryRun,
                  "print the request each server would get (the password as ***) and send nothing");
    app_.add_flag("--verbose", options_.verbose,
                  "report operation, URL, elapsed time, HTTP status and cause on standard error");
    app_.add_option("--interval", options_.intervalMs, "log follow: time between polls (default 1000, at least 100)")
        ->type_name("MS")
        ->option_text("MS")
        ->check(CLI::Range(0, INT_MAX));
    app_.add_option("-n,--lines", options_.tailLines,
                    "log follow: start with the last N lines of the log, as tail -f does (default 10)")
        ->option_text("N")
        ->check(CLI::Range(0, INT_MAX));
    app_.add_flag("--from-start", options_.fromStart, "log follow: start with the whole log");
    // Both bounds of Range must have the same type, so the zero is written as a long.
    app_.add_option("--polls", options_.polls, "log follow: stop after N polls (default: until interrupted)")
        ->type_name("N")
        ->option_text("N")
        ->check(CLI::Range(0L, LONG_MAX));
    app_.add_option("--completion", options_.completion,
                    "print a completion script for bash or zsh (both are installed with the tool)")
        ->type_name("SHELL")
        ->option_text("bash|zsh")
        ->check(CLI::IsMember({"bash", "zsh"}));
    app_.add_flag("--man-page", options_.manPage, "print this manual as a man page (installed with the tool)");
    app_.add_flag("--profile-names", options_.profileNames,
                  "print the names of the profile file's servers, one a line (for completion of -s)");
  }

  // kestrow profile add|list|remove: the profile file without an editor.
  void AddProfileCommands() {
    // The parent is kept for its parsed() state, which Parse tests before anything about servers.
    profile_ = app_.add_subcommand("profile", "add, list or remove the servers of the profile file")
                   ->group("The profile file");
    profile_->footer("kestrow profile WORD --help describes each word.");
    CLI::App* add = profile_->add_subcommand("add", "name a server in the profile file");
    // Being required, a missing NAME or URL is reported by the parser itself. The empty type name
    // keeps CLI11's own word for the type out of the help.
    add->add_option("NAME", edit_.name, "the server's name, for -s NAME")->required()->type_name("");
    add->add_option("URL", edit_.url, "its admin endpoint")->required()->type_name("");
    add->add_option("--password-env", passwordEnv_, "the variable its password will be in")->option_text("VAR");
    // This has the same name as an option of the tool. After "profile add" the subcommand's own
    // option is tried first, so the file goes to the new entry and not to the password of this
    // run; --cacert works the same way.
    add->add_option("--password-file", profilePasswordFile_, "the file whose first line will be its password")
        ->option_text("FILE");
    add->add_option("--cacert", profileCacert_, "a PEM file of the certificate authorities its https is checked against")
        ->option_text("FILE");
    add->footer("The password itself is never taken: the profile file says where it comes from. Without "
                "--password-env or --password-file the server takes the shared password.");
    profileWords_.emplace_back("add", add);
    profileWords_.emplace_back("list", profile_->add_subcommand("list", "list the servers of the profile file"));
    CLI::App* remove = profile_->add_subcommand("remove", "take a server out of the profile file");
    // Bound to its own member, apart from the name used by add; ChosenProfileEdit copies it over
    // for remove.
    remove->add_option("NAME", removed_, "the server's name")->required()->type_name("");
    profileWords_.emplace_back("remove", remove);
  }

  // Call only when profile_ was parsed. It starts from a copy of edit_ and fills in what belongs
  // to the chosen word.
  ProfileEdit ChosenProfileEdit() {
    for (const auto& [word, sub] : profileWords_) {
      if (!sub->parsed()) continue;
      ProfileEdit edit = edit_;
      edit.action = word;
      if (word == "remove") edit.name = removed_;
      if (word == "add") {
        CheckUrl(edit.url, "profile add " + edit.name + ": URL");
        // Each source is copied only when a text was given, so the fields of the others keep the
        // defaults of ProfileEdit.
        if (!passwordEnv_.empty()) edit.passwordEnv = passwordEnv_;
        if (!profilePasswordFile_.empty()) edit.passwordFile = profilePasswordFile_;
        if (!profileCacert_.empty()) edit.cacert = profileCacert_;
      }
      return edit;
    }
    // Reached when profile stands alone. No return follows, which is correct only because
    // UsageError never returns.
    UsageError("profile needs one more word: add, list, remove");
  }

  // Finds the place for a command: app_ for a one-word name, else its group's subcommand. The
  // group is made at its first command and reused after that, since CLI11 refuses a second
  // subcommand of the same name.
  CLI::App& ParentOf(const Command& command) {
    if (command.name.find(' ') == std::string::npos) return app_;
    const std::string group = FirstWord(command.name);
    auto found = groups_.find(group);
    if (found == groups_.end()) {
      const auto summary = GroupSummaries().find(group);
      CLI::App* made = app_.add_subcommand(group, summary != GroupSummaries().end() ? summary->second : group);
      made->footer("kestrow " + group + " WORD --help describes each word; kestrow --help lists the options.");
      found = groups_.emplace(group, made).first;
    }
    return *found->second;
  }

  // The command must be an entry of a table that outlives this object and does not move, because
  // its address is stored in leaves_ and used as the key of arguments_.
  void AddCommand(const Command& command) {
    CLI::App& parent = ParentOf(command);
    CLI::App* sub = parent.add_subcommand(LastWord(command.name), command.summary);
    sub->footer(Facts(command) + "\nPrints the server's reply as JSON: indented on a terminal, compact otherwise.\n"
                "kestrow --help lists the options every command takes, and the exit statuses.");
    leaves_.emplace_back(sub, &command);
    // Without a positional, a word after such a command stays unclaimed and reaches UnexpectedWord
    // through app_.remaining().
    if (command.maxArguments == 0) return;
    const std::string name = PositionalName(command.parameters);
    // CLI11 keeps a reference to this vector until parsing. That holds because a std::map does not
    // move its values when later commands are added.
    auto* positional = sub->add_option(name, arguments_[&command], ArgumentHelp(name))->type_name("");
    // A negative maxArguments means no limit, which CLI11 expresses as its own largest vector
    // size.
    positional->expected(command.minArguments,
                         command.maxArguments < 0 ? CLI::detail::expected_max_vector_size : command.maxArguments);
    // expected alone sets the count for an argument that is present; required makes its absence an
    // error as well.
    if (command.minArguments > 0) positional->required();
  }

  // "Needs the admin password. Changes the server. ...": what a command's help and its man
  // page entry say of it, from the command table.
  static std::string Facts(const Command& command) {
    std::string facts = command.needsPassword ? "Needs the admin password." : "Needs no password.";
    facts += command.kind == Kind::kWrite ? " Changes the server." : " Only reads.";
    if (command.confirm == Confirm::kAlways) {
      facts += " Asks before it runs on several servers (at the terminal; without one it needs --yes).";
    }
    if (command.confirm == Confirm::kWhenNoItems) {
      facts += " Asks before it runs on several servers when the list is empty (at the terminal; without one it "
               "needs --yes).";
    }
    return facts;
  }

  // Null until parsing has marked a subcommand as used, so before that point UnexpectedWord falls
  // through to its general message.
  const Command* ChosenLeaf() const {
    for (const auto& [sub, command] : leaves_) {
      if (sub->parsed()) return command;
    }
    return nullptr;
  }
  const std::string* ChosenGroup() const {
    for (const auto& [group, sub] : groups_) {
      // The address is that of the key inside groups_, since the loop binds by reference. Binding
      // by value would return a pointer to a copy that is gone.
      if (sub->parsed()) return &group;
    }
    return nullptr;
  }

  const Command* Chosen() const {
    // The leaf is asked first because its group counts as parsed too: for "log get" both are. A
    // group without a leaf means that the second word is missing, and null means no command at
    // all.
    if (const Command* command = ChosenLeaf()) return command;
    if (const std::string* group = ChosenGroup()) {
      UsageError(*group + " needs one more word: " + Joined(WordsOf(*group)));
    }
    return nullptr;
  }

  std::vector<std::string> WordsOf(const std::string& group) const {
    std::vector<std::string> words;
    for (const auto& [sub, command] : leaves_) {
      // The test for a space keeps out a one-word command that has the group's name, as its first
      // word would match too.
      if (FirstWord(command->name) == group && command->name.find(' ') != std::string::npos) {
        words.push_back(LastWord(command->name));
      }
    }
    return words;
  }

  // Options other tools have that this one leaves out on purpose, and what to use instead. The
  // word is never repeated: it may carry a password.
  static void RefuseOptionLeftOut(const std::string& word) {
    // Cutting at = drops the value, so "--password=abc" is reported as "--password".
    const std::string option = word.substr(0, word.find('='));
    if (option == "-k" || option == "--insecure") {
      UsageError(option + ": certificate checks cannot be turned off; --cacert FILE trusts a private "
                          "certificate authority or a self-signed server's certificate");
    }
    // A value may be joined to the short form, so any word that starts with -p matches and the
    // message shows just "-p". "--password-file" is not matched, since the long name must be
    // equal.
    if (option == "--password" || (option.rfind("-p", 0) == 0 && option.rfind("--", 0) != 0)) {
      UsageError((option == "--password" ? option : std::string("-p")) +
                 ": the password is never taken from the command line, where other users can read it: use "
                 "--password-file FILE or $KESTROW_PASSWORD (or be asked at the terminal)");
    }
  }

  [[noreturn]] void UnexpectedWord(const std::string& word) const {
    // Has to come first: the messages below repeat the word, which must not happen to one that may
    // hold a password.
    RefuseOptionLeftOut(word);
    // A lone "-" and "--" are treated as words, not as options.
    if (word.size() > 1 && word[0] == '-' && word != "--") UsageError("unknown option " + word);
    // From here the most specific context wins: a complete command, then profile, then a group,
    // and the general message last.
    if (const Command* command = ChosenLeaf()) {
      const std::string usage = command->name + (command->parameters.empty() ? "" : " " + command->parameters);
      UsageError(command->name + ": unexpected '" + word + "' (usage: kestrow " + usage + ")");
    }
    if (profile_->parsed()) {
      const std::vector<std::string> words{"add", "list", "remove"};
      UsageError("profile: unknown word '" + word + "'" + Suggestion(word, words) + "; it takes " + Joined(words));
    }
    if (const std::string* group = ChosenGroup()) {
      const auto words = WordsOf(*group);
      UsageError(*group + ": unknown word '" + word + "'" + Suggestion(word, words) + "; it takes " + Joined(words));
    }
    UsageError("unknown command '" + word + "'" + Suggestion(word, CommandWords()));
  }

  // The words a command line can start with: "ping", ..., "log", "config", "help".
  std::vector<std::string> CommandWords() const {
    // These three are not in leaves_: Parse handles help and version itself, and profile is added
    // apart from the command table.
    std::vector<std::string> names{"help", "version", "profile"};
    for (const auto& [sub, each] : leaves_) {
      // A two-word command cannot start a line by its full name, so its group stands for it, added
      // once below.
      if (each->name.find(' ') == std::string::npos) names.push_back(each->name);
    }
    for (const auto& [group, sub] : groups_) names.push_back(group);
    return names;
  }

  // Looks at the first word only; a wrong second word after help is left to the parser and
  // UnexpectedWord.
  bool IsCommandWord(const std::string& word) const {
    const auto names = CommandWords();
    return std::find(names.begin(), names.end(), word) != names.end();
  }

  // Prints the requested help or version text to standard output and returns the status with which
  // Parse ends the process.
  int Exit(const CLI::Error& error) { return app_.exit(error, std::cout, std::cerr); }

  // The parser holds the addresses of the members below, so a CommandLine must stay where it was
  // built.
  CLI::App app_;
  Options options_;
  bool pretty_ = false, compact_ = false;
  // This pointer and the other CLI11 pointers below are not owned here: app_ owns the objects, and
  // they live as long as it does.
  CLI::Option* passwordFile_ = nullptr;
  std::string passwordFileName_;
  CLI::Option* cacert_ = nullptr;
  std::string cacertName_;
  std::string maxReply_;
  std::string colour_ = "auto";
  CLI::App* profile_ = nullptr;
  std::vector<std::pair<std::string, CLI::App*>> profileWords_;
  ProfileEdit edit_;
  std::string removed_, passwordEnv_, profilePasswordFile_, profileCacert_;
  std::vector<std::string> urls_, serverFiles_, serverNames_;
  std::map<std::string, CLI::App*> groups_;
  // Kept in table order, with each subcommand beside its entry; every lookup of the chosen command
  // goes through this list.
  std::vector<std::pair<CLI::App*, const Command*>> leaves_;
  std::map<const Command*, std::vector<std::string>> arguments_;
};

}  // namespace

// Callers rely on this not returning, and several have no other way out after it. std::exit does
// not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "kestrow: " << message << "\n(kestrow --help lists the commands and options)\n";
  std::exit(kExitUsage);
}

// Skips the program's name, so argc must be at least 1. The parser is gone after the return, but
// options.command stays valid because it points into the command table.
Options ParseOptions(int argc, char** argv) {
  return CommandLine().Parse(std::vector<std::string>(argv + 1, argv + argc));
}

// Builds the parser without parsing anything, so the text does not depend on the arguments; its
// width still follows the terminal.
std::string HelpText() { return CommandLine().Help(); }

// Needs a parser too, as the options are read back from CLI11 and not from a list of their own.
std::string ManPage() { return CommandLine().ManPage(); }

}  // namespace kestrow::cli
