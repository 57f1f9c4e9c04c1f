/* A host written against the oldest header (kestrow-1.0.0/kestrow.h, the first release's, as
 * committed) and run against the library of this build: every export it names must still be
 * there, take the same arguments and keep the same causes. It talks to the mock endpoint whose
 * URL and password it is given. */
#include <stdio.h>
#include <string.h>

#include "kestrow.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "old host: %s\n", what);
    failures++;
  }
}

int main(int argc, char** argv) {
  char response[4096];
  int written;
  const char* ids[] = {"nobody"};
  kestrow_client* client;
  kestrow_client* closed;
  if (argc != 3) {
    fprintf(stderr, "usage: old_host URL PASSWORD\n");
    return 2;
  }
  client = MakeClient(argv[1]);
  if (client == NULL) return 1;
  SetResponseBufferSize(client, (int)sizeof response);
  SetTimeout(client, 5000);

  written = PingServer(client, response);
  expect(written > 0 && LastFailure(client) == KESTROW_OK && LastHttpStatus(client) == 200, "PingServer answered");
  expect(written > 0 && strstr(response, "\"Status\":\"OK\"") != NULL, "PingServer's reply holds Status OK");

  memset(response, 0, sizeof response);
  written = PlayerSyncRequest(client, response, argv[2]);
  expect(written > 0 && LastHttpStatus(client) == 200 && memcmp(response, "{\"Players\":", 11) == 0,
         "PlayerSyncRequest with the password gives the players");

  written = GameSyncRequest(client, response, "not the password");
  expect(written > 0 && LastHttpStatus(client) == 401, "a wrong password gives HTTP 401");

  memset(response, 0, sizeof response);
  ServerChat(client, "from a host built against 1.0.0", response, argv[2]);
  expect(response[0] == '{' && LastHttpStatus(client) == 200, "ServerChat wrote its reply");

  written = KickPlayerRequest(client, response, ids, 1, argv[2]);
  expect(written > 0 && LastHttpStatus(client) == 200, "KickPlayerRequest takes a list");

  written = GetLogFileRequest(client, response, "no such file", argv[2]);
  expect(written > 0 && LastHttpStatus(client) == 404, "a missing log file gives HTTP 404");

  /* The causes keep their numbers: a NULL argument, and a port where nothing listens. */
  expect(PingServer(client, NULL) == 0 && LastFailure(client) == KESTROW_INVALID_ARGUMENT,
         "a NULL response buffer is KESTROW_INVALID_ARGUMENT");
  closed = MakeClient("http://127.0.0.1:1/");
  if (closed == NULL) return 1;
  written = PingServer(closed, response);
  expect(written == 20 && memcmp(response, KESTROW_TEXT_TIMED_OUT, 20) == 0 && LastFailure(closed) == KESTROW_CONNECT,
         "a closed port is KESTROW_CONNECT with the fixed text");
  FreeClient(closed);
  FreeClient(client);
  if (failures == 0) printf("old host: every call answered as the 1.0.0 header says\n");
  return failures == 0 ? 0 : 1;
}
