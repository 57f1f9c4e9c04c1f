/*
 * kestrow: remote administration of a game server's admin endpoint.
 *
 * Every operation posts one JSON request to the endpoint given to MakeClient and writes the
 * server's reply, re-serialised as compact JSON with object members in ascending byte order of
 * their keys, into a buffer that the caller owns. Failures that the library handles are written
 * into the same buffer as one of the fixed texts listed below.
 *
 * Conventions shared by every operation export:
 *  - The client handle comes first. A NULL handle returns 0 (ServerChat: returns) at once: nothing
 *    is read, sent or written.
 *  - Texts are NUL-terminated byte strings, taken byte for byte. Lists are an array of text
 *    pointers plus a count; a count of 0 or less is an empty list and the array is not read.
 *  - The result is the number of bytes written from response[0]. No terminating zero is written
 *    and every byte after the result is left as it was; add the zero yourself at response[result].
 *  - A NULL response buffer, a NULL required text, a NULL list with a count of 1 or more, or a NULL
 *    entry among the first `count` entries returns 0 (ServerChat: returns), sends nothing and
 *    writes nothing; LastFailure then reports KESTROW_INVALID_ARGUMENT.
 *  - The library does not know the buffer's size. Make it large enough for every reply, or tell
 *    the library its size with SetResponseBufferSize.
 *  - One handle serves one call at a time; different handles share nothing. Calls block the
 *    calling thread for at most the transfer limit (1 s unless SetTimeout says otherwise) plus the
 *    time to normalise the reply.
 *
 * Texts the library writes into the response buffer (never followed by a zero):
 *
 *   text                                          bytes  when
 *   --------------------------------------------  -----  ---------------------------------------
 *   the server's reply, compact and sorted        any    the reply body is exactly one JSON value
 *   "Connection Timed Out"                          20   the transfer failed, whatever the cause
 *                                                        (time-out, refused, unresolvable, TLS,
 *                                                        unusable URL, dropped connection)
 *   "Json parse failed, invalid server response"    42   the reply body is not exactly one JSON
 *                                                        value (empty, trailing bytes, a zero
 *                                                        byte, invalid UTF-8, a number out of
 *                                                        range), or nests deeper than 512 levels
 *   "Json parse failed, invalid logfile name"       39   GetLogFileRequest: the log file name or
 *                                                        the password is not valid UTF-8
 *   KESTROW_TEXT_INVALID_ITEM                       99   ConfigSyncRequest: an item is not one
 *                                                        complete JSON text, or nests deeper
 *                                                        than 512 levels
 *   "Invalid UTF-8 in request text"                 29   any other operation: a text or password
 *                                                        that must be sent as a JSON string is
 *                                                        not valid UTF-8
 *   "Response too large"                            18   the text to write is longer than the
 *                                                        bound set with SetResponseBufferSize
 *                                                        (nothing at all is written, and 0 is
 *                                                        returned, when the bound is below 18)
 *   the message of an internal failure             <=99  out of memory ("std::bad_alloc") or
 *   or "Unknown exception"                               another unexpected failure
 *
 * In every failure case but a failed transfer nothing, or nothing more, is sent.
 */
#ifndef KESTROW_H
#define KESTROW_H

#if defined(_WIN32)
#if defined(KESTROW_BUILDING_LIBRARY)
#define KESTROW_API __declspec(dllexport)
#else
#define KESTROW_API __declspec(dllimport)
#endif
#else
#define KESTROW_API __attribute__((visibility("default")))
#endif

#define KESTROW_TEXT_TIMED_OUT "Connection Timed Out"
#define KESTROW_TEXT_INVALID_REPLY "Json parse failed, invalid server response"
#define KESTROW_TEXT_INVALID_LOGFILE_NAME "Json parse failed, invalid logfile name"
#define KESTROW_TEXT_INVALID_ITEM                                               \
  "Possible invalid Json, special characters must be escaped with \"\\\" (e.g. " \
  "in logfile location paths)"
#define KESTROW_TEXT_INVALID_UTF8 "Invalid UTF-8 in request text"
#define KESTROW_TEXT_TOO_LARGE "Response too large"
#define KESTROW_TEXT_UNKNOWN_EXCEPTION "Unknown exception"

/* Causes reported by LastFailure. Values are never renumbered or reused; new causes are added at
 * the end. */
enum kestrow_failure {
  KESTROW_OK = 0,               /* wrote the server's normalised reply */
  KESTROW_TIMEOUT = 1,          /* ran out of time */
  KESTROW_CONNECT = 2,          /* could not connect (refused, unreachable) */
  KESTROW_RESOLVE = 3,          /* could not resolve the host name (or proxy) */
  KESTROW_TLS = 4,              /* failed the TLS handshake or the certificate check */
  KESTROW_TRANSFER = 5,         /* failed the transfer otherwise (unusable URL, dropped, ...) */
  KESTROW_BAD_REPLY = 6,        /* got a reply body that is not one JSON value */
  KESTROW_BAD_REQUEST = 7,      /* could not build its request; nothing was sent */
  KESTROW_TOO_LARGE = 8,        /* had a text longer than the response-buffer bound */
  KESTROW_INVALID_ARGUMENT = 9, /* was given a null pointer; nothing was sent */
  KESTROW_INTERNAL = 10         /* failed in any other way (out of memory, ...) */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque client handle: one HTTP session to one endpoint. */
typedef struct kestrow_client kestrow_client;

/* ---- Client handle ---------------------------------------------------------------------- */

/* Makes a client for the endpoint URL (copied; the caller may free it at once). The URL is not
 * checked here: one that cannot be used shows as a failed transfer on the first call. Returns
 * NULL when url is NULL or when memory or the HTTP session cannot be had. */
KESTROW_API kestrow_client* MakeClient(const char* url);

/* Destroys a client and its session. NULL does nothing. The handle must not be used afterwards. */
KESTROW_API void FreeClient(kestrow_client* client);

/* size > 0: no later call on this client writes more than `size` bytes into the response
 * buffer; a longer text is replaced by "Response too large" (or by nothing when size < 18).
 * size <= 0: no bound (the default). NULL client: no effect. */
KESTROW_API void SetResponseBufferSize(kestrow_client* client, int size);

/* milliseconds > 0: the limit for the whole transfer of later calls on this client.
 * milliseconds <= 0: back to the default of one second. NULL client: no effect. */
KESTROW_API void SetTimeout(kestrow_client* client, int milliseconds);

/* The cause (enum kestrow_failure) of the last operation called on this client: KESTROW_OK
 * after a call that wrote the server's reply. KESTROW_INVALID_ARGUMENT for a NULL client and
 * before the first call. */
KESTROW_API int LastFailure(const kestrow_client* client);

/* The HTTP status of the last call's completed transfer; 0 when that call completed none (it
 * failed before or during the transfer, or sent nothing), before the first call, and for NULL. */
KESTROW_API int LastHttpStatus(const kestrow_client* client);

/* ---- Raw and fixed-text requests ---------------------------------------------------------- */

/* Posts `request` unchanged (it need not be JSON; an empty text posts an empty body). */
KESTROW_API int RawRequest(kestrow_client* client, const char* request, char* response);

/* Posts {"RequestType":"PingServer"} (28 bytes, no password). */
KESTROW_API int PingServer(kestrow_client* client, char* response);

/* Posts {"RequestType":"ChatSync", "Password":"<password>"} with the password's quotation marks,
 * backslashes and control bytes escaped and every other byte copied, valid UTF-8 or not. */
KESTROW_API int SyncChat(kestrow_client* client, char* response, const char* password);

/* ---- Password-only requests: {"Password":...,"RequestType":...} ---------------------------- */

KESTROW_API int PlayerSyncRequest(kestrow_client* client, char* response, const char* password);
KESTROW_API int GameSyncRequest(kestrow_client* client, char* response, const char* password);
KESTROW_API int DisconnectAllRequest(kestrow_client* client, char* response, const char* password);
KESTROW_API int LoadNextGameRequest(kestrow_client* client, char* response, const char* password);
/* RequestType "Restart" */
KESTROW_API int RestartGameRequest(kestrow_client* client, char* response, const char* password);
KESTROW_API int ListLogFilesRequest(kestrow_client* client, char* response, const char* password);
/* RequestType "GetModList" */
KESTROW_API int ModListRequest(kestrow_client* client, char* response, const char* password);
/* RequestType "ConfigSync", no items */
KESTROW_API int GetConfigRequest(kestrow_client* client, char* response, const char* password);

/* ---- Single-field requests --------------------------------------------------------------- */

/* Member "Announcement" */
KESTROW_API int AnnounceRequest(kestrow_client* client, char* response, const char* announcement,
                                const char* password);
/* Member "Message". The reply is written into response, but its length is not returned. */
KESTROW_API void ServerChat(kestrow_client* client, const char* message, char* response,
                            const char* password);
/* Member "NewState", sent as a string */
KESTROW_API int StateChangeRequest(kestrow_client* client, char* response, const char* newState,
                                   const char* password);
/* RequestType "LiveLogSync", member "StartIndex" as a JSON integer */
KESTROW_API int LiveLogRequest(kestrow_client* client, int startIndex, char* response,
                               const char* password);
/* Member "LogFileName". A name or password that is not valid UTF-8 writes
 * "Json parse failed, invalid logfile name" (39 bytes) and sends nothing. */
KESTROW_API int GetLogFileRequest(kestrow_client* client, char* response, const char* logFileName,
                                  const char* password);
KESTROW_API int DeleteLogFileRequest(kestrow_client* client, char* response,
                                     const char* logFileName, const char* password);

/* ---- Player-list requests: member "PlayerIDs", an array of strings, absent for count <= 0 --- */

KESTROW_API int BlacklistRequest(kestrow_client* client, char* response,
                                 const char* const* playerIds, int count, const char* password);
KESTROW_API int UnBlacklistRequest(kestrow_client* client, char* response,
                                   const char* const* playerIds, int count, const char* password);
KESTROW_API int KickPlayerRequest(kestrow_client* client, char* response,
                                  const char* const* playerIds, int count, const char* password);

/* ---- Configuration push ------------------------------------------------------------------ */

/* RequestType "ConfigSync" with {"config_items":{"items":[...]}}: each entry of `items` is one
 * JSON text, parsed and re-serialised; "items" is null for count <= 0. An entry that is not one
 * complete JSON text writes KESTROW_TEXT_INVALID_ITEM (99 bytes), reads no later entry and sends
 * nothing. */
KESTROW_API int ConfigSyncRequest(kestrow_client* client, char* response,
                                  const char* const* items, int count, const char* password);

#ifdef __cplusplus
} /* extern "C" */

/* Sample exports kept for hosts that bind them by their C++ names; they do nothing. */
class KESTROW_API CKestrow {
 public:
  CKestrow();
  CKestrow& operator=(const CKestrow& other);
  CKestrow& operator=(CKestrow&& other);
};

/* Returns 42. */
KESTROW_API int fnKestrow();

/* 0 when the library is loaded; the library never reads or writes it. */
extern KESTROW_API int nKestrow;
#endif /* __cplusplus */

#endif /* KESTROW_H */
