// What the tool needs of the system it runs on, in one place: the terminal, Ctrl-C, folders and
// files, environment variables, child programs, waiting and sockets. platform_posix.cpp gives it
// on Linux and other POSIX systems, platform_windows.cpp on Windows; the rest of the tool is the
// same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli::platform {

// Run once at the start of main: the command line's words in UTF-8 (Windows hands a program its
// arguments in the system's code page; POSIX as they are), and the streams set up for UTF-8.
std::vector<std::string> ArgumentsOf(int argc, char** argv);

// Whether a standard descriptor (0, 1, 2) is an interactive terminal.
bool IsTerminal(int descriptor);

// Whether a standard descriptor is a terminal that shows ANSI colour escapes (Windows: a console
// that takes virtual-terminal sequences, which is asked to).
bool ShowsColour(int descriptor);

// The columns of the terminal standard output goes to; 0 when it is not one.
std::size_t TerminalColumns();

// True once the reader of standard output has gone (a closed pipe), where the system can tell.
bool StandardOutputReaderGone();

// Waits up to `timeoutMs` for a pool's ready handle (PoolReadyHandle: a descriptor on POSIX, an
// event HANDLE on Windows) to become ready.
void WaitForReady(std::intptr_t handle, int timeoutMs);

// Ctrl-C and a request to end (SIGINT and SIGTERM; Windows's console control events) call
// `handler` from then on instead of ending the tool. It must only set a flag.
void OnInterrupt(void (*handler)());

// Ctrl-C is for the command the console runs, never the console itself. The programs it starts
// take it as usual.
void IgnoreInterruptsHere();

// The terminal itself (/dev/tty; Windows: CONIN$ and CONOUT$), for questions that must not come
// from standard input or go to a log: nullptr when there is none.
class Terminal {
 public:
  static std::unique_ptr<Terminal> Open();
  virtual ~Terminal() = default;
  virtual void Write(const std::string& text) = 0;
  // Shows `prompt` and reads one line, without its line end; nullopt at the end of input. With
  // `echo` false the typed text is not shown (from before the prompt is), and the terminal gets
  // its echo back however the reading ends (Ctrl-C included, which still stops the tool).
  virtual std::optional<std::string> Ask(const std::string& prompt, bool echo) = 0;
};

// Environment variables.
void SetVariable(const std::string& name, const std::string& value);
void UnsetVariable(const std::string& name);

// The path of the tool's own program.
std::string OwnProgram();

// Paths. The home folder ($HOME; Windows: %USERPROFILE%), "" when unknown.
std::string HomeFolder();
// Where the profile file is when KESTROW_PROFILES is not set: $XDG_CONFIG_HOME/kestrow/servers.json,
// else ~/.config/kestrow/servers.json (Windows: %APPDATA%\kestrow\servers.json).
std::string DefaultProfilePath();
// Where the console keeps its history: $XDG_STATE_HOME/kestrow/history, else
// ~/.local/state/kestrow/history (Windows: %LOCALAPPDATA%\kestrow\history).
std::string DefaultHistoryPath();
// Those places as the help names them.
const char* ProfileFilesHelp();
bool IsAbsolute(const std::string& path);
bool IsSeparator(char c);
constexpr char kSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
// The current folder; "" (with errno set) when it cannot be told.
std::string CurrentFolder();
// Makes one folder, readable by its owner alone where the system has modes; false with errno
// set when it cannot (EEXIST when it is there).
bool MakeFolder(const std::string& path);
// Whether a file (or folder) is there.
bool Exists(const std::string& path);

// Files. A descriptor open for reading (not inherited by programs started), or -1 with errno.
int OpenForReading(const std::string& path);
// A new file (or an existing one emptied) open for writing, readable by its owner alone where
// the system has modes; -1 with errno.
int CreatePrivateFile(const std::string& path);
// Writes a file's data to the disk and closes it; false with errno.
bool FlushAndClose(int descriptor);
// Puts the file `from` in place of `to` at once, replacing it; false with errno.
bool MoveOver(const std::string& from, const std::string& to);
// Leaves a file readable by its owner alone, where the system has modes.
void MakePrivate(const std::string& path);

// Runs a program with these arguments (the first: its own name) in the foreground, in this
// terminal, and waits for it to end. Ctrl-C goes to it.
void RunAndWait(const std::string& program, const std::vector<std::string>& arguments);

// Reads the console's lines: with line editing, history and completion where the system has
// libedit (POSIX), plain lines elsewhere (the history still kept in its file).
class LineReader {
 public:
  // `complete` gives what the word being typed may become, from the line before it.
  using Completer = std::function<std::vector<std::string>(const std::string& before)>;
  LineReader(std::string historyPath, Completer complete);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // A line; nullopt at the end of input (Ctrl-D; Windows: Ctrl-Z).
  std::optional<std::string> Read(const std::string& prompt);
  // Adds a line to the history, and the history file.
  void Remember(const std::string& line);

 private:
  std::string historyPath_;
  Completer complete_;
};

// Sockets on 127.0.0.1, for the tool's own loopback endpoint (--dry-run).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
// A socket listening on 127.0.0.1, a free port, which `port` is set to; kNoSocket on failure.
Socket ListenOnLoopback(int& port);
Socket AcceptConnection(Socket listening);
// Up to `size` bytes received; 0 at the end, negative on failure.
long Receive(Socket connection, char* into, std::size_t size);
void SendOnce(Socket connection, const char* data, std::size_t size);
void CloseSocket(Socket socket);

// A wait on a socket that another thread can cut short.
class Wakeable {
 public:
  Wakeable();
  ~Wakeable();
  Wakeable(const Wakeable&) = delete;
  Wakeable& operator=(const Wakeable&) = delete;
  bool Ready() const;  // made without failure
  // Whether `socket` became readable within `timeoutMs`, and Wake was not called.
  bool WaitReadable(Socket socket, int timeoutMs) const;
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrow::cli::platform
