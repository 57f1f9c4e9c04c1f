// The tool's system layer on Linux and other POSIX systems (see platform.h).
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// libedit's readline interface (BSD licence).
#include <editline/readline.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kestrow::cli::platform {

std::vector<std::string> ArgumentsOf(int argc, char** argv) { return {argv, argv + argc}; }

bool IsTerminal(int descriptor) { return isatty(descriptor) == 1; }

bool ShowsColour(int descriptor) { return IsTerminal(descriptor); }

std::size_t TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

bool StandardOutputReaderGone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  // The poll asks for no events because errors and hang-ups are reported regardless, and its zero
  // timeout makes it return at once.
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void WaitForReady(std::intptr_t handle, int timeoutMs) {
  pollfd ready{static_cast<int>(handle), POLLIN, 0};
  // The result is dropped, so a return may mean ready, timed out or interrupted by a signal; the
  // caller has to look for itself.
  poll(&ready, 1, timeoutMs);
}

namespace {

void (*interruptHandler)() = nullptr;

void CallInterruptHandler(int) { interruptHandler(); }

}  // namespace

void OnInterrupt(void (*handler)()) {
  // Stored before the signals are hooked, since CallInterruptHandler calls the pointer without
  // testing it.
  interruptHandler = handler;
  std::signal(SIGINT, CallInterruptHandler);
  std::signal(SIGTERM, CallInterruptHandler);
}

void IgnoreInterruptsHere() {
  // Ignored signals stay ignored across fork and exec, which is why RunAndWait sets both back to
  // their default in the child.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
}

namespace {

// The terminal's settings while a text is read with echo off, to be given back however the
// reading ends: Ctrl-C there restores echo before the tool stops, whoever started it.
struct Silenced {
  // At -1 no silent reading is under way, and RestoreEchoAndStop leaves the terminal alone.
  int descriptor = -1;
  termios saved{};
};
// Shared between Ask and the signal handler, which is handed nothing but the signal's number.
Silenced silenced;

void RestoreEchoAndStop(int signal) {
  if (silenced.descriptor >= 0) tcsetattr(silenced.descriptor, TCSAFLUSH, &silenced.saved);
  const char newline = '\n';
  if (silenced.descriptor >= 0) (void)!write(silenced.descriptor, &newline, 1);
  // With the default action back, raising the same signal ends the tool by that signal, so whoever
  // started it sees the true cause. The signal is held back while its own handler runs and takes
  // effect when that returns.
  std::signal(signal, SIG_DFL);
  raise(signal);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class Tty final : public Terminal {
 public:
  explicit Tty(FILE* file) : file_(file) {}
  ~Tty() override { std::fclose(file_); }

  void Write(const std::string& text) override {
    std::fputs(text.c_str(), file_);
    // The prompt has no line end to push it out, and a stream open for both reading and writing
    // must be flushed before a read follows a write.
    std::fflush(file_);
  }

  std::optional<std::string> Ask(const std::string& prompt, bool echo) override {
    const int descriptor = fileno(file_);
    termios saved{};
    // If the settings cannot be read there is nothing to restore later, so echo is left as it is
    // and the signals are not touched.
    const bool silence = !echo && tcgetattr(descriptor, &saved) == 0;
    if (silence) {
      // The settings, then the descriptor, then the handlers: a signal arriving in between must
      // not find a handler with nothing to restore. All of this comes before echo goes off.
      silenced.saved = saved;
      silenced.descriptor = descriptor;
      for (const int each : kEndingSignals) std::signal(each, RestoreEchoAndStop);
      termios quiet = saved;
      // Only echo is cleared; the terminal still hands over whole lines, so backspace works while
      // typing.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also throws away input typed but not yet read, so earlier keystrokes do not
      // become part of the answer.
      tcsetattr(descriptor, TCSAFLUSH, &quiet);
    }
    Write(prompt);
    char line[4096];
    // The outcome is kept rather than returned at once, because echo must be given back at the end
    // of input too.
    const bool read = std::fgets(line, sizeof line, file_) != nullptr;
    if (silence) {
      // Echo comes back while the handlers are still in place; a signal at this point merely
      // restores the same settings again.
      tcsetattr(descriptor, TCSAFLUSH, &saved);
      silenced.descriptor = -1;
      for (const int each : kEndingSignals) std::signal(each, SIG_DFL);
    }
    if (!read) return std::nullopt;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  FILE* file_;
};

}  // namespace

std::unique_ptr<Terminal> Terminal::Open() {
  FILE* file = std::fopen("/dev/tty", "r+");
  if (file == nullptr) return nullptr;
  return std::make_unique<Tty>(file);
}

void SetVariable(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

void UnsetVariable(const std::string& name) { unsetenv(name.c_str()); }

std::string OwnProgram() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  // readlink writes no terminating zero, so the string is built from the returned length.
  return std::string(self, static_cast<std::size_t>(length));
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string DefaultProfilePath() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return std::string(config) + "/kestrow/servers.json";
  }
  return HomeFolder() + "/.config/kestrow/servers.json";
}

std::string DefaultHistoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The specification wants an absolute path here, so an empty or relative XDG_STATE_HOME is
  // passed over. With it unset and HOME=/home/a the result is
  // /home/a/.local/state/kestrow/history.
  const std::string folder =
      state != nullptr && *state == '/' ? std::string(state) + "/kestrow" : HomeFolder() + "/.local/state/kestrow";
  return folder + "/history";
}

const char* ProfileFilesHelp() {
  return "$KESTROW_PROFILES, else $XDG_CONFIG_HOME/kestrow/servers.json, else\n~/.config/kestrow/servers.json";
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsSeparator(char c) { return c == '/'; }

std::string CurrentFolder() {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return "";
  return here;
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int OpenForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int CreatePrivateFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only for a file it creates; an existing file keeps its old mode
  // until this call.
  if (descriptor >= 0) fchmod(descriptor, 0600);
  return descriptor;
}

bool FlushAndClose(int descriptor) {
  if (fsync(descriptor) != 0) {
    // close may overwrite errno, and the caller should see why the flush failed. The descriptor is
    // closed on both paths.
    const int error = errno;
    close(descriptor);
    errno = error;
    return false;
  }
  return close(descriptor) == 0;
}

// rename swaps the name in one step, so a reader finds the old file or the new one, never a part.
// Both paths must be on the same file system.
bool MoveOver(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

void MakePrivate(const std::string& path) { chmod(path.c_str(), 0600); }

void RunAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  // execv wants writable, null-terminated words, so the arguments are copied; `words` must not
  // change once its pointers are taken.
  std::vector<std::string> words = arguments;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  // Sends out what the tool has printed so far before the child's own output can appear.
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "kestrow: cannot start the command: " << std::strerror(errno) << "\n";
    return;
  }
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execv(program.c_str(), pointers.data());
    std::fprintf(stderr, "kestrow: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice. Shells use 127 as well for a command that cannot be run.
    _exit(127);
  }
  int status = 0;
  // A signal caught by the tool can interrupt the wait, so it starts again until the child has
  // ended.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

const LineReader::Completer* completer = nullptr;  // for libedit's callbacks, which take no context
std::vector<std::string> candidates;  // what the word being completed may become

// The library calls this with state 0 for a new word, then with other values until it gets
// nullptr, so `next` must survive between calls. For "l" and the candidates log, profile, list it
// gives log, list, nullptr. Each result is a strdup copy because the library frees it.
char* NextCandidate(const char* text, int state) {
  static std::size_t next;
  if (state == 0) next = 0;
  const std::size_t length = std::strlen(text);
  while (next < candidates.size()) {
    const std::string& candidate = candidates[next++];
    if (candidate.compare(0, length, text) == 0) return strdup(candidate.c_str());
  }
  return nullptr;
}

char** Complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file names in their place
  // `start` is where the word begins in the line, so the completer sees only what stands before
  // it: for "log fo" it gets "log ".
  candidates = (*completer)(std::string(rl_line_buffer, static_cast<std::size_t>(start)));
  return rl_completion_matches(text, NextCandidate);
}

}  // namespace

LineReader::LineReader(std::string historyPath, Completer complete)
    : historyPath_(std::move(historyPath)), complete_(std::move(complete)) {
  // Points at this object's own member, so only one reader can be in use at a time and it must
  // stay where it is; the class cannot be copied.
  completer = &complete_;
  rl_readline_name = "kestrow";
  // Keeps the library from installing signal handlers of its own over the tool's.
  rl_catch_signals = 0;
  rl_attempted_completion_function = Complete;
  read_history(historyPath_.c_str());
}

LineReader::~LineReader() {
  completer = nullptr;
  MakePrivate(historyPath_);
}

std::optional<std::string> LineReader::Read(const std::string& prompt) {
  char* typed = readline(prompt.c_str());
  if (typed == nullptr) return std::nullopt;
  std::string line = typed;
  // readline allocates each line with malloc and leaves it to the caller to free, once copied.
  std::free(typed);
  return line;
}

void LineReader::Remember(const std::string& line) {
  add_history(line.c_str());
  // The file is rewritten after each line, so the history does not depend on the tool ending
  // normally.
  write_history(historyPath_.c_str());
}

Socket ListenOnLoopback(int& port) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at zero, which makes the system pick a free one; getsockname then reads the
  // choice back into `address`. The tests run in order, and a failure at any of them closes the
  // socket if it was made.
  if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, 1) != 0 || getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listening >= 0) close(listening);
    return kNoSocket;
  }
  port = ntohs(address.sin_port);
  return listening;
}

Socket AcceptConnection(Socket listening) {
  const int connection = accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
  return connection < 0 ? kNoSocket : connection;
}

long Receive(Socket connection, char* into, std::size_t size) {
  return recv(static_cast<int>(connection), into, size, 0);
}

// MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a SIGPIPE that
// would end the tool. There is one send and no retry.
void SendOnce(Socket connection, const char* data, std::size_t size) {
  (void)!send(static_cast<int>(connection), data, size, MSG_NOSIGNAL);
}

void CloseSocket(Socket socket) { close(static_cast<int>(socket)); }

// A pipe: written to by Wake.
struct Wakeable::State {
  int pipe[2] = {-1, -1};
};

Wakeable::Wakeable() : state_(std::make_unique<State>()) {
  if (pipe2(state_->pipe, O_CLOEXEC) != 0) state_->pipe[0] = state_->pipe[1] = -1;
}

Wakeable::~Wakeable() {
  for (const int end : state_->pipe) {
    if (end >= 0) close(end);
  }
}

bool Wakeable::Ready() const { return state_->pipe[0] >= 0; }

bool Wakeable::WaitReadable(Socket socket, int timeoutMs) const {
  pollfd wanted[2] = {{static_cast<int>(socket), POLLIN, 0}, {state_->pipe[0], POLLIN, 0}};
  // A wake wins even when the socket is readable as well. The byte in the pipe is never read, so
  // after one Wake each later wait returns false at once.
  return poll(wanted, 2, timeoutMs) >= 1 && wanted[1].revents == 0 && wanted[0].revents != 0;
}

void Wakeable::Wake() {
  const char byte = 0;
  (void)!write(state_->pipe[1], &byte, 1);
}

}  // namespace kestrow::cli::platform
