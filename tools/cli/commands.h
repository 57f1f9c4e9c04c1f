// The subcommands of the kestrow tool: one per administrative operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrow.h"

namespace kestrow::cli {

// One call of a command: submitted to `pool` for `client`, writing into `response`; `tag` comes
// back with its completion.
struct Call {
  kestrow_pool* pool;
  kestrow_client* client;
  char* response;
  const std::vector<std::string>& arguments;
  const char* password;
  void* tag;
};

struct Command {
  std::string name;        // one or two words, e.g. "players" or "log get"
  std::string parameters;  // for the usage line
  std::string summary;
  int minArguments;
  int maxArguments;  // -1: no limit
  bool needsPassword;
  // Submits the operation once (its texts are read and copied before it returns); returns
  // SubmitOperation's cause. Throws for the tool's own failures (a file that cannot be read).
  std::function<int(const Call&)> submit;
};

const std::vector<Command>& Commands();

// START of the live-log commands: a whole number from 0 to 2147483647, or nullopt.
std::optional<int> StartIndexArgument(const std::string& text);
// The start index a live-log command's arguments give (0 when none); the tool has checked the
// argument with StartIndexArgument before any call is made.
int StartIndex(const std::vector<std::string>& arguments);

// TEXT, or standard input when the argument is "-".
std::string TextOrStandardInput(const std::string& argument);

}  // namespace kestrow::cli
