/* A host written in C: the public header compiles as strict C and the exports link. */
#include <stdio.h>
#include <string.h>

#include "kestrow.h"

/* The causes' numbers are part of the ABI: hosts compare LastFailure with them. */
_Static_assert(KESTROW_OK == 0 && KESTROW_TIMEOUT == 1 && KESTROW_CONNECT == 2 && KESTROW_RESOLVE == 3 &&
                   KESTROW_TLS == 4 && KESTROW_TRANSFER == 5 && KESTROW_BAD_REPLY == 6 &&
                   KESTROW_BAD_REQUEST == 7 && KESTROW_TOO_LARGE == 8 && KESTROW_INVALID_ARGUMENT == 9 &&
                   KESTROW_INTERNAL == 10 && KESTROW_BUSY == 11 && KESTROW_REPLY_LIMIT == 12,
               "the failure causes keep their numbers");

int main(void) {
  char response[256];
  const char* ids[] = {"1", "2"};
  kestrow_client* client = MakeClient("http://127.0.0.1:1/");
  int written;
  if (client == NULL) return 1;
  /* The library loaded is the one this header describes. */
  if (KestrowVersionNumber() != KESTROW_VERSION_NUMBER || strcmp(KestrowVersionString(), KESTROW_VERSION_STRING) != 0) {
    return 1;
  }
  SetResponseBufferSize(client, (int)sizeof response);
  SetTimeout(client, 500);
  written = KickPlayerRequest(client, response, ids, 2, "password");
  printf("%.*s (cause %d, HTTP %d)\n", written, response, LastFailure(client), LastHttpStatus(client));
  FreeClient(client);
  if (written != 20 || memcmp(response, KESTROW_TEXT_TIMED_OUT, 20) != 0) return 1;
  return LastFailure(NULL) == KESTROW_INVALID_ARGUMENT ? 0 : 1;
}
