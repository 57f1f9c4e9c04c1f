/* The types kestrow.h defines, as an object's debug information holds them, so that the ABI check
 * sees every enumerator's value: the exports take and return the causes and operations as int, so
 * the library's own interface never reaches the enums. One variable of each type; built as a
 * small shared object by abi.sh, against the header of the build being checked (or an older
 * release's, for its baseline). */
#include "kestrow.h"

KESTROW_API enum kestrow_failure kestrow_abi_failure;
/* Version macros came with 1.1.0, the operation codes and the pool with 1.2.0. */
#if defined(KESTROW_VERSION_NUMBER) && KESTROW_VERSION_NUMBER >= 10200
KESTROW_API enum kestrow_operation kestrow_abi_operation;
KESTROW_API kestrow_completion kestrow_abi_completion;
KESTROW_API kestrow_callback kestrow_abi_callback;
#endif
