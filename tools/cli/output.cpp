#include "output.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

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
  if (colourChoice == "auto" && noColour != nullptr && *noColour != '\0') return false;
  return isatty(descriptor) == 1 && !IsDumbTerminal();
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

}  // namespace kestrow::cli
