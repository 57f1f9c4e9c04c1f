// kestrow: administer game servers from a shell, through the kestrow library.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "completion.h"
#include "options.h"
#include "output.h"

namespace kestrow::cli {
namespace {

constexpr int kResponseBufferSize = 64 << 20;

// Asks at the terminal with echo off; never from a pipe, where the text would be someone's data.
std::optional<std::string> PasswordFromTerminal() {
  FILE* terminal = std::fopen("/dev/tty", "r+");
  if (terminal == nullptr) return std::nullopt;
  const int descriptor = fileno(terminal);
  termios saved{};
  const bool canSilence = tcgetattr(descriptor, &saved) == 0;
  if (canSilence) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(descriptor, TCSAFLUSH, &silent);
  }
  std::fputs("Password: ", terminal);
  std::fflush(terminal);
  char line[4096];
  const bool read = std::fgets(line, sizeof line, terminal) != nullptr;
  if (canSilence) tcsetattr(descriptor, TCSAFLUSH, &saved);
  std::fputs("\n", terminal);
  std::fclose(terminal);
  if (!read) return std::nullopt;
  std::string password(line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

std::string ThePassword(const Options& options) {
  if (options.passwordFile) return PasswordFromFile(*options.passwordFile);
  if (const char* password = std::getenv("KESTROW_PASSWORD")) return password;
  if (auto typed = PasswordFromTerminal()) return *typed;
  UsageError("no password: set KESTROW_PASSWORD, use --password-file FILE, or run at a terminal");
}

const char* CauseName(int cause) {
  static const char* const names[] = {"ok",       "timed out",   "could not connect",
                                      "could not resolve", "TLS failed", "transfer failed",
                                      "reply not JSON", "request not built", "reply too large",
                                      "invalid argument", "internal failure", "busy",
                                      "reply over the limit", "cancelled"};
  static_assert(sizeof names / sizeof names[0] == KESTROW_CANCELLED + 1, "a name for every cause");
  return cause >= 0 && cause <= KESTROW_CANCELLED ? names[cause] : "unknown";
}

int ExitStatusOf(int cause, int httpStatus) {
  switch (cause) {
    case KESTROW_OK:
      return httpStatus >= 400 ? kExitHttpError : kExitOk;
    case KESTROW_CONNECT:
    case KESTROW_RESOLVE:
      return kExitConnect;
    case KESTROW_TIMEOUT:
      return kExitTimeout;
    case KESTROW_TLS:
      return kExitTls;
    case KESTROW_BAD_REPLY:
      return kExitBadReply;
    case KESTROW_BAD_REQUEST:
      return kExitBadRequest;
    default:
      return kExitOther;
  }
}

struct Outcome {
  std::string text;       // the reply, or the library's failure text
  std::string errorText;  // the library's account of a failure (LastErrorText)
  int cause = KESTROW_INTERNAL;
  int httpStatus = 0;
  double elapsedMs = 0;
  int exitStatus = kExitOther;
};

// The calls of one run, all on one pool of the library's engine: a few threads, however many
// servers there are.
class Engine {
 public:
  explicit Engine(std::size_t calls) : pool_(MakePool(ThreadsFor(calls))) {
    if (pool_ == nullptr) throw std::runtime_error("out of memory");
  }
  ~Engine() { FreePool(pool_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  kestrow_pool* pool() const { return pool_; }

  // Waits for `count` completions, on the pool's ready descriptor. `interrupted` is asked
  // between waits; once it says so, `cancel` is called (once) and the cancelled calls awaited.
  std::vector<kestrow_completion> Await(std::size_t count, const std::function<bool()>& interrupted = {},
                                        const std::function<void()>& cancel = {}) {
    std::vector<kestrow_completion> done;
    bool cancelled = false;
    while (done.size() < count) {
      pollfd ready{static_cast<int>(PoolReadyHandle(pool_)), POLLIN, 0};
      poll(&ready, 1, 50);
      kestrow_completion batch[64];
      const int got = PollPool(pool_, batch, 64);
      done.insert(done.end(), batch, batch + got);
      if (!cancelled && interrupted && interrupted()) {
        cancelled = true;
        if (cancel) cancel();
      }
    }
    return done;
  }

 private:
  // One thread for each 128 servers, up to 8: a thread keeps up with far more transfers than
  // that, and a few threads spread the work of thousands.
  static int ThreadsFor(std::size_t calls) { return static_cast<int>(std::min<std::size_t>(calls / 128 + 1, 8)); }

  kestrow_pool* pool_;
};

class Session {
 public:
  Session(const std::string& url, const Options& options)
      : client_(MakeClient(url.c_str())), buffer_(static_cast<char*>(std::calloc(kResponseBufferSize, 1))) {
    if (client_ == nullptr || buffer_ == nullptr) throw std::runtime_error("out of memory");
    SetResponseBufferSize(client_, kResponseBufferSize);
    SetTimeout(client_, options.timeoutMs);
  }
  ~Session() {
    FreeClient(client_);
    std::free(buffer_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  kestrow_client* client() const { return client_; }

  // Submits the command to the pool; false, with `failed` telling why, when it did not start.
  bool Submit(kestrow_pool* pool, const Command& command, const std::vector<std::string>& arguments,
              const std::string& password, void* tag, Outcome& failed) {
    start_ = std::chrono::steady_clock::now();
    try {
      const int cause = command.submit({pool, client_, buffer_, arguments, password.c_str(), tag});
      if (cause == KESTROW_OK) return true;
      failed.cause = cause;
      failed.text = failed.errorText = CauseName(cause);
    } catch (const std::exception& failure) {  // the tool's own work: reading files, numbers
      failed.text = failure.what();
      failed.cause = KESTROW_BAD_REQUEST;
    }
    failed.exitStatus = ExitStatusOf(failed.cause, 0);
    return false;
  }

  // What the call that `done` completes gave.
  Outcome Finish(const kestrow_completion& done) {
    Outcome outcome;
    outcome.text.assign(buffer_, static_cast<std::size_t>(std::max(done.result, 0)));
    std::memset(buffer_, 0, outcome.text.size());
    outcome.cause = done.failure;
    outcome.httpStatus = done.httpStatus;
    outcome.errorText = LastErrorText(client_);
    outcome.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    outcome.exitStatus = ExitStatusOf(outcome.cause, outcome.httpStatus);
    return outcome;
  }

 private:
  kestrow_client* client_;
  char* buffer_;
  std::chrono::steady_clock::time_point start_;
};

// The host and port a URL names (the scheme's port when it names none).
std::pair<std::string, std::string> HostAndPort(const std::string& url) {
  const auto schemeEnd = url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "http" : url.substr(0, schemeEnd);
  std::string authority = schemeEnd == std::string::npos ? url : url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  const auto colon = authority.rfind(':');
  const bool hasPort = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  const std::string host = hasPort ? authority.substr(0, colon) : authority;
  return {host, hasPort ? authority.substr(colon + 1) : (scheme == "https" ? "443" : "80")};
}

// The system's reason a libcurl message ends with, "(Connection refused)", in lower case.
std::string SystemReason(const std::string& errorText) {
  const auto open = errorText.rfind(" (");
  if (open == std::string::npos || errorText.back() != ')') return errorText;
  std::string reason = errorText.substr(open + 2, errorText.size() - open - 3);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// What a person reads on standard error when a call failed.
std::string FailureMessage(const Outcome& outcome, const std::string& url, const Options& options) {
  const auto [host, port] = HostAndPort(url);
  switch (outcome.cause) {
    case KESTROW_CONNECT:
      return "could not connect to " + host + ":" + port + " (" + SystemReason(outcome.errorText) + ")";
    case KESTROW_RESOLVE:
      return "could not resolve " + host;
    case KESTROW_TLS:
      return "TLS handshake with " + host + " failed: " + outcome.errorText;
    case KESTROW_TIMEOUT:
      return "timed out after " + std::to_string(options.timeoutMs > 0 ? options.timeoutMs : 1000) + " ms";
    case KESTROW_BAD_REPLY: {
      // The library says "the reply was not JSON (N bytes): <first bytes>"; the status goes in front
      // of the size.
      std::string message = outcome.errorText;
      const auto open = message.find('(');
      const std::string status = "HTTP " + std::to_string(outcome.httpStatus);
      return open == std::string::npos ? "the reply was not JSON (" + status + ")"
                                       : message.insert(open + 1, status + ", ");
    }
    case KESTROW_TRANSFER:
      return url.empty() ? "no URL given (an empty --url)" : "the transfer failed: " + outcome.errorText;
    default:
      return outcome.text;
  }
}

// One line of JSON for one server of several: its URL and its reply, or what went wrong.
std::string ServerLine(const Outcome& outcome, const std::string& url, const Options& options) {
  nlohmann::json line = {{"url", url}};
  if (outcome.cause == KESTROW_OK) {
    line["reply"] = nlohmann::json::parse(outcome.text, nullptr, false);
    line["httpStatus"] = outcome.httpStatus;
  } else {
    line["error"] = FailureMessage(outcome, url, options);
    line["cause"] = outcome.cause;
  }
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Report(const Outcome& outcome, const Command& command, const std::string& url,
            const Options& options, bool several) {
  if (several) {
    std::cout << ServerLine(outcome, url, options) << "\n";
  } else if (outcome.cause == KESTROW_OK) {
    std::cout << Printable(outcome.text, options.pretty, ColourWanted(STDOUT_FILENO)) << "\n";
  } else {
    const std::string where = url.empty() ? std::string("kestrow") : url;
    std::cerr << AsFailure(where + ": " + FailureMessage(outcome, url, options), ColourWanted(STDERR_FILENO)) << "\n";
  }
  if (options.verbose) {
    std::fprintf(stderr, "kestrow: %s on %s: %.1f ms, HTTP %d, %s\n", command.name.c_str(), url.c_str(),
                 outcome.elapsedMs, outcome.httpStatus, CauseName(outcome.cause));
  }
}

// Every server's call at once on the engine, then one report for each, in the order given.
int RunOnAll(const Command& command, const std::vector<std::string>& arguments,
             const std::string& password, const Options& options) {
  const std::size_t count = options.urls.size();
  std::vector<Outcome> outcomes(count);
  std::vector<std::unique_ptr<Session>> sessions;
  Engine engine(count);
  std::size_t submitted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<Session>(options.urls[i], options));
    const std::string& ownPassword = options.passwords[i] ? *options.passwords[i] : password;
    if (sessions[i]->Submit(engine.pool(), command, arguments, ownPassword, reinterpret_cast<void*>(i), outcomes[i])) {
      ++submitted;
    }
  }
  for (const auto& done : engine.Await(submitted)) {
    const auto i = reinterpret_cast<std::size_t>(done.tag);
    outcomes[i] = sessions[i]->Finish(done);
  }
  const bool several = options.urls.size() > 1;
  bool anyFailed = false;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Report(outcomes[i], command, options.urls[i], options, several);
    anyFailed = anyFailed || outcomes[i].exitStatus != kExitOk;
  }
  if (several) return anyFailed ? kExitOther : kExitOk;
  return outcomes[0].exitStatus;
}

std::atomic<bool> interrupted{false};

void OnInterrupt(int) { interrupted = true; }

// The start index of the next poll: the reply's NextIndex where it gives one, otherwise the
// start moved past the lines the reply holds.
// The lines a live-log reply brings, one a line: each element of its first array, strings as
// they are. Only these are printed, so that following the log shows each line once.
void PrintNewLines(const std::string& reply) {
  const auto document = nlohmann::json::parse(reply, nullptr, false);
  if (!document.is_object()) return;
  for (const auto& member : document) {
    if (!member.is_array()) continue;
    for (const auto& line : member) std::cout << (line.is_string() ? line.get<std::string>() : line.dump()) << "\n";
    return;
  }
}

int NextStartIndex(const std::string& reply, int start) {
  const auto document = nlohmann::json::parse(reply, nullptr, false);
  if (!document.is_object()) return start;
  const auto next = document.find("NextIndex");
  if (next != document.end() && next->is_number_integer()) return next->get<int>();
  for (const auto& member : document) {
    if (member.is_array()) return start + static_cast<int>(member.size());
  }
  return start;
}

int Follow(const Command& command, std::vector<std::string> arguments, const std::string& password,
           const Options& options) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  Session session(options.urls[0], options);
  Engine engine(1);
  const std::string& ownPassword = options.passwords[0] ? *options.passwords[0] : password;
  int start = StartIndex(arguments);
  int status = kExitOk;
  for (long poll = 0; !interrupted && (options.polls == 0 || poll < options.polls); ++poll) {
    if (poll > 0) {
      for (int waited = 0; waited < options.intervalMs && !interrupted; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, options.intervalMs - waited)));
      }
      if (interrupted) break;
    }
    arguments.assign(1, std::to_string(start));
    Outcome outcome;
    if (session.Submit(engine.pool(), command, arguments, ownPassword, nullptr, outcome)) {
      // Ctrl-C during a poll cancels it.
      const auto done = engine.Await(1, [] { return interrupted.load(); },
                                     [&] { CancelCall(engine.pool(), session.client()); });
      outcome = session.Finish(done.front());
      if (outcome.cause == KESTROW_CANCELLED) break;
    }
    status = outcome.exitStatus;
    if (outcome.cause == KESTROW_OK && outcome.httpStatus < 400) {
      PrintNewLines(outcome.text);
      start = NextStartIndex(outcome.text, start);
    } else {
      Report(outcome, command, options.urls[0], options, false);
    }
    std::cout.flush();
  }
  // Stopped by Ctrl-C (or SIGTERM): the shell's status for a command ended by SIGINT.
  return interrupted ? 128 + SIGINT : status;
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.completion == "bash") {
    PrintBashCompletion();
    return kExitOk;
  }
  if (options.completion == "zsh") {
    PrintZshCompletion();
    return kExitOk;
  }
  if (options.manPage) {
    std::cout << ManPage();
    return kExitOk;
  }
  if (options.command == nullptr) {
    std::cout << HelpText();
    return kExitUsage;
  }
  const Command& command = *options.command;
  const std::vector<std::string>& arguments = options.arguments;
  if (command.parameters == "[START]" && !arguments.empty() && !StartIndexArgument(arguments[0])) {
    UsageError(command.name + ": START must be a whole number from 0 to 2147483647, not '" + arguments[0] + "'");
  }
  if (options.urls.empty()) UsageError("no server: use --url URL, --servers FILE, -s NAME or set KESTROW_URL");
  const bool following = command.name == "log follow";
  if (following && options.urls.size() != 1) UsageError("log follow takes exactly one server");
  if (following && options.intervalMs < 100) UsageError("log follow: --interval must be at least 100 ms");
  const bool sharedPasswordNeeded =
      std::any_of(options.passwords.begin(), options.passwords.end(), [](const auto& own) { return !own; });
  const std::string password = command.needsPassword && sharedPasswordNeeded ? ThePassword(options) : std::string();
  if (following) return Follow(command, arguments, password, options);
  return RunOnAll(command, arguments, password, options);
}

}  // namespace
}  // namespace kestrow::cli

int main(int argc, char** argv) { return kestrow::cli::Main(argc, argv); }
