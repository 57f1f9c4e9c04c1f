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

// A leading "~" or "~/" stands for $HOME.
std::string WithHomeExpanded(const std::string& path);

// "line L, column C" (from 1) of a byte offset in a text.
std::string LineAndColumn(const std::string& text, std::size_t offset);

}  // namespace kestrow::cli
