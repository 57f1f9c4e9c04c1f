// The subcommands of the kestrow tool: one per administrative operation.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrow.h"

namespace kestrow::cli {

enum ExitStatus {
  kExitOk = 0,
  kExitOther = 1,
  kExitUsage = 2,
  kExitConnect = 3,
  kExitTimeout = 4,
  kExitTls = 5,
  kExitBadReply = 6,
  kExitBadRequest = 7,
  kExitHttpError = 8,
  kExitInterrupted = 130,  // stopped by Ctrl-C: the shell's status for SIGINT
};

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

// Whether a command changes the server (as src/requests/operations.json says of its operation).
enum class Kind { kRead, kWrite };

// When a command about to run on several servers asks first (at a terminal): the ones that
// undo a server's state or its players' sessions.
enum class Confirm { kNever, kAlways, kWhenNoItems };

struct Command {
  std::string name;        // one or two words, e.g. "players" or "log get"
  std::string parameters;  // for the usage line
  std::string summary;
  int minArguments;
  int maxArguments;  // -1: no limit
  bool needsPassword;
  Kind kind;
  Confirm confirm;
  // Submits the operation once (its texts are read and copied before it returns); returns
  // SubmitOperation's cause. Throws for the tool's own failures.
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

// A local input that cannot make the request: the message for standard error and the status.
class InputError : public std::runtime_error {
 public:
  InputError(const std::string& message, int exitStatus) : std::runtime_error(message), exitStatus(exitStatus) {}
  int exitStatus;
};

// Reads what a command's arguments name (standard input, a configuration file) once, before any
// password is asked for or anything is sent; throws InputError.
void ReadInputs(const Command& command, const std::vector<std::string>& arguments);

// Whether the command's request carries the admin password: as the table says, and for raw a
// JSON object without a "Password" member of its own.
bool SendsPassword(const Command& command, const std::vector<std::string>& arguments);

// Whether the command, with these arguments, asks before running on several servers.
bool AsksFirst(const Command& command, const std::vector<std::string>& arguments);

}  // namespace kestrow::cli
