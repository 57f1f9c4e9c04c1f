// How the tool shows replies and failures: indented for a person, compact for a script, and in
// colour only on a terminal and never with NO_COLOR set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli {

// --color: "auto" (the default), "always" or "never".
void ChooseColour(const std::string& choice);

// True when what goes to `descriptor` may be coloured: --color=always; with auto, unless NO_COLOR
// is set (not empty), when FORCE_COLOR or CLICOLOR_FORCE is (not empty nor 0: into a pager), else
// when it is a terminal whose TERM is not "dumb".
bool ColourWanted(int descriptor);

// Whether colour was asked for whatever the output is (--color=always, FORCE_COLOR, ...).
bool ColourForced();

// The reply as it is (compact), or indented two spaces a level, keys and values coloured when
// `colour` is set. A reply that is not JSON is shown as it is.
std::string Printable(const std::string& reply, bool pretty, bool colour);

// A failure message, in red when `colour` is set.
std::string AsFailure(const std::string& message, bool colour);

// The columns of the terminal standard output goes to, else $COLUMNS; npos when neither says.
std::size_t TerminalColumns();

// --output text: the lines a reply brings, for the commands that have lines (log get, log live,
// log follow: the log's lines; chat: "SENDER: MESSAGE"); nullopt for any other command or reply.
std::optional<std::vector<std::string>> TextForm(const std::string& command, const std::string& reply);

// --output table: the reply's first list as rows (a list of objects: a column for each key; of
// other values: one column named after the list), or its members as NAME and VALUE.
std::vector<std::vector<std::string>> TableRows(const std::string& reply);

// Rows as columns two spaces apart, the first row the headings; each row's last cell cut short
// ("...") where the line would pass `width`.
std::string AlignedColumns(const std::vector<std::vector<std::string>>& rows, std::size_t width);

}  // namespace kestrow::cli
