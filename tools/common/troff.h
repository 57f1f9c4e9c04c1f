// Text as a man page's troff source takes it, for the tool's and the mock's man pages.
#pragma once

#include <string>
#include <string_view>

namespace kestrow::tools {

// Backslashes and hyphens escaped, no line that starts with a control character.
inline std::string Troff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace kestrow::tools
