// The engine's exports: making and freeing pools, submitting, cancelling and polling calls.
#include "engine/pool.h"

extern "C" {

KESTROW_API kestrow_pool* MakePool(int threads) {
  try {
    return new kestrow_pool(threads);
  } catch (...) {
    return nullptr;  // a bad count, or no memory, multi handle, thread or ready handle
  }
}

KESTROW_API void FreePool(kestrow_pool* pool) { delete pool; }

KESTROW_API void SetPoolCallback(kestrow_pool* pool, kestrow_callback callback, void* context) {
  if (pool != nullptr) pool->SetCallback(callback, context);
}

KESTROW_API int SubmitOperation(kestrow_pool* pool, kestrow_client* client, int operation,
                                char* response, const char* text, const char* const* list,
                                int number, const char* password, void* tag) {
  if (pool == nullptr) return KESTROW_INVALID_ARGUMENT;
  return pool->Submit(client, operation, response, {text, list, number, password}, tag);
}

KESTROW_API int CancelCall(kestrow_pool* pool, kestrow_client* client) {
  if (pool == nullptr || client == nullptr) return 0;
  try {
    return pool->Cancel(client) ? 1 : 0;
  } catch (...) {
    return 0;  // no memory to note the cancel: the call runs to its end
  }
}

KESTROW_API int PollPool(kestrow_pool* pool, kestrow_completion* completions, int capacity) {
  return pool != nullptr ? pool->Poll(completions, capacity) : 0;
}

KESTROW_API int PoolCallsPending(const kestrow_pool* pool) { return pool != nullptr ? pool->Pending() : 0; }

KESTROW_API intptr_t PoolReadyHandle(const kestrow_pool* pool) { return pool != nullptr ? pool->ReadyHandle() : -1; }

}  // extern "C"
