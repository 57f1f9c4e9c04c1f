// Sample exports that hosts may bind by their C++ names. They have no function.
#include "kestrow.h"

CKestrow::CKestrow() = default;

CKestrow& CKestrow::operator=(const CKestrow& /*other*/) { return *this; }

// The move assignment is the copy assignment's code under a second name: one body, bound inside
// the library, so no symbol a host defines can change what either name does.
#if defined(_MSC_VER)
CKestrow& CKestrow::operator=(CKestrow&& other) { return operator=(other); }
#elif defined(__ELF__)
__asm__(".globl _ZN8CKestrowaSEOS_\n"
        ".type _ZN8CKestrowaSEOS_, @function\n"
        ".set _ZN8CKestrowaSEOS_, _ZN8CKestrowaSERKS_\n");
#endif
// MinGW: the module definition file gives the copy assignment's code the move assignment's name.

KESTROW_API int fnKestrow() { return 42; }

KESTROW_API int nKestrow = 0;
