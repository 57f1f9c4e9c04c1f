// Reading the files the tool is given: the text, or the system's reason it cannot be read.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrow::cli {

// "cannot read PATH: No such file or directory", "... Is a directory", ...
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of a file; throws FileError with the system's reason.
std::string WholeFile(const std::string& path);

// A text without the UTF-8 byte-order mark a Windows editor may put at its start.
std::string WithoutByteOrderMark(std::string text);

// Throws FileError when the file cannot be read or holds no PEM certificate: a --cacert that
// is not one is the user's mistake, not a TLS failure of the server.
void CheckCertificateFile(const std::string& path);

// A leading "~" or "~/" stands for $HOME.
std::string WithHomeExpanded(const std::string& path);

// "line L, column C" (from 1) of a byte offset in a text.
std::string LineAndColumn(const std::string& text, std::size_t offset);

}  // namespace kestrow::cli
