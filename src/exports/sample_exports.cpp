// Sample exports that hosts may bind by their C++ names. They have no function.
#include "kestrow.h"

CKestrow::CKestrow() = default;

CKestrow& CKestrow::operator=(const CKestrow& /*other*/) { return *this; }

CKestrow& CKestrow::operator=(CKestrow&& other) {
  return operator=(static_cast<const CKestrow&>(other));
}

KESTROW_API int fnKestrow() { return 42; }

KESTROW_API int nKestrow = 0;

#if defined(_WIN32)
#include <windows.h>

// Loading and unloading do nothing of the library's own.
BOOL APIENTRY DllMain(HMODULE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
#endif
