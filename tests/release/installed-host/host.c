/* A host of the installed packages: built against /usr/include/kestrow.h through pkg-config or
 * the CMake package, run against /usr/lib's library and the installed kestrow-mock-server whose
 * URL and password it is given. */
#include <stdio.h>
#include <string.h>

#include "kestrow.h"

int main(int argc, char** argv) {
  char response[4096];
  int written;
  int polls = 0;
  kestrow_client* client;
  kestrow_pool* pool;
  kestrow_completion done;
  if (argc != 3) {
    fprintf(stderr, "usage: host URL PASSWORD\n");
    return 2;
  }
  /* The library loaded is the one the installed header describes. */
  if (KestrowVersionNumber() != KESTROW_VERSION_NUMBER || strcmp(KestrowVersionString(), KESTROW_VERSION_STRING) != 0) {
    fprintf(stderr, "host: header %s, library %s\n", KESTROW_VERSION_STRING, KestrowVersionString());
    return 1;
  }
  client = MakeClient(argv[1]);
  if (client == NULL) return 1;
  SetResponseBufferSize(client, (int)sizeof response);
  SetTimeout(client, 5000);
  written = PingServer(client, response);
  if (written <= 0 || LastFailure(client) != KESTROW_OK || LastHttpStatus(client) != 200) {
    fprintf(stderr, "host: PingServer: cause %d, HTTP %d\n", LastFailure(client), LastHttpStatus(client));
    return 1;
  }
  printf("host: PingServer: %.*s\n", written, response);
  /* The same endpoint through a pool the host drives. */
  pool = MakePool(0);
  if (pool == NULL) return 1;
  memset(&done, 0, sizeof done);
  if (SubmitOperation(pool, client, KESTROW_OP_PLAYER_SYNC, response, NULL, NULL, 0, argv[2], NULL) != KESTROW_OK) {
    return 1;
  }
  while (PollPool(pool, &done, 1) == 0 && polls++ < 100000000) {
  }
  FreePool(pool);
  if (done.failure != KESTROW_OK || done.httpStatus != 200 || memcmp(response, "{\"Players\":", 11) != 0) {
    fprintf(stderr, "host: PlayerSync through a pool: cause %d, HTTP %d\n", done.failure, done.httpStatus);
    return 1;
  }
  printf("host: PlayerSync through a pool: %.*s\n", done.result, response);
  FreeClient(client);
  return 0;
}
