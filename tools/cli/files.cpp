/*
 * Reads whole files into memory, turning a failure into a FileError with the system's reason, and
 * works on the paths and texts around that. CheckCertificateFile reads through WholeFile, so an
 * unreadable certificate gives the same message as other files. The remaining helpers are
 * independent of each other and keep no state.
 */
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform.h"

namespace kestrow::cli {
namespace {

[[noreturn]] void CannotRead(const std::string& path, int error) {
  throw FileError("cannot read " + path + ": " + std::generic_category().message(error));
}

}  // namespace

std::string WholeFile(const std::string& path) {
  const int descriptor = platform::OpenForReading(path);
  if (descriptor < 0) CannotRead(path, errno);
  struct stat status{};
  // Opening a directory can succeed, so it is refused here; if fstat itself fails, the read
  // decides.
  if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
    close(descriptor);
    CannotRead(path, EISDIR);
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may change errno.
      const int error = errno;
      close(descriptor);
      CannotRead(path, error);
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(descriptor);
  return text;
}

std::string WithoutByteOrderMark(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

void CheckCertificateFile(const std::string& path) {
  if (WholeFile(path).find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw FileError(path + " holds no PEM certificate (a \"-----BEGIN CERTIFICATE-----\" block)");
  }
}

// Other forms, such as "~name/x", come back unchanged.
std::string WithHomeExpanded(const std::string& path) {
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  return platform::HomeFolder() + path.substr(1);
}

std::string LineAndColumn(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
  // At offset 0, offset - 1 would wrap round and search the whole text.
  const std::size_t lineStart = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
  const std::size_t column = offset - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace kestrow::cli
