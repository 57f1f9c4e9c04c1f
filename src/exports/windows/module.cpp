// What only the Windows module has: its entry routine, and the sample class's members in the
// form an MSVC-built host calls them.
#include <windows.h>

// Loading and unloading do nothing of the library's own.
BOOL APIENTRY DllMain(HMODULE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }

#if defined(__GNUC__)
// MSVC passes the object of a member function in ECX and the callee removes the other
// arguments on 32-bit x86 (thiscall); on x64 the object comes in RCX like a first argument.
// Its constructors return the object too. The module definition file exports these bodies
// under MSVC's names for the sample class's members.
#if defined(__i386__)
#define KESTROW_MSVC_MEMBER __attribute__((thiscall))
// GCC warns that thiscall is meant for member functions; these are members to their callers.
#pragma GCC diagnostic ignored "-Wattributes"
#else
#define KESTROW_MSVC_MEMBER
#endif

extern "C" {
void* KESTROW_MSVC_MEMBER kestrow_msvc_sample_construct(void* self) { return self; }
void* KESTROW_MSVC_MEMBER kestrow_msvc_sample_assign(void* self, const void* /*other*/) {
  return self;
}
}
#endif
