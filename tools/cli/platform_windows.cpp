// The tool's system layer on Windows (see platform.h): the console through CONIN$ and CONOUT$,
// Ctrl-C through a console control handler, folders under %APPDATA% and %LOCALAPPDATA%, child
// programs through CreateProcess, and Winsock.
#include "platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace kestrow::cli::platform {
namespace {

std::string Utf8(const wchar_t* text, int length = -1) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0) out.pop_back();  // the terminating NUL
  return out;
}

std::wstring Wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return L"";
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.pop_back();
  return out;
}

// A variable of the environment in UTF-8; "" when it is not set.
std::string Variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? Utf8(value) : "";
}

HANDLE HandleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// One line typed at a console, its line end included (Enter gives "\r\n" at once), read as
// UTF-16 (whatever the console's code page); nullopt at the end of input (Ctrl-Z, then Enter).
// Ctrl-C, which cuts a read short, starts the line again.
std::optional<std::wstring> ReadConsoleLine(HANDLE input) {
  std::wstring line;
  for (;;) {
    wchar_t chunk[256];
    DWORD got = 0;
    if (ReadConsoleW(input, chunk, 256, &got, nullptr) == 0 || got == 0) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) {
        line.clear();
        continue;
      }
      return std::nullopt;
    }
    line.append(chunk, got);
    if (line.find_first_of(L"\r\n") != std::wstring::npos) break;  // Enter: "\r\n"
  }
  if (line.rfind(L"\x1a", 0) == 0) return std::nullopt;
  return line;
}

std::string WithoutLineEnd(const std::wstring& line) {
  std::size_t length = line.size();
  while (length > 0 && (line[length - 1] == L'\n' || line[length - 1] == L'\r')) --length;
  return Utf8(line.c_str(), static_cast<int>(length));
}

// The console's code pages before the tool set UTF-8 for its output, given back at its end:
// they are the console's, and outlive the tool.
UINT savedOutputPage = 0;
UINT savedInputPage = 0;

void RestoreCodePages() {
  if (savedOutputPage != 0) SetConsoleOutputCP(savedOutputPage);
  if (savedInputPage != 0) SetConsoleCP(savedInputPage);
}

}  // namespace

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
  savedOutputPage = GetConsoleOutputCP();
  savedInputPage = GetConsoleCP();
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  std::atexit(RestoreCodePages);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return {argv, argv + argc};
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

// A console, not merely a character device (_isatty says so of NUL too).
bool IsTerminal(int descriptor) { return IsConsole(HandleOf(descriptor)); }

bool ShowsColour(int descriptor) {
  const HANDLE handle = HandleOf(descriptor);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(HandleOf(1), &info) == 0) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

// A write to a pipe whose reader has gone fails, which ends the tool; nothing to ask beforehand.
bool StandardOutputReaderGone() { return false; }

void WaitForReady(std::intptr_t handle, int timeoutMs) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(timeoutMs));
}

namespace {

std::atomic<void (*)()> interruptHandler{nullptr};

// Ctrl-C, Ctrl-Break and the console's closing: the handler runs (in a thread of its own, as
// Windows calls it) and the tool goes on, as after SIGINT on POSIX.
BOOL WINAPI CallInterruptHandler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (auto* handler = interruptHandler.load()) handler();
  return TRUE;
}

BOOL WINAPI IgnoreInterrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

void OnInterrupt(void (*handler)()) {
  interruptHandler = handler;
  SetConsoleCtrlHandler(CallInterruptHandler, TRUE);
}

// A handler of the console's own (not SetConsoleCtrlHandler(NULL, TRUE), which the programs it
// starts would inherit).
void IgnoreInterruptsHere() { SetConsoleCtrlHandler(IgnoreInterrupt, TRUE); }

namespace {

// The console input's mode while a text is read with echo off, to be given back however the
// reading ends: the mode belongs to the console, and outlives the tool.
struct Silenced {
  std::mutex lock;
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD saved = 0;
};
Silenced silenced;

void RestoreEcho() {
  std::lock_guard hold(silenced.lock);
  if (silenced.input == INVALID_HANDLE_VALUE) return;
  SetConsoleMode(silenced.input, silenced.saved);
  DWORD wrote = 0;
  WriteConsoleW(silenced.output, L"\r\n", 2, &wrote, nullptr);
  silenced.input = INVALID_HANDLE_VALUE;
}

// Ctrl-C while echo is off: echo back on, then the default handling, which ends the tool.
BOOL WINAPI RestoreEchoAndStop(DWORD) {
  RestoreEcho();
  return FALSE;
}

class Console final : public Terminal {
 public:
  Console(HANDLE input, HANDLE output) : input_(input), output_(output) {}
  ~Console() override {
    CloseHandle(input_);
    CloseHandle(output_);
  }

  void Write(const std::string& text) override {
    const std::wstring wide = Wide(text);
    DWORD wrote = 0;
    WriteConsoleW(output_, wide.c_str(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
  }

  std::optional<std::string> Ask(const std::string& prompt, bool echo) override {
    DWORD saved = 0;
    const bool silence = !echo && GetConsoleMode(input_, &saved) != 0;
    if (silence) {
      {
        std::lock_guard hold(silenced.lock);
        silenced.input = input_;
        silenced.output = output_;
        silenced.saved = saved;
      }
      SetConsoleCtrlHandler(RestoreEchoAndStop, TRUE);
      SetConsoleMode(input_, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    }
    Write(prompt);
    const auto line = ReadConsoleLine(input_);
    if (silence) {
      SetConsoleCtrlHandler(RestoreEchoAndStop, FALSE);
      std::lock_guard hold(silenced.lock);
      SetConsoleMode(input_, saved);
      silenced.input = INVALID_HANDLE_VALUE;
    }
    if (!line) return std::nullopt;
    return WithoutLineEnd(*line);
  }

 private:
  HANDLE input_;
  HANDLE output_;
};

HANDLE OpenConsoleFile(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

std::unique_ptr<Terminal> Terminal::Open() {
  const HANDLE input = OpenConsoleFile(L"CONIN$");
  const HANDLE output = OpenConsoleFile(L"CONOUT$");
  if (!IsConsole(input) || !IsConsole(output)) {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    return nullptr;
  }
  return std::make_unique<Console>(input, output);
}

void SetVariable(const std::string& name, const std::string& value) {
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

// An empty value removes a variable from the environment.
void UnsetVariable(const std::string& name) { _wputenv_s(Wide(name).c_str(), L""); }

std::string OwnProgram() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return "";
  return Utf8(path.c_str(), static_cast<int>(length));
}

std::string HomeFolder() { return Variable(L"USERPROFILE"); }

std::string DefaultProfilePath() { return Variable(L"APPDATA") + "\\kestrow\\servers.json"; }

std::string DefaultHistoryPath() { return Variable(L"LOCALAPPDATA") + "\\kestrow\\history"; }

const char* ProfileFilesHelp() { return "%KESTROW_PROFILES%, else %APPDATA%\\kestrow\\servers.json"; }

// C:\..., C:/..., \\server\share\... and \... (the current drive's root).
bool IsAbsolute(const std::string& path) {
  if (!path.empty() && IsSeparator(path[0])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
         IsSeparator(path[2]);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string CurrentFolder() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring here(size, L'\0');
  const DWORD length = GetCurrentDirectoryW(size, here.data());
  if (length == 0 || length >= size) {
    errno = ENOENT;
    return "";
  }
  return Utf8(here.c_str(), static_cast<int>(length));
}

bool MakeFolder(const std::string& path) { return _wmkdir(Wide(path).c_str()) == 0; }

bool Exists(const std::string& path) { return _waccess(Wide(path).c_str(), 0) == 0; }

int OpenForReading(const std::string& path) { return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

// The file's folder (under the user's own profile) keeps others out; Windows has no file modes.
int CreatePrivateFile(const std::string& path) {
  return _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool FlushAndClose(int descriptor) {
  if (_commit(descriptor) != 0) {
    const int error = errno;
    _close(descriptor);
    errno = error;
    return false;
  }
  return _close(descriptor) == 0;
}

bool MoveOver(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return true;
  }
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}

void MakePrivate(const std::string&) {}

namespace {

// One argument as the C runtime's parser of a command line reads it back: quoted when it holds
// blanks or quotes (or is empty), with the backslashes before a quote doubled.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

void RunAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) line += (line.empty() ? L"" : L" ") + Quoted(Wide(argument));
  std::cout.flush();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process) == 0) {
    std::cerr << "kestrow: cannot run " << program << ": Windows error " << GetLastError() << "\n";
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

LineReader::LineReader(std::string historyPath, Completer complete)
    : historyPath_(std::move(historyPath)), complete_(std::move(complete)) {}

LineReader::~LineReader() = default;

std::optional<std::string> LineReader::Read(const std::string& prompt) {
  std::cout << prompt << std::flush;
  if (const HANDLE input = HandleOf(0); IsConsole(input)) {
    const auto line = ReadConsoleLine(input);
    if (!line) return std::nullopt;
    return WithoutLineEnd(*line);
  }
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void LineReader::Remember(const std::string& line) {
  FILE* history = _wfopen(Wide(historyPath_).c_str(), L"ab");
  if (history == nullptr) return;
  std::fputs((line + "\n").c_str(), history);
  std::fclose(history);
}

namespace {

bool SocketsStarted() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Socket ListenOnLoopback(int& port) {
  if (!SocketsStarted()) return kNoSocket;
  const SOCKET listening = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (listening == INVALID_SOCKET || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, 1) != 0 || getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listening != INVALID_SOCKET) closesocket(listening);
    return kNoSocket;
  }
  port = ntohs(address.sin_port);
  return static_cast<Socket>(listening);
}

Socket AcceptConnection(Socket listening) {
  const SOCKET connection = accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  return connection == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(connection);
}

long Receive(Socket connection, char* into, std::size_t size) {
  return recv(static_cast<SOCKET>(connection), into, static_cast<int>(size), 0);
}

void SendOnce(Socket connection, const char* data, std::size_t size) {
  (void)!send(static_cast<SOCKET>(connection), data, static_cast<int>(size), 0);
}

void CloseSocket(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

// A flag, looked at between short waits on the socket.
struct Wakeable::State {
  std::atomic<bool> woken{false};
};

Wakeable::Wakeable() : state_(std::make_unique<State>()) {}

Wakeable::~Wakeable() = default;

bool Wakeable::Ready() const { return true; }

bool Wakeable::WaitReadable(Socket socket, int timeoutMs) const {
  constexpr int kStepMs = 50;
  for (int waited = 0; waited < timeoutMs && !state_->woken; waited += kStepMs) {
    WSAPOLLFD wanted{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    if (WSAPoll(&wanted, 1, kStepMs) >= 1) return !state_->woken && wanted.revents != 0;
  }
  return false;
}

void Wakeable::Wake() { state_->woken = true; }

}  // namespace kestrow::cli::platform
