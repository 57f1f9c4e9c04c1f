/*
 * Turns the text of a JSON reply into what the tool prints, and decides whether colour may be
 * used. Printable indents a reply, TextForm draws plain lines from one, and TableRows makes rows
 * that AlignedColumns then lays out to a width such as TerminalColumns gives. Parsing here never
 * throws: text that is not JSON becomes a discarded value, and each caller has its own fallback
 * for that. The colour choice is shared state, so ChooseColour has to run before ColourForced or
 * ColourWanted is asked; the printing functions only take the resulting flag.
 */
#include "output.h"

#include <algorithm>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace kestrow::cli {
namespace {

constexpr const char* kKeyColour = "\x1b[1;34m";
constexpr const char* kStringColour = "\x1b[32m";
constexpr const char* kLiteralColour = "\x1b[33m";  // numbers, true, false, null
constexpr const char* kFailureColour = "\x1b[31m";
constexpr const char* kPlain = "\x1b[0m";

std::string Coloured(const std::string& text, const char* colour) { return colour + text + kPlain; }

// The layout of the JSON library's dump(2), with colours.
void AppendColoured(const nlohmann::json& value, int depth, std::string& out) {
  // At depth 1 members are indented 4 spaces and the closing bracket 2. The opening bracket gets
  // no indent, as it follows a key or an indent already written by the caller.
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<std::size_t>(depth) * 2, ' ');
  if (value.is_object() || value.is_array()) {
    const bool isObject = value.is_object();
    if (value.empty()) {
      out += isObject ? "{}" : "[]";
      return;
    }
    out += isObject ? "{\n" : "[\n";
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
      out += (first ? "" : ",\n") + inner;
      first = false;
      // Going through a JSON value quotes and escapes the key. Only objects have keys: asking an
      // array's iterator for one throws.
      if (isObject) out += Coloured(nlohmann::json(member.key()).dump(), kKeyColour) + ": ";
      AppendColoured(*member, depth + 1, out);
    }
    out += "\n" + outer + (isObject ? "}" : "]");
    return;
  }
  out += Coloured(value.dump(), value.is_string() ? kStringColour : kLiteralColour);
}

}  // namespace

namespace {

std::string colourChoice = "auto";

// An empty value and "0" count as not set; "1" or "false" count as set.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

bool IsDumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string(term) == "dumb";
}

}  // namespace

void ChooseColour(const std::string& choice) { colourChoice = choice; }

// An explicit choice is settled before the environment is read, and NO_COLOR beats FORCE_COLOR and
// CLICOLOR_FORCE.
bool ColourForced() {
  if (colourChoice != "auto") return colourChoice == "always";
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  return IsSet("FORCE_COLOR") || IsSet("CLICOLOR_FORCE");
}

bool ColourWanted(int descriptor) {
  if (colourChoice == "never") return false;
  if (ColourForced()) return true;
  const char* noColour = std::getenv("NO_COLOR");
  // ColourForced gives false both when NO_COLOR forbids colour and when nothing is set, so
  // NO_COLOR is tested again before a terminal can turn colour on.
  if (colourChoice == "auto" && noColour != nullptr && *noColour != '\0') return false;
  return platform::ShowsColour(descriptor) && !IsDumbTerminal();
}

std::string Printable(const std::string& reply, bool pretty, bool colour) {
  if (!pretty) return reply;
  const auto document = nlohmann::json::parse(reply, nullptr, false);
  if (document.is_discarded()) return reply;
  if (!colour) return document.dump(2);
  std::string out;
  AppendColoured(document, 0, out);
  return out;
}

std::string AsFailure(const std::string& message, bool colour) {
  return colour ? Coloured(message, kFailureColour) : message;
}

std::size_t TerminalColumns() {
  if (const std::size_t columns = platform::TerminalColumns(); columns > 0) return columns;
  if (const char* columns = std::getenv("COLUMNS")) {
    // Text without a leading number gives 0 and falls through to npos, which AlignedColumns takes
    // as no limit.
    const long wanted = std::strtol(columns, nullptr, 10);
    if (wanted > 0) return static_cast<std::size_t>(wanted);
  }
  return std::string::npos;
}

namespace {

using Json = nlohmann::json;

// Strings lose their quotes, while other values stay compact JSON: 3 gives "3", a nested object
// its one-line form.
std::string Cell(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first member of a reply that is a list, or nullptr.
const Json* FirstList(const Json& document) {
  if (!document.is_object()) return nullptr;
  // The library's default object keeps its members sorted by key, so the first list is the first
  // by name, not by place in the reply. The pointer points into `document`, which must outlive it.
  for (const auto& member : document) {
    if (member.is_array()) return &member;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> TextForm(const std::string& command, const std::string& reply) {
  const bool logLines = command == "log get" || command == "log live" || command == "log follow";
  if (!logLines && command != "chat") return std::nullopt;
  const auto document = Json::parse(reply, nullptr, false);
  const Json* list = FirstList(document);
  // A reply without a list gives nullopt, but an empty list gives an empty vector: a reply with no
  // lines to show.
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& entry : *list) {
    if (!logLines && entry.is_object()) {
      lines.push_back(Cell(entry.value("Sender", Json("?"))) + ": " + Cell(entry.value("Message", Json(""))));
    } else {
      lines.push_back(Cell(entry));
    }
  }
  return lines;
}

std::vector<std::vector<std::string>> TableRows(const std::string& reply) {
  const auto document = Json::parse(reply, nullptr, false);
  std::vector<std::vector<std::string>> rows;
  const Json* list = FirstList(document);
  if (list == nullptr) {
    rows.push_back({"NAME", "VALUE"});
    if (document.is_object()) {
      for (const auto& [key, value] : document.items()) rows.push_back({key, Cell(value)});
    }
    return rows;
  }
  // Columns are the union of all entries' keys in the order first met: [{"a":1},{"b":2}] gives the
  // headings a and b, then the rows "1","" and "","2".
  std::vector<std::string> keys;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    for (const auto& [key, value] : entry.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  if (keys.empty()) {
    for (const auto& [key, value] : document.items()) {
      // FirstList returned the address of a member, so comparing addresses finds the name that
      // list has.
      if (&value == list) rows.push_back({key});
    }
    for (const auto& entry : *list) rows.push_back({Cell(entry)});
    return rows;
  }
  rows.push_back(keys);
  for (const auto& entry : *list) {
    std::vector<std::string> row;
    for (const auto& key : keys) row.push_back(entry.is_object() && entry.contains(key) ? Cell(entry[key]) : "");
    rows.push_back(row);
  }
  return rows;
}

std::string AlignedColumns(const std::vector<std::vector<std::string>>& rows, std::size_t width) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      // Padding fills the column and adds the two-space gap: "ab" in a column 4 wide gets 4
      // spaces. The last cell gets none, so lines have no trailing blanks.
      line += last ? row[i] : row[i] + std::string(widths[i] - row[i].size() + 2, ' ');
    }
    // With a width of 10, 7 characters and the dots remain. The test for more than 3 keeps the
    // subtraction from wrapping below zero.
    if (line.size() > width && width > 3) line = line.substr(0, width - 3) + "...";
    out += line + "\n";
  }
  return out;
}

}  // namespace kestrow::cli
