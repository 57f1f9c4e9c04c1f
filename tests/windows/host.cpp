// A Windows host as an MSVC-built program would be one: loads kestrow.dll at run time, finds
// every export by its exported name, calls the sample exports the way MSVC calls them, pings a
// loopback endpoint over HTTP and an untrusted one over HTTPS, then unloads the library.
//   host.exe DLL EXPORTS-FILE HTTP-URL HTTPS-URL
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kestrow.h"

namespace {

int failures = 0;

void Check(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what.c_str());
  if (!condition) ++failures;
}

FARPROC Find(HMODULE library, const char* name) {
  FARPROC found = GetProcAddress(library, name);
  Check(found != nullptr, std::string("GetProcAddress finds ") + name);
  return found;
}

template <typename Function>
Function As(FARPROC address) {
  Function function;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// Calls a member function the way MSVC does and reports what the callee left behind: the value
// in EAX/RAX, and on x86 whether the callee removed its stack arguments (thiscall).
struct MemberCall {
  void* result;
  bool stackBalanced;
};

#if defined(__i386__)
MemberCall CallMember(FARPROC function, void* self) {
  void* result;
  std::uintptr_t before, after;
  asm volatile(
      "movl %%esp, %[before]\n\t"
      "call *%[function]\n\t"
      "movl %%esp, %[after]\n\t"
      "movl %[before], %%esp"
      : "=a"(result), [before] "=&S"(before), [after] "=&D"(after)
      : [function] "r"(function), "c"(self)
      : "edx", "memory", "cc");
  return {result, before == after};
}

MemberCall CallMember(FARPROC function, void* self, const void* argument) {
  void* result;
  std::uintptr_t before, after;
  asm volatile(
      "movl %%esp, %[before]\n\t"
      "pushl %[argument]\n\t"
      "call *%[function]\n\t"
      "movl %%esp, %[after]\n\t"
      "movl %[before], %%esp"
      : "=a"(result), [before] "=&S"(before), [after] "=&D"(after)
      : [function] "r"(function), [argument] "r"(argument), "c"(self)
      : "edx", "memory", "cc");
  return {result, before == after};
}
#else
// x64: the object comes in RCX and the argument in RDX, as the first two arguments of any
// function; the result comes back in RAX.
MemberCall CallMember(FARPROC function, void* self) {
  return {As<void* (*)(void*)>(function)(self), true};
}
MemberCall CallMember(FARPROC function, void* self, const void* argument) {
  return {As<void* (*)(void*, const void*)>(function)(self, argument), true};
}
#endif

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::vector<std::string> Lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void CheckSampleExports(HMODULE library, const std::vector<std::string>& names) {
  // The MSVC names are the ones that begin with '?'; the test runner derived them.
  alignas(16) unsigned char object[16] = {0}, other[16] = {0};
  for (const auto& name : names) {
    if (name[0] != '?') continue;
    FARPROC function = Find(library, name.c_str());
    if (function == nullptr) continue;
    if (name.rfind("??0CKestrow", 0) == 0) {
      const MemberCall call = CallMember(function, object);
      Check(call.result == object && call.stackBalanced, "constructor " + name + " yields the object");
    } else if (name.rfind("??4CKestrow", 0) == 0) {
      const MemberCall call = CallMember(function, object, other);
      Check(call.result == object && call.stackBalanced, "assignment " + name + " returns the object");
    } else if (name.rfind("?fnKestrow", 0) == 0) {
      Check(As<int (*)()>(function)() == 42, "fnKestrow returns 42");
    } else if (name.rfind("?nKestrow", 0) == 0) {
      int value;
      std::memcpy(&value, reinterpret_cast<const void*>(function), sizeof value);
      Check(value == 0, "nKestrow holds 0");
    }
  }
  unsigned char untouched[16] = {0};
  Check(std::memcmp(object, untouched, sizeof object) == 0 && std::memcmp(other, untouched, sizeof other) == 0,
        "the sample members leave the objects as they were");
}

void CheckPings(HMODULE library, const char* httpUrl, const char* httpsUrl) {
  const auto makeClient = As<kestrow_client* (*)(const char*)>(Find(library, "MakeClient"));
  const auto freeClient = As<void (*)(kestrow_client*)>(Find(library, "FreeClient"));
  const auto ping = As<int (*)(kestrow_client*, char*)>(Find(library, "PingServer"));
  const auto setBound = As<void (*)(kestrow_client*, int)>(Find(library, "SetResponseBufferSize"));
  const auto setTimeout = As<void (*)(kestrow_client*, int)>(Find(library, "SetTimeout"));
  const auto lastFailure = As<int (*)(const kestrow_client*)>(Find(library, "LastFailure"));
  const auto lastStatus = As<int (*)(const kestrow_client*)>(Find(library, "LastHttpStatus"));
  if (!makeClient || !freeClient || !ping || !setBound || !setTimeout || !lastFailure || !lastStatus) return;

  char reply[256];
  std::memset(reply, 'Z', sizeof reply);
  kestrow_client* client = makeClient(httpUrl);
  setBound(client, sizeof reply);
  setTimeout(client, 20000);
  const int written = ping(client, reply);
  const std::string text(reply, written > 0 ? static_cast<std::size_t>(written) : 0);
  Check(text == R"({"a":[true,null],"b":1})", "the ping's reply comes back compact and sorted: " + text);
  Check(reply[written] == 'Z', "no byte after the reply is written");
  Check(lastFailure(client) == KESTROW_OK && lastStatus(client) == 200, "the ping reports HTTP 200");
  freeClient(client);

  kestrow_client* untrusted = makeClient(httpsUrl);
  setTimeout(untrusted, 20000);
  const int refused = ping(untrusted, reply);
  const std::string refusal(reply, refused > 0 ? static_cast<std::size_t>(refused) : 0);
  if (RunningUnderWine()) {
    // Wine's Schannel does not validate a server's certificate on its own (the automatic
    // validation Windows does for libcurl), so under Wine the handshake completes: that shows
    // TLS works through Schannel; the refusal itself shows only on Windows.
    std::printf("note: under Wine the untrusted certificate cannot be refused (no automatic "
                "certificate validation in Wine's Schannel); checking the TLS transfer instead\n");
    Check(refusal == R"({"a":[true,null],"b":1})" && lastFailure(untrusted) == KESTROW_OK,
          "a transfer over HTTPS through Schannel completes: " + refusal);
  } else {
    Check(refusal == KESTROW_TEXT_TIMED_OUT, "a self-signed HTTPS endpoint gives \"" KESTROW_TEXT_TIMED_OUT "\"");
    Check(lastFailure(untrusted) == KESTROW_TLS,
          "and LastFailure reports KESTROW_TLS (got " + std::to_string(lastFailure(untrusted)) + ")");
  }
  freeClient(untrusted);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DLL EXPORTS-FILE HTTP-URL HTTPS-URL\n", argv[0]);
    return 2;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  Check(library != nullptr, std::string("LoadLibrary ") + argv[1]);
  if (library == nullptr) return 1;
  const auto names = Lines(argv[2]);
  Check(!names.empty(), "the list of exports is not empty");
  for (const auto& name : names) Find(library, name.c_str());
  CheckSampleExports(library, names);
  CheckPings(library, argv[3], argv[4]);
  Check(FreeLibrary(library) != 0, "FreeLibrary");
  Check(GetModuleHandleA("kestrow.dll") == nullptr, "the library is unloaded");
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
