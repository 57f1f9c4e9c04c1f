/*
 * kestrow: remote administration of a game server's admin endpoint.
 *
 * Every operation posts one JSON request to the endpoint given to MakeClient and writes the
 * server's reply, re-serialised as compact JSON with object members in ascending byte order of
 * their keys, into a buffer that the caller owns. Failures that the library handles are written
 * into the same buffer as one of the fixed texts listed below.
 *
 * How each export is described. Its comment gives what it does, in one or two sentences, and
 * then these fields, always in this order, leaving out those that do not apply:
 *
 *   Returns  what the call returns
 *   NULL     what a NULL argument does
 *   Writes   what it writes into the host's buffer, and its bounds
 *   Threads  which threads may call it, and at the same time as what
 *
 * Why the library behaves as this header says, and how it does it inside: docs/internals.md,
 * section "Behind the public header".
 *
 * Conventions shared by every operation export (RawRequest to ConfigSyncRequest, one for each
 * member of enum kestrow_operation). These are the fields of every one of them; an export's own
 * comment says what it posts and gives a field again only where it differs.
 *
 *   Each posts the request its comment names and writes what came back. The client handle comes
 *   first. Texts are NUL-terminated byte strings, taken byte for byte. Lists are an array of text
 *   pointers plus a count; a count of 0 or less is an empty list and the array is not read.
 *
 *   Returns  The result is the number of bytes written from response[0]. ServerChat returns
 *            nothing (see its comment).
 *
 *   NULL     A NULL handle returns 0 (ServerChat: returns) at once: nothing is read, sent or
 *            written. Arguments are read in this order: the handle, then the response buffer and
 *            the texts, then each list entry only when it is about to be used. A NULL response
 *            buffer, a NULL required text, a NULL list with a count of 1 or more, or a NULL list
 *            entry when it is reached returns 0 (ServerChat: returns), sends nothing and writes
 *            nothing; LastFailure then reports KESTROW_INVALID_ARGUMENT.
 *
 *   Writes   The server's normalised reply, or one of the texts in the table below. No
 *            terminating zero is written and every byte after the result is left as it was; add
 *            the zero yourself at response[result]. The library does not know the buffer's size.
 *            Make it large enough for every reply, or tell the library its size with
 *            SetResponseBufferSize. The bytes received for one reply are capped (SetReplyLimit;
 *            256 MiB by default).
 *
 *   Threads  One handle serves one call at a time (a call submitted to a pool included, until its
 *            completion); different handles share nothing. An operation called on a handle while
 *            another thread is in a call on it ends at once: nothing is sent, the handle is not
 *            touched, it writes "Connection Timed Out" (20 bytes) and LastFailure, asked from that
 *            thread, reports KESTROW_BUSY. The Set... functions may be called from any thread at
 *            any time; a call uses the settings made before it started. Calls block the calling
 *            thread for at most the transfer limit (1 s unless SetTimeout says otherwise) plus the
 *            time to normalise the reply, which grows with the reply's size alone. No call changes
 *            the process's signal dispositions, and a server that closes its end raises no
 *            SIGPIPE.
 *
 * And for every operation export, on the way to the server and back:
 *  - Only http and https URLs are used, for the request and for any redirect (redirects are
 *    never followed). Any other scheme (file, ftp, gopher, ...) is a failed transfer
 *    (KESTROW_TRANSFER) that sends and reads nothing; LastErrorText names the scheme.
 *  - A request is sent at most once when it changes the server, and at most twice when it only
 *    reads (operation kinds: see enum kestrow_operation; RawRequest counts as a change). When a
 *    connection the handle kept closes after the request went out and before any reply came, a
 *    read is sent again once on a fresh connection; a change is not: it fails as a transfer
 *    (KESTROW_TRANSFER, "Connection Timed Out") and LastErrorText says that the server may or may
 *    not have carried it out. A change goes on a kept connection only when the handle's last
 *    transfer ended less than 0.5 s before and the connection has been idle for less than 1 s;
 *    otherwise it opens a fresh one. After a failed transfer, the next call opens a fresh
 *    connection.
 *  - A handle keeps its connection to the endpoint from call to call. A handle used in a process
 *    other than the one that opened that connection (a child after fork) never uses it: its
 *    first call there opens a connection of its own, and the other process's connection is left
 *    exactly as it was (no data, no shutdown, no TLS close alert is sent on it). A child forked
 *    while another thread (or a pool) was in a call on the handle finds it idle: that call
 *    never ends in the child, which makes the handle a new session for its own calls.
 *  - Requests go through the proxy that libcurl's environment variables name (http_proxy,
 *    https_proxy, all_proxy; no_proxy lists the hosts that bypass it), loopback URLs and the
 *    password included, as with any libcurl program. Set no_proxy where that is not wanted.
 *    A failure on the way names the proxy (host and port) and the variable it came from.
 *  - Requests ask for no compression (no Accept-Encoding header); a reply that comes gzip- or
 *    deflate-encoded all the same is decoded (not by the Windows DLL, built without zlib: there
 *    it fails as a transfer). The reply ceiling counts decoded bytes.
 *  - No text the library gives a person (LastErrorText) holds a secret of the call: the password
 *    the request carried (its "Password" members, RawRequest's included), the password of the
 *    endpoint URL's user:password@ and of the proxy's, each found also URL-, form-, HTML- or
 *    JSON-encoded (as a server's error page may quote the request) and replaced by "***".
 *  - A reply's memory beyond its first 1 MiB, and all the address space reserved for it, is
 *    given back at the end of the call that needed it (after a call refused as too large, at the
 *    next call: see CopyLastReply). A handle between calls holds none, whatever its ceiling.
 *
 * Texts the library writes into the response buffer (never followed by a zero):
 *
 *   text                                          bytes  when
 *   --------------------------------------------  -----  ---------------------------------------
 *   the server's reply, compact and sorted        any    the reply body is exactly one JSON value
 *   "Connection Timed Out"                          20   the transfer failed, whatever the cause
 *                                                        (time-out, refused, unresolvable, TLS,
 *                                                        unusable URL or scheme, dropped
 *                                                        connection); or the handle was in a
 *                                                        call in another thread (KESTROW_BUSY,
 *                                                        nothing sent); or a pool's call was
 *                                                        cancelled (KESTROW_CANCELLED)
 *   "Json parse failed, invalid server response"    42   the reply body is not exactly one JSON
 *                                                        value (empty, trailing bytes, a zero
 *                                                        byte, invalid UTF-8, a number out of
 *                                                        range), or nests deeper than 512 levels;
 *                                                        or it passed the ceiling on bytes
 *                                                        received for one reply (SetReplyLimit,
 *                                                        KESTROW_REPLY_LIMIT, transfer ended)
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
 *                                                        returned, when the bound is below 18);
 *                                                        a reply so refused is kept for
 *                                                        LastReplySize and CopyLastReply
 *   the message of an internal failure             <=99  out of memory ("std::bad_alloc") or
 *   or "Unknown exception"                               another unexpected failure, except where
 *                                                        a text above covers it: memory running
 *                                                        out while GetLogFileRequest builds its
 *                                                        request gives the 39-byte text, and while
 *                                                        ConfigSyncRequest parses an item the
 *                                                        99-byte text (both KESTROW_BAD_REQUEST)
 *
 * In every failure case but a failed transfer nothing, or nothing more, is sent.
 *
 * Limits and settings of a handle (each set on one handle, for its later calls):
 *
 *   function                  default                       what it limits
 *   ------------------------  ----------------------------  -------------------------------------
 *   SetResponseBufferSize     **0 means NO bound**           the bytes a call writes
 *   SetTimeout                1 s                           the whole transfer
 *   SetReplyLimit             256 MiB, or 4 x the bound     the reply bytes one call receives
 *                             when that is more
 *   SetCertificateAuthority   the system's certificates     which CAs https trusts
 */
#ifndef KESTROW_H
#define KESTROW_H

/* The version of this header. KestrowVersionNumber() gives the version of the library loaded,
 * which a host can compare with these at run time. */
#define KESTROW_VERSION_MAJOR 1
#define KESTROW_VERSION_MINOR 2
#define KESTROW_VERSION_PATCH 0
#define KESTROW_VERSION_NUMBER \
  (KESTROW_VERSION_MAJOR * 10000 + KESTROW_VERSION_MINOR * 100 + KESTROW_VERSION_PATCH)
#define KESTROW_VERSION_TEXT_OF(a, b, c) #a "." #b "." #c
#define KESTROW_VERSION_TEXT(a, b, c) KESTROW_VERSION_TEXT_OF(a, b, c)
#define KESTROW_VERSION_STRING \
  KESTROW_VERSION_TEXT(KESTROW_VERSION_MAJOR, KESTROW_VERSION_MINOR, KESTROW_VERSION_PATCH)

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
  KESTROW_INTERNAL = 10,        /* failed in any other way (out of memory, ...) */
  KESTROW_BUSY = 11,            /* the handle was in a call in another thread; nothing was sent */
  KESTROW_REPLY_LIMIT = 12,     /* the reply passed the ceiling on bytes received for one reply
                                   (SetReplyLimit); the transfer was ended there */
  KESTROW_CANCELLED = 13        /* a call submitted to a pool was cancelled (CancelCall, FreePool)
                                   before it ended; writes the transfer-failure text */
};

/* The operations a pool runs (SubmitOperation), one for each operation export, named after it.
 * Values are never renumbered or reused. Those that only read the server: PING_SERVER,
 * SYNC_CHAT, PLAYER_SYNC, GAME_SYNC, LIST_LOG_FILES, MOD_LIST, GET_CONFIG, LIVE_LOG and
 * GET_LOG_FILE; every other one changes it (and is never sent twice). */
enum kestrow_operation {
  KESTROW_OP_RAW_REQUEST = 0,
  KESTROW_OP_PING_SERVER = 1,
  KESTROW_OP_SYNC_CHAT = 2,
  KESTROW_OP_PLAYER_SYNC = 3,
  KESTROW_OP_GAME_SYNC = 4,
  KESTROW_OP_DISCONNECT_ALL = 5,
  KESTROW_OP_LOAD_NEXT_GAME = 6,
  KESTROW_OP_RESTART_GAME = 7,
  KESTROW_OP_LIST_LOG_FILES = 8,
  KESTROW_OP_MOD_LIST = 9,
  KESTROW_OP_GET_CONFIG = 10,
  KESTROW_OP_ANNOUNCE = 11,
  KESTROW_OP_SERVER_CHAT = 12,
  KESTROW_OP_STATE_CHANGE = 13,
  KESTROW_OP_LIVE_LOG = 14,
  KESTROW_OP_GET_LOG_FILE = 15,
  KESTROW_OP_DELETE_LOG_FILE = 16,
  KESTROW_OP_BLACKLIST = 17,
  KESTROW_OP_UNBLACKLIST = 18,
  KESTROW_OP_KICK_PLAYER = 19,
  KESTROW_OP_CONFIG_SYNC = 20
};

/* The ceiling on the bytes received for one reply unless SetReplyLimit says otherwise: 256 MiB,
 * or KESTROW_REPLY_LIMIT_BOUND_FACTOR times the SetResponseBufferSize bound when that is more. */
#define KESTROW_DEFAULT_REPLY_LIMIT 268435456LL
#define KESTROW_REPLY_LIMIT_BOUND_FACTOR 4

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque client handle: one HTTP session to one endpoint. */
typedef struct kestrow_client kestrow_client;

/* ---- Version ------------------------------------------------------------------------------ */

/* Tells which version of the library is loaded, to compare with this header's.
 *   Returns  The loaded library's KESTROW_VERSION_NUMBER (MAJOR * 10000 + MINOR * 100 + PATCH).
 *   Threads  Any thread, at any time. */
KESTROW_API unsigned KestrowVersionNumber(void);
/* Names the version of the library loaded.
 *   Returns  The loaded library's KESTROW_VERSION_STRING, such as "1.1.0"; static, never freed.
 *   Threads  Any thread, at any time. */
KESTROW_API const char* KestrowVersionString(void);

/* ---- Client handle ---------------------------------------------------------------------- */

/* Makes a client for the endpoint URL (copied; the caller may free it at once). The URL is not
 * checked here: one that cannot be used shows as a failed transfer on the first call.
 *   Returns  NULL when url is NULL or when memory or the HTTP session cannot be had (a libcurl
 *            that cannot be limited to http and https gives no session); otherwise the client.
 *   NULL     url: returns NULL (above).
 *   Threads  Any thread, at the same time as calls on other handles: different handles share
 *            nothing. */
KESTROW_API kestrow_client* MakeClient(const char* url);

/* Destroys a client and its session. The handle must not be used afterwards.
 *   NULL     NULL does nothing.
 *   Threads  Any thread, once no call is in progress on the handle: not while another thread is
 *            in a call on it, and not with a call in flight through a pool (cancel it and wait
 *            for its completion). */
KESTROW_API void FreeClient(kestrow_client* client);

/* size > 0: no later call on this client writes more than `size` bytes into the response
 * buffer; a longer text is replaced by "Response too large" (or by nothing when size < 18).
 *
 *     **0 (or less) means NO bound** -- the default, and the whole reply is written, however
 *     long. A host that passes its buffer's size must never pass 0 for a real buffer: a
 *     zero-length buffer would be written past.
 *
 *   NULL     NULL client: no effect.
 *   Threads  Any thread, at any time, as every Set... function: a call uses the settings made
 *            before it started. */
KESTROW_API void SetResponseBufferSize(kestrow_client* client, int size);

/* milliseconds > 0: the limit for the whole transfer of later calls on this client.
 * milliseconds <= 0: back to the default of one second.
 *   NULL     NULL client: no effect.
 *   Threads  Any thread, at any time (as SetResponseBufferSize). */
KESTROW_API void SetTimeout(kestrow_client* client, int milliseconds);

/* bytes > 0: the ceiling on the bytes of reply body received by one later call on this client.
 * A reply that passes it ends its transfer at once and writes "Json parse failed, invalid server
 * response" (42 bytes), cause KESTROW_REPLY_LIMIT; LastErrorText says which ceiling was passed.
 * bytes <= 0: back to the default, KESTROW_DEFAULT_REPLY_LIMIT (256 MiB) or, when a bound is set
 * with SetResponseBufferSize, KESTROW_REPLY_LIMIT_BOUND_FACTOR (4) times the bound if that is
 * more. A ceiling set here is used as it is, whatever the bound. The ceiling counts the body as
 * it arrives, before normalising. A server that never stops sending, or claims a longer length,
 * costs the host at most that much memory and a few MiB while its reply arrives (given back when
 * the call ends) and no more time than receiving it; nothing is sized from a claimed length past
 * the ceiling. (A reply within the ceiling costs its body and its normalised text.) Why the
 * default is what it is: docs/internals.md, "Behind the public header".
 *   NULL     NULL client: no effect.
 *   Threads  Any thread, at any time (as SetResponseBufferSize). */
KESTROW_API void SetReplyLimit(kestrow_client* client, long long bytes);

/* path: a PEM file of CA certificates that later https calls of this client trust instead of
 * the system's (the text is copied; the file is read when a connection is made). Certificates
 * are always checked; a file that cannot be read or holds no certificate fails the next https
 * call as a TLS failure (KESTROW_TLS, the 20-byte transfer-failure text). Plain http calls do not
 * read it.
 *   NULL     NULL client: no effect. For path, NULL: back to the system's certificates.
 *   Threads  Any thread, at any time (as SetResponseBufferSize). */
KESTROW_API void SetCertificateAuthority(kestrow_client* client, const char* path);

/* The cause (enum kestrow_failure) of the last operation called on this client: KESTROW_OK
 * after a call that wrote the server's reply.
 *   Returns  That cause. KESTROW_INVALID_ARGUMENT for a NULL client and before the first call.
 *            KESTROW_BUSY when this thread's last operation on the client was refused because
 *            another thread was in a call on it (asked from that thread; the other thread's call
 *            keeps its own diagnostics). KESTROW_CANCELLED after a pool's call that was
 *            cancelled.
 *   NULL     KESTROW_INVALID_ARGUMENT (above).
 *   Threads  Ask from the thread that made the call, after it returned (for a call submitted to a
 *            pool: once its completion is delivered, from any thread); the same holds for
 *            LastErrorText, LastHttpStatus and LastReplySize. */
KESTROW_API int LastFailure(const kestrow_client* client);

/* What went wrong in the last operation called on this client, for a person to read.
 *   Returns  libcurl's own message for a failed transfer (such as "Failed to connect to 127.0.0.1
 *            port 1 after 0 ms: Couldn't connect to server"); for a reply that is not JSON, its
 *            size and first bytes ("the reply was not JSON (21 bytes): <html>not json</html>",
 *            bytes other than printable ASCII, and the backslash, as \xNN; then, for a redirect,
 *            "; the server answered HTTP 301 and pointed to <its Location> ..." and, for a proxy's
 *            HTTP 407, a note naming the proxy); for a refused scheme libcurl's message naming it
 *            ("Protocol "file" disabled"); for a reply past its ceiling "the reply passed the
 *            ceiling of N bytes for one reply (SetReplyLimit); the transfer was ended there"; else
 *            the failure text the call wrote; "" after a call that wrote the server's reply,
 *            before the first call, and for NULL. NUL-terminated, owned by the client, valid until
 *            the next call on it.
 *   NULL     "" (above).
 *   Threads  As LastFailure says. */
KESTROW_API const char* LastErrorText(const kestrow_client* client);

/* The HTTP status of the last call's completed transfer.
 *   Returns  That status; 0 when that call completed none (it failed before or during the
 *            transfer, or sent nothing), before the first call, and for NULL.
 *   NULL     0 (above).
 *   Threads  As LastFailure says. */
KESTROW_API int LastHttpStatus(const kestrow_client* client);

/* The length in bytes of the normalised reply of the last call on this client: what it wrote,
 * and also when the reply was refused as longer than the bound ("Response too large",
 * KESTROW_TOO_LARGE).
 *   Returns  That length. 0 when the last call produced no normalised reply (any other failure,
 *            or one longer than INT_MAX bytes), before the first call, and for NULL.
 *   NULL     0 (above).
 *   Threads  As LastFailure says. */
KESTROW_API int LastReplySize(const kestrow_client* client);

/* After a call that ended KESTROW_TOO_LARGE because the normalised reply was longer than the
 * bound: copies that reply, LastReplySize bytes, from buffer[0] when `size` is at least that,
 * with no terminating zero, and returns the bytes copied. Nothing is sent again.
 *   Returns  The bytes copied. Otherwise (another outcome, a smaller size, a NULL buffer or
 *            client, a call in progress in another thread) returns 0 and copies nothing.
 *   NULL     A NULL buffer or client: 0, nothing copied (above).
 *   Writes   LastReplySize bytes from buffer[0], never more than `size`, and nothing else. The
 *            client keeps that reply, and the part of the received body it is copied from, until
 *            the next operation called on it (whatever its outcome) or FreeClient; it may be
 *            copied any number of times until then. A reply refused for a bound below 18 bytes
 *            (nothing written) is kept the same way.
 *   Threads  Any thread; while another thread is in a call on the client, it returns 0 and
 *            copies nothing (above). */
KESTROW_API int CopyLastReply(kestrow_client* client, char* buffer, int size);

/* ---- Raw and fixed-text requests ---------------------------------------------------------- */

/* Posts `request` unchanged (it need not be JSON; an empty text posts an empty body). */
KESTROW_API int RawRequest(kestrow_client* client, const char* request, char* response);

/* Asks whether the server answers: posts {"RequestType":"PingServer"} (28 bytes, no password). */
KESTROW_API int PingServer(kestrow_client* client, char* response);

/* Fetches the chat. Posts {"RequestType":"ChatSync", "Password":"<password>"} with the password's
 * quotation marks, backslashes and control bytes escaped and every other byte copied, valid UTF-8
 * or not. */
KESTROW_API int SyncChat(kestrow_client* client, char* response, const char* password);

/* ---- Password-only requests: {"Password":...,"RequestType":...} ----------------------------
 *
 * Each posts the password and its RequestType alone: the export's name without "Request", unless
 * its comment names another. */

/* Lists the players on the server. */
KESTROW_API int PlayerSyncRequest(kestrow_client* client, char* response, const char* password);
/* Shows the game's state. */
KESTROW_API int GameSyncRequest(kestrow_client* client, char* response, const char* password);
/* Disconnects every player. */
KESTROW_API int DisconnectAllRequest(kestrow_client* client, char* response, const char* password);
/* Loads the next game. */
KESTROW_API int LoadNextGameRequest(kestrow_client* client, char* response, const char* password);
/* Restarts the game: RequestType "Restart" */
KESTROW_API int RestartGameRequest(kestrow_client* client, char* response, const char* password);
/* Lists the server's log files. */
KESTROW_API int ListLogFilesRequest(kestrow_client* client, char* response, const char* password);
/* Lists the installed mods: RequestType "GetModList" */
KESTROW_API int ModListRequest(kestrow_client* client, char* response, const char* password);
/* Fetches the server configuration: RequestType "ConfigSync", no items */
KESTROW_API int GetConfigRequest(kestrow_client* client, char* response, const char* password);

/* ---- Single-field requests --------------------------------------------------------------- *
 *
 * Each posts the password, its RequestType (the export's name without "Request", unless its
 * comment names another) and one member more, named in its comment. */

/* Makes an announcement. Member "Announcement" */
KESTROW_API int AnnounceRequest(kestrow_client* client, char* response, const char* announcement,
                                const char* password);
/* Chats as the server. Member "Message".
 *   Returns  Nothing. The reply is written into response, but its length is not returned (a
 *            pool's completion gives it: kestrow_completion's result). */
KESTROW_API void ServerChat(kestrow_client* client, const char* message, char* response,
                            const char* password);
/* Changes the game's state. Member "NewState", sent as a string */
KESTROW_API int StateChangeRequest(kestrow_client* client, char* response, const char* newState,
                                   const char* password);
/* Fetches the live log from line startIndex on. RequestType "LiveLogSync", member "StartIndex" as
 * a JSON integer */
KESTROW_API int LiveLogRequest(kestrow_client* client, int startIndex, char* response,
                               const char* password);
/* Fetches a log file. Member "LogFileName".
 *   Writes   A name or password that is not valid UTF-8 writes
 *            "Json parse failed, invalid logfile name" (39 bytes) and sends nothing. */
KESTROW_API int GetLogFileRequest(kestrow_client* client, char* response, const char* logFileName,
                                  const char* password);
/* Deletes a log file. Member "LogFileName" */
KESTROW_API int DeleteLogFileRequest(kestrow_client* client, char* response,
                                     const char* logFileName, const char* password);

/* ---- Player-list requests: member "PlayerIDs", an array of strings, absent for count <= 0 --- *
 *
 * Each posts the password, its RequestType (named in its comment) and the player IDs. */

/* Puts players on the blacklist: RequestType "BlacklistPlayer" */
KESTROW_API int BlacklistRequest(kestrow_client* client, char* response,
                                 const char* const* playerIds, int count, const char* password);
/* Takes players off the blacklist: RequestType "UnBlacklistPlayer" */
KESTROW_API int UnBlacklistRequest(kestrow_client* client, char* response,
                                   const char* const* playerIds, int count, const char* password);
/* Kicks players: RequestType "KickPlayer" */
KESTROW_API int KickPlayerRequest(kestrow_client* client, char* response,
                                  const char* const* playerIds, int count, const char* password);

/* ---- Configuration push ------------------------------------------------------------------ */

/* Pushes configuration items: RequestType "ConfigSync" with {"config_items":{"items":[...]}}:
 * each entry of `items` is one JSON text, parsed and re-serialised; "items" is null for
 * count <= 0.
 *   Writes   An entry that is not one complete JSON text writes KESTROW_TEXT_INVALID_ITEM (99
 *            bytes), reads no later entry and sends nothing. */
KESTROW_API int ConfigSyncRequest(kestrow_client* client, char* response,
                                  const char* const* items, int count, const char* password);

/* ---- The engine: many calls at once on a few threads ------------------------------------
 *
 * A pool runs calls without blocking the host: SubmitOperation builds the request (with the
 * same builders as the operation exports), hands the transfer to the pool and returns at once.
 * When the call ends, the pool delivers exactly what the blocking export would have given for
 * the same reply: the bytes in the host's buffer, the result (for ServerChat too), and the
 * client's LastFailure, LastHttpStatus, LastErrorText and LastReplySize, which a host may read
 * once the completion is delivered, from any thread, until the next call on the client. The
 * handle's settings (time-out from when the transfer starts, bounds, certificates) apply as
 * to a blocking call.
 *
 * A client has at most one call in flight, through a pool or a blocking export: a submit or a
 * blocking call on a client with a call in flight is refused (KESTROW_BUSY), never queued. Do
 * not free a client with a call in flight: cancel it and wait for its completion. One pool
 * serves any number of clients; a client may be used with several pools, one call at a time.
 *
 * Completions come one of two ways:
 *  - by callback (SetPoolCallback): called once for each call, on a pool thread (threads > 0)
 *    or inside PollPool (threads == 0); it may submit and cancel, but must not call PollPool or
 *    FreePool;
 *  - by polling (no callback): PollPool drains the completions ready without waiting. An event
 *    loop waits on PoolReadyHandle, readable (signalled) while completions are ready; a game
 *    loop calls PollPool once a frame.
 * A pool is not used in a process forked from the one that made it (its threads are not
 * there); the clients are (see MakeClient's conventions). */

/* Opaque pool handle. */
typedef struct kestrow_pool kestrow_pool;

/* What one finished call gave. Valid in the callback for its duration; copied out by PollPool. */
typedef struct kestrow_completion {
  kestrow_client* client; /* the client the call was submitted for */
  void* tag;              /* the host's own value given to SubmitOperation */
  char* response;         /* the host's buffer, which holds `result` bytes from response[0] */
  int result;             /* what the blocking export returns (ServerChat: the bytes written) */
  int failure;            /* the call's cause (enum kestrow_failure), as LastFailure gives it */
  int httpStatus;         /* as LastHttpStatus gives it */
} kestrow_completion;

typedef void (*kestrow_callback)(const kestrow_completion* completion, void* context);

/* Makes a pool that runs its calls on `threads` threads of its own (at most 64; how they share
 * the transfers: docs/internals.md, "Behind the public header"), or on none for threads == 0:
 * the host drives the transfers by calling PollPool.
 *   Returns  NULL for threads < 0 or when memory, threads or the ready handle cannot be had; NULL
 *            too for threads > 64; otherwise the pool.
 *   Threads  Any thread, at any time. */
KESTROW_API kestrow_pool* MakePool(int threads);

/* Cancels every call in flight, delivers each as cancelled (KESTROW_CANCELLED; the callback,
 * if any, is called for each before FreePool returns; completions not yet polled are dropped,
 * and each cancelled call's buffer and client still tell its outcome), stops the threads and
 * frees the pool.
 *   NULL     NULL does nothing.
 *   Writes   Into each cancelled call's buffer, the 20-byte transfer-failure text.
 *   Threads  Not from inside the pool's callback. From any other thread, when no other thread of
 *            the host is calling on the pool; the pool must not be used afterwards. */
KESTROW_API void FreePool(kestrow_pool* pool);

/* Sets the function called for each later completion (with `context`), or NULL for polling.
 * Set it before the first submit: completions already queued stay for PollPool.
 *   NULL     NULL pool: no effect. A NULL callback: completions are polled (above).
 *   Threads  Any thread, at the same time as the pool's other functions but FreePool. */
KESTROW_API void SetPoolCallback(kestrow_pool* pool, kestrow_callback callback, void* context);

/* Submits one operation (enum kestrow_operation) for `client`, writing into `response`, which
 * must stay valid until the call's completion. The other arguments are those of the operation's
 * export, read (and copied into the request) before SubmitOperation returns:
 *   text     RawRequest's request; the announcement, message, new state or log file name
 *   list     the player IDs or configuration items
 *   number   the list's count; LiveLogRequest's start index
 *   password the password (not used by RawRequest and PingServer)
 * Arguments an operation does not use are not read.
 *   Returns  KESTROW_OK when the call was taken: exactly one completion follows (at once, by the
 *            same paths, when the request cannot be built: "Invalid UTF-8 in request text" and
 *            the like). Otherwise nothing is sent, nothing is written and no completion follows:
 *            KESTROW_INVALID_ARGUMENT for a NULL pool, client or response, an unknown operation,
 *            a NULL required text or list, or a NULL list entry; KESTROW_BUSY when the client has
 *            a call in flight (LastFailure, asked from this thread, then reports it too);
 *            KESTROW_CANCELLED when the pool is being freed (a callback submitting again from
 *            FreePool).
 *   NULL     KESTROW_INVALID_ARGUMENT, nothing sent or written (above).
 *   Writes   Into `response`, by the call's completion, what the operation's export would have
 *            written for the same reply (its bounds included); nothing for a call not taken.
 *   Threads  Any thread, the pool's callback included, at the same time as the pool's other
 *            functions but FreePool; one call in flight per client (above). */
KESTROW_API int SubmitOperation(kestrow_pool* pool, kestrow_client* client, int operation,
                                char* response, const char* text, const char* const* list,
                                int number, const char* password, void* tag);

/* Cancels the client's call in flight on this pool. A cancel never touches a later call of the
 * client.
 *   Returns  1 when it did: the call then completes as cancelled (KESTROW_CANCELLED, the 20-byte
 *            transfer-failure text), even if its transfer had just finished; at once on a pool
 *            with threads, at the next PollPool on one without. Returns 0, and changes nothing,
 *            when the client has no call in flight on this pool, when its call has ended already
 *            (its completion may not be delivered yet) or its request could not be built, and
 *            for NULL.
 *   NULL     0, nothing changed (above).
 *   Threads  Any thread, the pool's callback included, at the same time as the pool's other
 *            functions but FreePool. */
KESTROW_API int CancelCall(kestrow_pool* pool, kestrow_client* client);

/* Without waiting: on a pool without threads, first moves every transfer on as far as it can go
 * now; then copies up to `capacity` ready completions into `completions` (oldest first) and
 * returns how many.
 *   Returns  How many completions it copied. With a callback set, the callback takes them
 *            instead and PollPool returns 0. NULL pool: 0.
 *   NULL     NULL pool: 0 (above). A NULL `completions` copies nothing and returns 0.
 *   Writes   At most `capacity` completions into `completions`, oldest first. Completions beyond
 *            `capacity` stay ready.
 *   Threads  Any thread but the pool's callback (which must not call PollPool), at the same time
 *            as the pool's other functions but FreePool. */
KESTROW_API int PollPool(kestrow_pool* pool, kestrow_completion* completions, int capacity);

/* The number of calls submitted to this pool whose completion has not yet been delivered
 * (delivered: passed to the callback, or copied out by PollPool).
 *   Returns  That number. NULL: 0.
 *   NULL     0 (above).
 *   Threads  Any thread, at the same time as the pool's other functions but FreePool. */
KESTROW_API int PoolCallsPending(const kestrow_pool* pool);

/* What an event loop waits on: readable (Linux: an eventfd; other POSIX systems: the read end of
 * a pipe) or signalled (Windows: a manual-reset event HANDLE) while completions are ready for
 * PollPool; it is reset when PollPool has taken them all. Never read or close it; it is the
 * pool's until FreePool.
 *   Returns  The handle. -1 for NULL.
 *   NULL     -1 (above).
 *   Threads  Any thread, at any time until FreePool. */
KESTROW_API intptr_t PoolReadyHandle(const kestrow_pool* pool);

#ifdef __cplusplus
} /* extern "C" */

/* Sample exports; they do nothing (why they are kept: docs/internals.md, "Behind the public
 * header").
 *   Threads  Any thread. */
class KESTROW_API CKestrow {
 public:
  CKestrow();
  CKestrow& operator=(const CKestrow& other);
  CKestrow& operator=(CKestrow&& other);
};

/* A sample export.
 *   Returns  42.
 *   Threads  Any thread. */
KESTROW_API int fnKestrow();

/* A sample export: 0 when the library is loaded; the library never reads or writes it. */
extern KESTROW_API int nKestrow;
#endif /* __cplusplus */

#endif /* KESTROW_H */
