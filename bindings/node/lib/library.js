'use strict';
// Finds the kestrow library and declares the C signatures of its exports.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const LIBRARY_FILE = process.platform === 'win32' ? 'kestrow.dll' : 'libkestrow.so';
const PACKAGE_DIR = path.join(__dirname, '..');

// What one call submitted to the engine gave (kestrow_completion).
koffi.struct('kestrow_completion', {
  client: 'void *', tag: 'void *', response: 'void *', result: 'int', failure: 'int', httpStatus: 'int',
});

// Every text and buffer goes in as a plain pointer: texts are NUL-terminated UTF-8 made here,
// so that a JavaScript string and a Buffer of bytes are sent alike.
const SIGNATURES = {
  MakeClient: 'void *MakeClient(const uint8_t *url)',
  FreeClient: 'void FreeClient(void *client)',
  SetResponseBufferSize: 'void SetResponseBufferSize(void *client, int size)',
  SetTimeout: 'void SetTimeout(void *client, int milliseconds)',
  SetReplyLimit: 'void SetReplyLimit(void *client, long long bytes)',
  LastFailure: 'int LastFailure(void *client)',
  LastHttpStatus: 'int LastHttpStatus(void *client)',
  LastErrorText: 'const char *LastErrorText(void *client)',
  LastReplySize: 'int LastReplySize(void *client)',
  CopyLastReply: 'int CopyLastReply(void *client, uint8_t *buffer, int size)',
  SetCertificateAuthority: 'void SetCertificateAuthority(void *client, const uint8_t *path)',
  RawRequest: 'int RawRequest(void *client, const uint8_t *request, uint8_t *response)',
  PingServer: 'int PingServer(void *client, uint8_t *response)',
  SyncChat: 'int SyncChat(void *client, uint8_t *response, const uint8_t *password)',
  PlayerSyncRequest: 'int PlayerSyncRequest(void *client, uint8_t *response, const uint8_t *password)',
  GameSyncRequest: 'int GameSyncRequest(void *client, uint8_t *response, const uint8_t *password)',
  DisconnectAllRequest: 'int DisconnectAllRequest(void *client, uint8_t *response, const uint8_t *password)',
  LoadNextGameRequest: 'int LoadNextGameRequest(void *client, uint8_t *response, const uint8_t *password)',
  RestartGameRequest: 'int RestartGameRequest(void *client, uint8_t *response, const uint8_t *password)',
  ListLogFilesRequest: 'int ListLogFilesRequest(void *client, uint8_t *response, const uint8_t *password)',
  ModListRequest: 'int ModListRequest(void *client, uint8_t *response, const uint8_t *password)',
  GetConfigRequest: 'int GetConfigRequest(void *client, uint8_t *response, const uint8_t *password)',
  AnnounceRequest: 'int AnnounceRequest(void *client, uint8_t *response, const uint8_t *text, const uint8_t *password)',
  ServerChat: 'void ServerChat(void *client, const uint8_t *message, uint8_t *response, const uint8_t *password)',
  StateChangeRequest: 'int StateChangeRequest(void *client, uint8_t *response, const uint8_t *state, const uint8_t *password)',
  LiveLogRequest: 'int LiveLogRequest(void *client, int startIndex, uint8_t *response, const uint8_t *password)',
  GetLogFileRequest: 'int GetLogFileRequest(void *client, uint8_t *response, const uint8_t *name, const uint8_t *password)',
  DeleteLogFileRequest: 'int DeleteLogFileRequest(void *client, uint8_t *response, const uint8_t *name, const uint8_t *password)',
  BlacklistRequest: 'int BlacklistRequest(void *client, uint8_t *response, const uint8_t **ids, int count, const uint8_t *password)',
  UnBlacklistRequest: 'int UnBlacklistRequest(void *client, uint8_t *response, const uint8_t **ids, int count, const uint8_t *password)',
  KickPlayerRequest: 'int KickPlayerRequest(void *client, uint8_t *response, const uint8_t **ids, int count, const uint8_t *password)',
  ConfigSyncRequest: 'int ConfigSyncRequest(void *client, uint8_t *response, const uint8_t **items, int count, const uint8_t *password)',
  MakePool: 'void *MakePool(int threads)',
  FreePool: 'void FreePool(void *pool)',
  SubmitOperation: 'int SubmitOperation(void *pool, void *client, int operation, uint8_t *response, const uint8_t *text, const uint8_t **list, int number, const uint8_t *password, void *tag)',
  CancelCall: 'int CancelCall(void *pool, void *client)',
  // Into a Buffer that the engine reads itself: koffi then makes no JavaScript object in the
  // call, which a worker being terminated could not make (and Node would abort the process).
  PollPool: 'int PollPool(void *pool, uint8_t *completions, int capacity)',
  PoolReadyHandle: 'intptr_t PoolReadyHandle(void *pool)',
};

// Exports added in later releases: a library without them still loads, and the package does
// without what they give (a reply larger than the buffer then rejects with ReplyTooLarge).
// (Without the engine's, calls run as blocking calls on libuv's pool.)
const OPTIONAL = new Set(['SetReplyLimit', 'LastReplySize', 'CopyLastReply', 'SetCertificateAuthority', 'MakePool',
  'FreePool', 'SubmitOperation', 'CancelCall', 'PollPool', 'PoolReadyHandle']);

// The places looked in, in order: the path given, $KESTROW_LIBRARY, the copy bundled with the
// package, then the system's search. Never a folder of the project that installed the package.
function candidates(explicit) {
  if (explicit) return [['the path given', explicit]];
  const found = [];
  if (process.env.KESTROW_LIBRARY) found.push(['KESTROW_LIBRARY', process.env.KESTROW_LIBRARY]);
  found.push(['the copy bundled with the package',
    path.join(PACKAGE_DIR, 'native', `${process.platform}-${process.arch}`, LIBRARY_FILE)]);
  const system = process.platform === 'win32' ? ['kestrow.dll'] : ['libkestrow.so.1', 'libkestrow.so'];
  for (const name of system) found.push(["the system's search", name]);
  return found;
}

const loaded = new Map();

// `LibraryNotFound` is the package's own error class, given by index.js.
function load(explicit, LibraryNotFound) {
  const key = explicit || '';
  if (loaded.has(key)) return loaded.get(key);
  const tried = [];
  for (const [where, candidate] of candidates(explicit)) {
    if (path.isAbsolute(candidate) && !fs.existsSync(candidate)) {
      tried.push(`${candidate} (${where}): no such file`);
      continue;
    }
    let library;
    try {
      library = koffi.load(candidate);
    } catch (error) {
      tried.push(`${candidate} (${where}): ${error.message}`);
      continue;
    }
    const functions = {};
    for (const [name, signature] of Object.entries(SIGNATURES)) {
      try {
        functions[name] = library.func(signature);
      } catch (error) {
        if (!OPTIONAL.has(name)) throw error;
        functions[name] = null;
      }
    }
    // FreePool's address, not a function to call: the engine makes it the cleanup hook of the
    // JavaScript environment that owns a pool (see lib/engine.js).
    try {
      functions.FreePoolAddress = library.symbol('FreePool', 'char');
    } catch {
      functions.FreePoolAddress = null;
    }
    const result = { path: candidate, functions };
    loaded.set(key, result);
    return result;
  }
  throw new LibraryNotFound(`cannot load ${LIBRARY_FILE}; tried:\n  ${tried.join('\n  ')}`, tried);
}

module.exports = { load, LIBRARY_FILE };
