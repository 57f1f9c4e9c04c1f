// kestrow: administer game servers from a shell, through the kestrow library.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "completion.h"
#include "console.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "request_catcher.h"

namespace kestrow::cli {
namespace {

// The room each call has for its reply before the reply needs more: a longer reply is refused
// by the library as "Response too large" and copied whole from it (CopyLastReply) into room of
// its own size, so that many servers at once cost little memory until their replies arrive.
// Never 0, which would mean "no bound".
constexpr int kFirstReplyRoom = 64 << 10;
static_assert(kFirstReplyRoom > 0);

// Writes all of a text to a descriptor; a failed write to standard output (a full disk, a closed
// pipe) ends the tool with the system's reason and status 1, never as a success.
void Emit(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (descriptor != STDOUT_FILENO) return;  // nowhere left to say it
      const std::string reason = std::generic_category().message(wrote < 0 ? errno : EIO);
      Emit(STDERR_FILENO, "kestrow: cannot write to standard output: " + reason + "\n");
      std::_Exit(kExitOther);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// A text with each C1 control character (U+0080 to U+009F, the CSI U+009B among them) written
// as JSON writes an escaped character, \u009b: some terminals act on them as on ESC [, and
// players' names, chat and log lines are other people's text. Inside a JSON text they only occur
// within strings, where the escape means the same character.
std::string WithC1ControlsEscaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 0xF]};
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every line the tool prints goes through these, so that no text of a server's drives the terminal.
void Print(const std::string& line) { Emit(STDOUT_FILENO, WithC1ControlsEscaped(line) + "\n"); }
void Warn(const std::string& line) { Emit(STDERR_FILENO, WithC1ControlsEscaped(line) + "\n"); }

// Asks at the terminal with echo off; never from a pipe, where the text would be someone's data.
std::optional<std::string> PasswordFromTerminal() {
  const auto terminal = platform::Terminal::Open();
  if (terminal == nullptr) return std::nullopt;
  const auto password = terminal->Ask("Password: ", /*echo=*/false);
  terminal->Write("\n");
  return password;
}

std::string ThePassword(const Options& options) {
  if (options.passwordFile) return PasswordFromFile(*options.passwordFile);
  if (const char* password = std::getenv("KESTROW_PASSWORD")) {
    if (*password == '\0') UsageError("KESTROW_PASSWORD is set but empty: set it to the password, or unset it");
    return password;
  }
  if (auto typed = PasswordFromTerminal()) return *typed;
  UsageError("no password: set KESTROW_PASSWORD, use --password-file FILE, or run at a terminal");
}

// A text as the library shows a reply that is not JSON: printable ASCII but the backslash as
// it is, every other byte as \xNN.
std::string AsExcerpt(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return out;
}

// A text with every occurrence of the password replaced by "***": as sent, as it stands inside
// a JSON string, and each of these as the library's excerpt of a reply writes it (which may
// also cut it short before its closing "..."). Server bytes shown to a person may quote the
// request.
std::string Masked(std::string text, const std::string& password) {
  if (password.empty()) return text;
  std::string quoted = nlohmann::json(password).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  quoted = quoted.substr(1, quoted.size() - 2);
  const std::string forms[] = {password, quoted, AsExcerpt(password), AsExcerpt(quoted)};
  for (const std::string& secret : forms) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  constexpr std::string_view kCut = "...";
  if (text.size() > kCut.size() && text.compare(text.size() - kCut.size(), kCut.size(), kCut) == 0) {
    const std::size_t end = text.size() - kCut.size();
    for (const std::string& secret : forms) {
      for (std::size_t length = std::min(secret.size() - 1, end); length > 0; --length) {
        if (text.compare(end - length, length, secret, 0, length) == 0) {
          text.replace(end - length, length, "***");
          break;
        }
      }
    }
  }
  return text;
}

const char* CauseName(int cause) {
  static const char* const names[] = {"ok",       "timed out",   "could not connect",
                                      "could not resolve", "TLS failed", "transfer failed",
                                      "reply not JSON", "request not built", "reply too large",
                                      "invalid argument", "internal failure", "handle busy",
                                      "reply over the limit", "cancelled"};
  return cause >= 0 && cause < static_cast<int>(std::size(names)) ? names[cause] : "unknown";
}

// An HTTP status of 400 or above wins over a body that is not JSON: a proxy's 503 or 429 page
// is "try again later" (8), not a broken server (6).
int ExitStatusOf(int cause, int httpStatus) {
  if (cause == KESTROW_BAD_REPLY && httpStatus >= 400) return kExitHttpError;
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
    case KESTROW_REPLY_LIMIT:
      return kExitBadReply;
    case KESTROW_BAD_REQUEST:
      return kExitBadRequest;
    default:
      return kExitOther;
  }
}

struct Outcome {
  std::string text;       // the reply, or the library's failure text
  std::string noEffect;   // a reply that did nothing of what was asked: what it did not do
  std::string errorText;  // the library's account of a failure (LastErrorText)
  int cause = KESTROW_INTERNAL;
  int httpStatus = 0;
  double elapsedMs = 0;
  int exitStatus = kExitOther;
  std::string requestBody;  // --verbose: the request, the password as ***
};

// Calls on the library's engine: a pool with a few threads, however many servers there are.
class Engine {
 public:
  explicit Engine(std::size_t calls) : pool_(MakePool(ThreadsFor(calls))) {
    if (pool_ == nullptr) throw std::runtime_error("out of memory");
  }
  ~Engine() { FreePool(pool_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  kestrow_pool* pool() const { return pool_; }

  // Waits for `count` completions on the pool's ready descriptor, giving each to `take` as it
  // comes. Once `stop` is set (by a signal handler), the calls of `clients` still in flight are
  // cancelled, and their completions awaited as any other.
  void Await(std::size_t count, const std::function<void(const kestrow_completion&)>& take,
             const std::atomic<bool>* stop = nullptr, const std::vector<kestrow_client*>& clients = {}) {
    bool cancelled = false;
    for (std::size_t done = 0; done < count;) {
      platform::WaitForReady(PoolReadyHandle(pool_), stop != nullptr ? 50 : 1000);
      kestrow_completion batch[64];
      const int got = PollPool(pool_, batch, 64);
      for (int i = 0; i < got; ++i) take(batch[i]);
      done += static_cast<std::size_t>(got);
      if (stop != nullptr && *stop && !cancelled) {
        for (kestrow_client* client : clients) CancelCall(pool_, client);  // a finished one: no effect
        cancelled = true;
      }
    }
  }

 private:
  // One thread for each 128 servers, up to 8: a thread keeps up with far more transfers than
  // that, and a few threads spread the work of thousands.
  static int ThreadsFor(std::size_t calls) { return static_cast<int>(std::min<std::size_t>(calls / 128 + 1, 8)); }

  kestrow_pool* pool_;
};

class Session {
 public:
  Session(const std::string& url, const Options& options, const std::optional<std::string>& cacert = std::nullopt)
      : client_(MakeClient(url.c_str())), buffer_(kFirstReplyRoom) {
    if (client_ == nullptr) throw std::runtime_error("out of memory");
    SetResponseBufferSize(client_, kFirstReplyRoom);
    SetReplyLimit(client_, options.maxReplyBytes);  // 0: the library's ceiling
    SetTimeout(client_, options.timeoutMs);
    if (cacert) SetCertificateAuthority(client_, cacert->c_str());
  }
  ~Session() {
    own_.reset();  // before the client and buffer its calls use
    FreeClient(client_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Submits the command to the pool; false, with `failed` telling why, when it did not start.
  bool Submit(kestrow_pool* pool, const Command& command, const std::vector<std::string>& arguments,
              const std::string& password, void* tag, Outcome& failed) {
    start_ = std::chrono::steady_clock::now();
    try {
      const int cause = command.submit({pool, client_, buffer_.data(), arguments, password.c_str(), tag});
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
    outcome.text.assign(buffer_.data(), static_cast<std::size_t>(std::max(done.result, 0)));
    std::memset(buffer_.data(), 0, outcome.text.size());
    outcome.cause = done.failure;
    if (outcome.cause == KESTROW_TOO_LARGE) TakeWholeReply(outcome);
    outcome.httpStatus = done.httpStatus;
    outcome.errorText = LastErrorText(client_);
    outcome.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    outcome.exitStatus = ExitStatusOf(outcome.cause, outcome.httpStatus);
    return outcome;
  }

  // One call, waited for, on a pool of the session's own; cancelled once `stop` is set.
  Outcome Run(const Command& command, const std::vector<std::string>& arguments, const std::string& password,
              const std::atomic<bool>* stop = nullptr) {
    if (own_ == nullptr) own_ = std::make_unique<Engine>(1);
    Outcome outcome;
    if (Submit(own_->pool(), command, arguments, password, nullptr, outcome)) {
      own_->Await(1, [&](const kestrow_completion& done) { outcome = Finish(done); }, stop, {client_});
    }
    return outcome;
  }

  kestrow_client* client() const { return client_; }

 private:
  // A reply longer than the first room: the library kept it whole; copied into room of its size.
  void TakeWholeReply(Outcome& outcome) const {
    const int size = LastReplySize(client_);
    if (size <= 0) return;
    std::string whole(static_cast<std::size_t>(size), '\0');
    if (CopyLastReply(client_, whole.data(), size) != size) return;
    outcome.text = std::move(whole);
    outcome.cause = KESTROW_OK;
  }

  kestrow_client* client_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<Engine> own_;
};

// A URL as the tool shows it: the password of its user:password@ as ***.
std::string ShownUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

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

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether no_proxy (or NO_PROXY) exempts a host: "*", the host itself, or a domain it is in.
bool ExemptFromProxy(const std::string& host) {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::istringstream entries(value);
    for (std::string entry; std::getline(entries, entry, ',');) {
      entry.erase(0, entry.find_first_not_of(' '));
      entry.erase(entry.find_last_not_of(' ') + 1);
      if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
      if (entry == "*") return true;
      entry = LowerCase(entry);
      if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with("." + entry)))) return true;
    }
    return false;  // the first of the two that is set is the one read
  }
  return false;
}

// The proxy that the environment names for a URL, as libcurl picks it (http_proxy for http,
// https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY; no_proxy exempts hosts):
// "HOST:PORT (from VARIABLE)", or "" when the request goes straight to the server.
std::string ProxyFromEnvironment(const std::string& url) {
  const auto schemeEnd = url.find("://");
  const bool https = schemeEnd != std::string::npos && LowerCase(url.substr(0, schemeEnd)) == "https";
  if (ExemptFromProxy(LowerCase(HostAndPort(url).first))) return {};
  std::vector<const char*> names = https ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY"}
                                         : std::vector<const char*>{"http_proxy"};
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string proxy = value;
    auto [host, port] = HostAndPort(proxy);
    if (proxy.find("://") == std::string::npos && proxy.find(':') == std::string::npos) port = "1080";
    return host + ":" + port + " (from " + name + ")";
  }
  return {};
}

// The system's reason a libcurl message ends with, "(Connection refused)", in lower case.
std::string SystemReason(const std::string& errorText) {
  const auto open = errorText.rfind(" (");
  if (open == std::string::npos || errorText.back() != ')') return errorText;
  std::string reason = errorText.substr(open + 2, errorText.size() - open - 3);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// The proxy a failed call went through, as the library names it at the start of its text
// ("via the proxy HOST:PORT (from VARIABLE): ..."): "the proxy HOST:PORT (from VARIABLE)", or "".
std::string ProxyNamed(const std::string& errorText) {
  constexpr std::string_view kVia = "via the proxy ";
  if (errorText.rfind(kVia, 0) != 0) return {};
  const auto end = errorText.find("): ");
  return end == std::string::npos ? std::string() : "the proxy " + errorText.substr(kVia.size(), end + 1 - kVia.size());
}

// Whether a plain http:// request got what a TLS port gives one: nothing, a reset, or bytes
// that are no HTTP (a TLS alert).
bool SpokeTlsToPlainHttp(const Outcome& outcome, const std::string& url) {
  if (LowerCase(url.substr(0, 7)) != "http://" || !ProxyNamed(outcome.errorText).empty()) return false;
  for (const char* sign : {"Empty reply from server", "Connection reset by peer", "HTTP/0.9"}) {
    if (outcome.errorText.find(sign) != std::string::npos) return true;
  }
  return false;
}

// The most reply bytes one call takes: --max-reply, else the library's ceiling.
long long ReplyLimit(const Options& options) {
  return options.maxReplyBytes > 0 ? options.maxReplyBytes : KESTROW_DEFAULT_REPLY_LIMIT;
}

// What a person reads on standard error when a call failed.
std::string FailureMessage(const Outcome& outcome, const std::string& url, const Options& options) {
  const auto [host, port] = HostAndPort(url);
  const std::string proxy = ProxyNamed(outcome.errorText);
  switch (outcome.cause) {
    case KESTROW_CONNECT:
      return "could not connect to " + (proxy.empty() ? host + ":" + port : proxy) + " (" +
             SystemReason(outcome.errorText) + ")";
    case KESTROW_RESOLVE:
      return "could not resolve " + (proxy.empty() ? host : proxy);
    case KESTROW_TLS:
      return "TLS handshake with " + host + " failed: " + outcome.errorText +
             " (--cacert FILE trusts a private certificate authority)";
    case KESTROW_TIMEOUT:
      return "timed out after " + std::to_string(options.timeoutMs > 0 ? options.timeoutMs : 1000) +
             " ms (--timeout MS allows longer)";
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
      return "the transfer failed: " + outcome.errorText + (SpokeTlsToPlainHttp(outcome, url) ?
             " (" + host + ":" + port + " may be a TLS port: try the URL with https://)" : "");
    case KESTROW_REPLY_LIMIT:
      return "the reply was too long: the reply passed the ceiling of " + std::to_string(ReplyLimit(options)) +
             " bytes for one reply, and the transfer was ended there (--max-reply BYTES raises it)";
    default:
      return outcome.text;
  }
}

// "HTTP 401 (wrong password?)": what a reply with a status of 400 or above means.
std::string HttpFailure(int httpStatus) {
  const char* hint = httpStatus == 401 || httpStatus == 403 ? " (wrong password?)" : "";
  return "HTTP " + std::to_string(httpStatus) + hint;
}

// A log line as a terminal may show it: control bytes written as the JSON text of `log live`
// writes them (\n, \t, \u001b, ...), every other byte as it is. Log lines carry players' text.
std::string WithControlsEscaped(const std::string& line) {
  std::string out;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) >= 0x20) {
      out += c;
      continue;
    }
    const std::string escaped = nlohmann::json(std::string(1, c)).dump();
    out += escaped.substr(1, escaped.size() - 2);
  }
  return out;
}

// The reply as --output asks for it: JSON (indented or not, coloured or not), the lines of a
// command that has lines (text; any other command: JSON), or aligned columns (table).
std::string ReplyAsAsked(const std::string& reply, const Command& command, const Options& options) {
  if (options.output == "table") {
    std::string table = AlignedColumns(TableRows(reply), TerminalColumns());
    if (!table.empty()) table.pop_back();
    return table;
  }
  if (options.output == "text") {
    if (const auto lines = TextForm(command.name, reply)) {
      std::string text;
      for (const auto& line : *lines) text += (text.empty() ? "" : "\n") + WithControlsEscaped(line);
      return text;
    }
  }
  return Printable(reply, options.pretty, ColourWanted(STDOUT_FILENO));
}

// A reply that says the server did nothing of what was asked: `kick` of IDs no player has.
std::string NoEffectOf(const Command& command, const Outcome& outcome) {
  if (command.name != "kick" || outcome.cause != KESTROW_OK || outcome.httpStatus >= 400) return {};
  const auto document = nlohmann::json::parse(outcome.text, nullptr, false);
  if (!document.is_object() || !document.contains("Kicked") || !document["Kicked"].is_array() ||
      !document["Kicked"].empty()) {
    return {};
  }
  return "kicked nobody: no player on the server has those IDs";
}

std::string Label(const Server& server) { return server.name.empty() ? ShownUrl(server.url) : server.name; }

// One line of JSON for one server of several: its profile name, URL and exit status, and its
// reply or what went wrong.
std::string ServerLine(const Outcome& outcome, const Server& server, const std::string& password,
                       const Options& options) {
  nlohmann::json line = nlohmann::json::object();
  if (!server.name.empty()) line["server"] = server.name;
  line["url"] = ShownUrl(server.url);
  line["exitStatus"] = outcome.exitStatus;
  if (outcome.cause == KESTROW_OK) {
    line["httpStatus"] = outcome.httpStatus;
    line["reply"] = nlohmann::json::parse(outcome.text, nullptr, false);
    if (outcome.httpStatus >= 400) line["error"] = HttpFailure(outcome.httpStatus);
    if (!outcome.noEffect.empty()) line["error"] = outcome.noEffect;
  } else {
    line["error"] = Masked(FailureMessage(outcome, server.url, options), password);
  }
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What one server's call shows: its reply on standard output, as the server sent it (it is the
// data asked for), and on standard error what went wrong, the password masked.
// What one server of several gave, in a few words: the failure, or the reply on one line.
std::string Summary(const Outcome& outcome, const Server& server, const std::string& password, const Options& options) {
  if (outcome.cause != KESTROW_OK) return Masked(FailureMessage(outcome, server.url, options), password);
  if (!outcome.noEffect.empty()) return outcome.noEffect;
  return (outcome.httpStatus >= 400 ? HttpFailure(outcome.httpStatus) + ": " : "") + outcome.text;
}

// One server's lines of several, in --output text: each line of its reply after its name.
void PrintPrefixed(const Outcome& outcome, const Command& command, const Server& server, const std::string& password,
                   const Options& options) {
  const auto lines = outcome.cause == KESTROW_OK && outcome.noEffect.empty() ? TextForm(command.name, outcome.text)
                                                                              : std::nullopt;
  if (!lines) {
    Print(Label(server) + ": " + Summary(outcome, server, password, options));
    return;
  }
  for (const auto& line : *lines) Print(Label(server) + ": " + WithControlsEscaped(line));
}

void Report(const Outcome& outcome, const Command& command, const Server& server, const std::string& password,
            const Options& options, bool several, bool showReply = true) {
  const std::string url = ShownUrl(server.url);
  if (!showReply) {
    // the caller shows it (one row of a table)
  } else if (several && options.output == "text") {
    PrintPrefixed(outcome, command, server, password, options);
  } else if (several) {
    Print(ServerLine(outcome, server, password, options));
  } else if (outcome.cause == KESTROW_OK) {
    Print(ReplyAsAsked(outcome.text, command, options));
    if (outcome.httpStatus >= 400) Warn(AsFailure(url + ": " + HttpFailure(outcome.httpStatus), ColourWanted(STDERR_FILENO)));
    if (!outcome.noEffect.empty()) Warn(AsFailure(url + ": " + outcome.noEffect, ColourWanted(STDERR_FILENO)));
  } else {
    Warn(AsFailure(url + ": " + Masked(FailureMessage(outcome, url, options), password), ColourWanted(STDERR_FILENO)));
  }
  if (options.verbose) {
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.1f ms", outcome.elapsedMs);
    if (const std::string proxy = ProxyFromEnvironment(server.url); !proxy.empty()) {
      Warn("kestrow: through the proxy " + proxy + " (no_proxy lists the hosts that bypass it)");
    }
    if (!outcome.requestBody.empty()) {
      Warn("> POST " + url + "\n> Content-Type: application/json\n> " + outcome.requestBody);
    }
    Warn(outcome.httpStatus > 0 ? "< HTTP " + std::to_string(outcome.httpStatus)
                                : "< no reply: " + Masked(FailureMessage(outcome, url, options), password));
    Warn("kestrow: " + command.name + " on " + url + ": " + timing + ", HTTP " + std::to_string(outcome.httpStatus) +
         ", " + CauseName(outcome.cause));
  }
}

std::string PasswordFor(const Server& server, const std::string& shared) { return server.password.value_or(shared); }

const std::optional<std::string>& CertificateAuthorityFor(const Server& server, const Options& options) {
  return server.cacert ? server.cacert : options.cacert;
}

std::atomic<bool> interrupted{false};

void OnInterrupt() { interrupted = true; }

// Every server's call at once on the engine, then one report for each, in the order given.
// Ctrl-C (or SIGTERM) cancels the calls still in flight: each server that answered is still
// reported, and those that had not are named on standard error.
int RunOnAll(const Command& command, const std::vector<std::string>& arguments,
             const std::string& password, const Options& options, const std::string& requestBody) {
  platform::OnInterrupt(OnInterrupt);
  const std::size_t count = options.servers.size();
  std::vector<Outcome> outcomes(count);
  for (auto& outcome : outcomes) outcome.cause = KESTROW_CANCELLED;  // until it is submitted and answered
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<kestrow_client*> clients;
  Engine engine(count);
  std::size_t submitted = 0;
  for (std::size_t i = 0; i < count && !interrupted; ++i) {
    sessions.push_back(
        std::make_unique<Session>(options.servers[i].url, options, CertificateAuthorityFor(options.servers[i], options)));
    clients.push_back(sessions[i]->client());
    if (sessions[i]->Submit(engine.pool(), command, arguments, PasswordFor(options.servers[i], password),
                            reinterpret_cast<void*>(i), outcomes[i])) {
      ++submitted;
    }
  }
  engine.Await(
      submitted,
      [&](const kestrow_completion& done) {
        const auto i = reinterpret_cast<std::size_t>(done.tag);
        outcomes[i] = sessions[i]->Finish(done);
        outcomes[i].noEffect = NoEffectOf(command, outcomes[i]);
        if (!outcomes[i].noEffect.empty()) outcomes[i].exitStatus = kExitOther;
      },
      &interrupted, clients);
  for (auto& outcome : outcomes) outcome.requestBody = requestBody;
  const bool several = options.servers.size() > 1;
  const bool asTable = several && options.output == "table";
  std::vector<std::vector<std::string>> table{{"SERVER", "EXIT", "HTTP", "RESULT"}};
  bool anyFailed = false;
  std::string unfinished;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Server& server = options.servers[i];
    if (outcomes[i].cause == KESTROW_CANCELLED) {
      unfinished += (unfinished.empty() ? "" : ", ") + Label(server);
      continue;
    }
    Report(outcomes[i], command, server, PasswordFor(server, password), options, several, !asTable);
    if (asTable) {
      table.push_back({Label(server), std::to_string(outcomes[i].exitStatus), std::to_string(outcomes[i].httpStatus),
                       Summary(outcomes[i], server, PasswordFor(server, password), options)});
    }
    anyFailed = anyFailed || outcomes[i].exitStatus != kExitOk;
  }
  if (asTable) Emit(STDOUT_FILENO, WithC1ControlsEscaped(AlignedColumns(table, TerminalColumns())));
  if (!unfinished.empty()) {
    Warn("kestrow: interrupted; not finished: " + unfinished +
         (command.kind == Kind::kWrite ? " (a change sent there may or may not have been carried out)" : ""));
  }
  if (interrupted) return kExitInterrupted;
  if (several) return anyFailed ? kExitOther : kExitOk;
  return outcomes[0].exitStatus;
}

// True once the reader of standard output has gone (a closed pipe: `kestrow log follow | head`).
bool ReaderGone() { return platform::StandardOutputReaderGone(); }

// A live-log reply: the lines it brings (each element of its first array; strings as they are)
// and the start index of the next poll (its NextIndex, else the start moved past those lines).
struct LiveLog {
  std::vector<std::string> lines;
  int next;
};

LiveLog ReadLiveLog(const std::string& reply, int start) {
  LiveLog log{{}, start};
  const auto document = nlohmann::json::parse(reply, nullptr, false);
  if (!document.is_object()) return log;
  for (const auto& member : document) {
    if (!member.is_array()) continue;
    for (const auto& line : member) {
      log.lines.push_back(line.is_string() ? line.get<std::string>()
                                           : line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    log.next = start + static_cast<int>(member.size());
    break;
  }
  const auto next = document.find("NextIndex");
  if (next != document.end() && next->is_number_integer() && next->get<long long>() >= 0 &&
      next->get<long long>() <= INT_MAX) {
    log.next = static_cast<int>(next->get<long long>());
  }
  return log;
}

// Sleeps for the interval between polls, in steps, so that Ctrl-C or a gone reader ends it soon.
bool WaitForNextPoll(int intervalMs) {
  for (int waited = 0; waited < intervalMs; waited += 50) {
    if (interrupted || ReaderGone()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, intervalMs - waited)));
  }
  return !interrupted && !ReaderGone();
}

// One server's live log as log follow reads it: where its next poll starts, and whether it is
// still followed.
struct Followed {
  const Server* server;
  std::unique_ptr<Session> session;
  std::string password;
  int start = 0;
  bool polled = false;     // a first reply may move a start past the log's end back to its end
  bool atOnce = false;     // the poll after a restart was seen comes without waiting
  bool stopped = false;    // the server refused, or its log is too long for one reply
  Outcome outcome;
};

// A followed line as it is printed: alone for one server; with several, after the server's
// name (text, table) or as a JSON line with "server" and "url" (json).
std::string FollowedLine(const std::string& line, const Server& server, const Options& options, bool several) {
  if (!several) return WithControlsEscaped(line);
  if (options.output != "json") return Label(server) + ": " + WithControlsEscaped(line);
  nlohmann::json shown = {{"url", ShownUrl(server.url)}, {"line", line}};
  if (!server.name.empty()) shown["server"] = server.name;
  return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What one poll of one server brought: its new lines printed, its next start moved on. Returns
// the status to end with when it stops being followed.
std::optional<int> TakePoll(Followed& each, const Command& command, const Options& options, bool several, long poll,
                            bool tail) {
  const Outcome& outcome = each.outcome;
  const Server& server = *each.server;
  if (outcome.exitStatus != kExitOk) {
    Report(outcome, command, server, each.password, options, false);
    if (outcome.cause == KESTROW_OK) return outcome.exitStatus;  // the server refused: polling again changes nothing
    if (outcome.cause == KESTROW_REPLY_LIMIT || outcome.cause == KESTROW_TOO_LARGE) {
      // Each poll would fetch the same too long text again: stop.
      Warn("kestrow: log follow: the live log from line " + std::to_string(each.start) +
           " is longer than one reply may be; stopped (--max-reply BYTES raises the limit, START skips lines)");
      return outcome.exitStatus;
    }
    return std::nullopt;  // a failed transfer: the next poll tries again
  }
  const LiveLog log = ReadLiveLog(outcome.text, each.start);
  if (options.verbose) {
    Warn("kestrow: log follow on " + ShownUrl(server.url) + ": poll " + std::to_string(poll + 1) + " from line " +
         std::to_string(each.start) + ": HTTP " + std::to_string(outcome.httpStatus) + ", " +
         std::to_string(log.lines.size()) + " lines, next from line " + std::to_string(log.next));
  }
  if (each.polled && log.next < each.start) {
    // The server's log started again (it restarted): follow the new one from its first line.
    Warn("kestrow: " + ShownUrl(server.url) + ": the live log started again (its index went back from " +
         std::to_string(each.start) + " to " + std::to_string(log.next) + "); following it from line 0");
    each.start = 0;
    each.atOnce = true;
    return std::nullopt;
  }
  const auto wanted = static_cast<std::size_t>(options.tailLines);
  const std::size_t skipped = tail && !each.polled && log.lines.size() > wanted ? log.lines.size() - wanted : 0;
  for (std::size_t i = skipped; i < log.lines.size(); ++i) Print(FollowedLine(log.lines[i], server, options, several));
  each.start = log.next;
  each.polled = true;
  return std::nullopt;
}

// Polls the live log of every server given, all at once each round, until Ctrl-C, --polls, the
// reader's going, or every server has stopped.
int Follow(const Command& command, const std::vector<std::string>& arguments, const std::string& password,
           const Options& options) {
  platform::OnInterrupt(OnInterrupt);
  const bool several = options.servers.size() > 1;
  // Like tail -f: the last lines of the log first (-n N), unless START or --from-start is given.
  const bool tail = arguments.empty() && !options.fromStart;
  std::vector<Followed> followed;
  std::vector<kestrow_client*> clients;
  for (const auto& server : options.servers) {
    followed.push_back({.server = &server,
                        .session = std::make_unique<Session>(server.url, options, CertificateAuthorityFor(server, options)),
                        .password = PasswordFor(server, password),
                        .start = StartIndex(arguments),
                        .polled = false,
                        .atOnce = false,
                        .stopped = false,
                        .outcome = {}});
    clients.push_back(followed.back().session->client());
  }
  Engine engine(followed.size());
  int status = kExitOk;
  bool anyFailed = false;
  for (long done = 0; options.polls == 0 || done < options.polls; ++done) {
    const bool atOnce = std::any_of(followed.begin(), followed.end(), [](const Followed& f) { return f.atOnce; });
    if (interrupted || (done > 0 && !atOnce && !WaitForNextPoll(options.intervalMs))) break;
    std::size_t submitted = 0;
    for (std::size_t i = 0; i < followed.size(); ++i) {
      Followed& each = followed[i];
      if (each.stopped || (atOnce && !each.atOnce)) continue;
      each.atOnce = false;
      if (each.session->Submit(engine.pool(), command, {std::to_string(each.start)}, each.password,
                               reinterpret_cast<void*>(i), each.outcome)) {
        ++submitted;
      } else {
        each.outcome.cause = KESTROW_CANCELLED;  // not started: nothing to take this round
      }
    }
    bool cancelled = false;
    engine.Await(
        submitted,
        [&](const kestrow_completion& completion) {
          Followed& each = followed[reinterpret_cast<std::size_t>(completion.tag)];
          each.outcome = each.session->Finish(completion);
          cancelled = cancelled || each.outcome.cause == KESTROW_CANCELLED;
        },
        &interrupted, clients);
    if (cancelled || interrupted) break;  // Ctrl-C: no line for a cancelled call
    for (auto& each : followed) {
      if (each.stopped || each.outcome.cause == KESTROW_CANCELLED) continue;
      status = each.outcome.exitStatus;
      if (const auto end = TakePoll(each, command, options, several, done, tail)) {
        each.stopped = true;
        status = *end;
        anyFailed = true;
      }
      anyFailed = anyFailed || status != kExitOk;
    }
    if (std::all_of(followed.begin(), followed.end(), [](const Followed& f) { return f.stopped; })) break;
  }
  // Stopped by Ctrl-C (or SIGTERM): the shell's status for a command ended by SIGINT.
  if (interrupted) return kExitInterrupted;
  if (several) return anyFailed ? kExitOther : kExitOk;
  return status;
}

// A request body with its "Password" member's value as ***: raw's text may carry one of its own.
std::string MaskedPasswordMember(const std::string& body) {
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object() || !document.contains("Password") || !document["Password"].is_string()) return body;
  return Masked(body, document["Password"].get<std::string>());
}

// A command's request body, built by the library as for a server but taken by a loopback
// endpoint of the tool's own, with the password as ***: what --dry-run and --verbose show.
// Called before any thread is started: it sets no_proxy for its own loopback request alone.
std::string RequestBody(const Command& command, const std::vector<std::string>& arguments, const Options& options) {
  std::optional<std::string> saved[2];
  const char* const names[2] = {"no_proxy", "NO_PROXY"};
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
    platform::SetVariable(names[i], "*");
  }
  Options patient = options;
  patient.timeoutMs = 10000;
  RequestCatcher catcher;
  Session session(catcher.Url(), patient);
  const Outcome outcome = session.Run(
      command, command.name == "log follow" && arguments.empty() ? std::vector<std::string>{"0"} : arguments, "***");
  // A request the library would not build (a text that is not UTF-8, say) was sent nowhere:
  // refused at once, with the library's reason.
  const bool built = outcome.cause != KESTROW_BAD_REQUEST && outcome.cause != KESTROW_INVALID_ARGUMENT;
  if (!built) catcher.Abandon();
  std::string body = MaskedPasswordMember(catcher.Body());
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) {
      platform::SetVariable(names[i], *saved[i]);
    } else {
      platform::UnsetVariable(names[i]);
    }
  }
  if (!built) {
    throw InputError(command.name + ": the request cannot be sent: " +
                         (outcome.errorText.empty() ? outcome.text : outcome.errorText) + " (nothing sent)",
                     ExitStatusOf(outcome.cause, 0));
  }
  return body;
}

// --dry-run: each server's request; nothing reaches a server, and no password is read or asked for.
int DryRun(const std::string& body, const Options& options) {
  for (const auto& server : options.servers) Print("POST " + ShownUrl(server.url) + " " + body);
  return kExitOk;
}

// Asks once before a destructive command runs on several servers (--yes: not at all). The
// question goes to the terminal itself, not to standard input or error, which may be a script's
// data or a log file. Where there is no terminal to ask at, the command needs --yes, and is
// otherwise a usage error with nothing sent.
void ConfirmSeveral(const Command& command, const Options& options) {
  if (options.servers.size() < 2 || options.yes || !AsksFirst(command, options.arguments)) return;
  const std::string what = command.name + " on " + std::to_string(options.servers.size()) + " servers";
  const auto terminal = platform::Terminal::Open();
  if (terminal == nullptr) {
    UsageError(what + " asks first, and there is no terminal to ask at: add --yes to run it on all of them");
  }
  std::string names;
  for (const auto& server : options.servers) {
    names += "\n  " + (server.name.empty() ? ShownUrl(server.url) : server.name + " (" + ShownUrl(server.url) + ")");
  }
  const std::string answer =
      terminal->Ask(WithC1ControlsEscaped("kestrow: " + what + ":" + names + "\nRun it on all of them? [y/N] "),
                    /*echo=*/true)
          .value_or("");
  if (answer != "y" && answer != "Y" && answer != "yes") {
    Warn("kestrow: nothing sent");
    std::exit(kExitOther);
  }
}

bool IsPlayerId(const std::string& argument) {
  return !argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos;
}

const Command& CommandNamed(const std::string& name) {
  const auto& commands = Commands();
  return *std::find_if(commands.begin(), commands.end(), [&](const Command& each) { return each.name == name; });
}

struct Player {
  std::string id, name;
};

// The server's players; with `quiet` unset, a failure to get them is reported and ends the tool.
std::vector<Player> PlayersOn(const Server& server, const std::string& password, const Options& options,
                              bool quiet = false) {
  Session session(server.url, options, CertificateAuthorityFor(server, options));
  const Command& players = CommandNamed("players");
  const Outcome outcome = session.Run(players, {}, password);
  if (outcome.exitStatus != kExitOk && quiet) return {};
  if (outcome.exitStatus != kExitOk) {
    Warn("kestrow: player names are looked up in the player list, which could not be had:");
    Report(outcome, players, server, password, options, false);
    std::exit(outcome.exitStatus);
  }
  std::vector<Player> found;
  const auto document = nlohmann::json::parse(outcome.text, nullptr, false);
  if (!document.is_object() || !document.contains("Players") || !document["Players"].is_array()) return found;
  for (const auto& each : document["Players"]) {
    if (each.is_object() && each.contains("ID") && each.contains("Name") && each["Name"].is_string()) {
      found.push_back({each["ID"].is_string() ? each["ID"].get<std::string>() : each["ID"].dump(),
                       each["Name"].get<std::string>()});
    }
  }
  return found;
}

std::string Listed(const std::vector<Player>& players) {
  std::string text;
  for (const auto& player : players) text += (text.empty() ? "" : ", ") + player.name + " (" + player.id + ")";
  return text.empty() ? "nobody" : text;
}

// The ID of the player a name means: an ID as it is, the exact name, else the one name that
// matches case aside; no match or several is a usage error listing the candidates.
std::string IdOfPlayer(const std::string& command, const std::string& name, const std::vector<Player>& players) {
  for (const auto& player : players) {
    if (player.id == name) return name;  // an ID that is not a number, as some servers give
  }
  for (const auto& player : players) {
    if (player.name == name) return player.id;
  }
  std::vector<Player> alike;
  for (const auto& player : players) {
    if (LowerCase(player.name) == LowerCase(name)) alike.push_back(player);
  }
  if (alike.size() == 1) return alike[0].id;
  if (alike.empty()) {
    UsageError(command + ": no player named '" + name + "' on the server (its players: " + Listed(players) + ")");
  }
  UsageError(command + ": '" + name + "' could be " + Listed(alike) + ": give the ID");
}

// A command's player IDs, each argument that is not an ID looked up by name in the player list.
std::vector<std::string> WithPlayerIds(const Command& command, std::vector<std::string> arguments,
                                       const std::string& password, const Options& options) {
  if (command.parameters != "ID..." || std::all_of(arguments.begin(), arguments.end(), IsPlayerId)) return arguments;
  if (options.servers.size() != 1) {
    UsageError(command.name + ": player names are looked up on one server; with several, give IDs");
  }
  const Server& server = options.servers[0];
  const auto players = PlayersOn(server, PasswordFor(server, password), options);
  for (auto& argument : arguments) {
    if (!IsPlayerId(argument)) argument = IdOfPlayer(command.name, argument, players);
  }
  return arguments;
}

// The console: the password asked for once (when one is shared and none is given), then each
// line run as a command of the tool.
// The command line without --password-file and its value: the console has read it.
std::vector<std::string> WithoutPasswordFile(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--password-file") {
      ++i;
    } else if (given[i].rfind("--password-file=", 0) != 0) {
      kept.push_back(given[i]);
    }
  }
  return kept;
}

int Console(const Options& options) {
  const bool sharedPasswordNeeded = std::any_of(options.servers.begin(), options.servers.end(),
                                                [](const Server& server) { return !server.password; });
  // Read once (asked at the terminal, or from --password-file, standard input included), then
  // given to each command the console runs as $KESTROW_PASSWORD.
  const std::string password = sharedPasswordNeeded ? ThePassword(options) : std::string();
  if (sharedPasswordNeeded) platform::SetVariable("KESTROW_PASSWORD", password);
  ConsoleSetup setup;
  setup.program = platform::OwnProgram();
  if (setup.program.empty()) throw std::runtime_error("cannot find the tool's own program");
  setup.globalArguments = WithoutPasswordFile(options.given);
  const Server& first = options.servers[0];
  const auto [host, port] = HostAndPort(first.url);
  setup.serverName = options.servers.size() > 1 ? std::to_string(options.servers.size()) + " servers"
                     : first.name.empty()      ? host + ":" + port
                                               : first.name;
  if (options.servers.size() == 1) {
    setup.playerNames = [&options, &first, password] {
      std::vector<std::string> names;
      for (const auto& player : PlayersOn(first, PasswordFor(first, password), options, true)) names.push_back(player.name);
      return names;
    };
  }
  return RunConsole(setup);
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
  if (options.profileNames) {
    for (const auto& name : ProfileNames()) Print(name);
    return kExitOk;
  }
  if (options.profileEdit) return EditProfiles(*options.profileEdit);
  if (options.console) return Console(options);
  if (options.manPage) {
    Emit(STDOUT_FILENO, ManPage());
    return kExitOk;
  }
  if (options.command == nullptr) {
    Emit(STDOUT_FILENO, HelpText());
    return kExitUsage;
  }
  const Command& command = *options.command;
  const std::vector<std::string>& arguments = options.arguments;
  const bool following = command.name == "log follow";
  if (following && options.intervalMs < 100) UsageError("log follow: --interval must be at least 100 ms");
  if (options.prettyAsked && options.servers.size() > 1) {
    UsageError("--pretty: with several servers each prints one line of JSON; leave --pretty out");
  }
  try {
    ReadInputs(command, arguments);
  } catch (const InputError& error) {
    Warn(AsFailure(std::string("kestrow: ") + error.what(), ColourWanted(STDERR_FILENO)));
    return error.exitStatus;
  }
  std::string requestBody;
  try {
    if (options.dryRun || options.verbose) requestBody = RequestBody(command, arguments, options);
  } catch (const InputError& error) {
    Warn(AsFailure(std::string("kestrow: ") + error.what(), ColourWanted(STDERR_FILENO)));
    return error.exitStatus;
  }
  if (options.dryRun) return DryRun(requestBody, options);
  ConfirmSeveral(command, options);
  const bool sharedPasswordNeeded = std::any_of(options.servers.begin(), options.servers.end(),
                                                [](const Server& server) { return !server.password; });
  const std::string password =
      SendsPassword(command, arguments) && sharedPasswordNeeded ? ThePassword(options) : std::string();
  if (following) return Follow(command, arguments, password, options);
  return RunOnAll(command, WithPlayerIds(command, arguments, password, options), password, options, requestBody);
}

}  // namespace
}  // namespace kestrow::cli

int main(int argc, char** argv) {
  try {
    std::vector<std::string> arguments = kestrow::cli::platform::ArgumentsOf(argc, argv);
    std::vector<char*> words;
    for (auto& argument : arguments) words.push_back(argument.data());
    words.push_back(nullptr);
    return kestrow::cli::Main(argc, words.data());
  } catch (const std::exception& failure) {  // never a library's exception text as an abort
    kestrow::cli::Warn(std::string("kestrow: internal failure: ") + failure.what());
    return kestrow::cli::kExitOther;
  }
}
