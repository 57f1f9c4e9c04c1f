'use strict';
/**
 * Administer a game server's admin endpoint from Node.js, through the kestrow library.
 *
 *   const { Client } = require('kestrow');
 *   const server = new Client('http://127.0.0.1:8080/admin', { password: 'secret' });
 *   console.log((await server.players()).Players);
 *   await server.kick('76561198000000002');
 *   server.close();
 *
 * Every method returns a Promise of the parsed reply, or rejects with a subclass of
 * KestrowError. The library's blocking call runs on a thread of libuv's pool, never on the
 * event loop. A Client makes one call at a time: a call made while another is running waits
 * for it and then runs, in the order the calls were made.
 */
const { load, LibraryNotFound } = require('./lib/library.js');

const DEFAULT_BUFFER_SIZE = 1 << 20;
// A reading request whose reply does not fit the client's buffer is sent once more with a
// buffer of this size. Requests that change the server's state are never sent twice.
const MAX_BUFFER_SIZE = 256 << 20;
const INT_MAX = 2147483647;
const INT_MIN = -2147483648;

class KestrowError extends Error {
  /**
   * @param {string} text what the library wrote
   * @param {number} cause the library's failure code (LastFailure)
   * @param {number} httpStatus the HTTP status, 0 when no transfer completed
   */
  constructor(text, cause, httpStatus) {
    super(text);
    this.name = new.target.name;
    this.text = text;
    this.cause = cause;
    this.httpStatus = httpStatus;
  }
}
/** The endpoint could not be reached at all: the parent of the four causes below. */
class Unreachable extends KestrowError {}
class Timeout extends Unreachable {}
class ConnectFailed extends Unreachable {}
class NameNotResolved extends Unreachable {}
class TlsFailed extends Unreachable {}
class TransferFailed extends KestrowError {}
class BadReply extends KestrowError {}
class BadRequest extends KestrowError {}
class ReplyTooLarge extends KestrowError {}
class InvalidArgument extends KestrowError {}
class InternalError extends KestrowError {}
/** The server answered with HTTP 400 or above; `reply` holds its parsed JSON reply. */
class HttpError extends KestrowError {
  constructor(text, cause, httpStatus, reply) {
    super(text, cause, httpStatus);
    this.reply = reply;
  }
}

const CAUSES = {
  OK: 0, TIMEOUT: 1, CONNECT: 2, RESOLVE: 3, TLS: 4, TRANSFER: 5, BAD_REPLY: 6,
  BAD_REQUEST: 7, TOO_LARGE: 8, INVALID_ARGUMENT: 9, INTERNAL: 10,
};
const ERRORS = {
  1: Timeout, 2: ConnectFailed, 3: NameNotResolved, 4: TlsFailed, 5: TransferFailed, 6: BadReply,
  7: BadRequest, 8: ReplyTooLarge, 9: InvalidArgument, 10: InternalError,
};

const ZERO = Buffer.alloc(1);

// A string is sent as UTF-8, a Buffer or Uint8Array as its bytes; both with a terminating zero.
function cText(value, what) {
  if (typeof value === 'string') return Buffer.concat([Buffer.from(value, 'utf8'), ZERO]);
  if (value instanceof Uint8Array) return Buffer.concat([value, ZERO]);
  throw new TypeError(`${what} must be a string or a Buffer, not ${value === null ? 'null' : typeof value}`);
}

function checkInt(value, what, min = INT_MIN, max = INT_MAX) {
  if (!Number.isInteger(value)) throw new TypeError(`${what} must be an integer, not ${value}`);
  if (value < min || value > max) throw new RangeError(`${what} must be between ${min} and ${max}, not ${value}`);
  return value;
}

function idList(ids) {
  const list = typeof ids === 'string' || ids instanceof Uint8Array ? [ids] : ids;
  if (!Array.isArray(list)) throw new TypeError('player IDs must be a string or an array of strings');
  return list.map((id) => cText(id, 'a player ID'));
}

// Frees the handles of Clients that were never closed, once they are collected.
const forgotten = new FinalizationRegistry(({ free, handle }) => free(handle));

class Client {
  #lib;
  #handle;
  #password;
  #bufferSize;
  #buffer;
  #closed = false;
  #queue = Promise.resolve();

  /**
   * @param {string} url the endpoint
   * @param {object} [options]
   * @param {string|Buffer} [options.password] the default admin password for every call
   * @param {number} [options.timeoutMs] the transfer limit in milliseconds (default: one second)
   * @param {number} [options.bufferSize] the response buffer the client keeps (default 1 MiB)
   * @param {string} [options.library] the path of the kestrow library to load
   */
  constructor(url, options = {}) {
    const { password, timeoutMs, bufferSize = DEFAULT_BUFFER_SIZE, library } = options;
    this.#bufferSize = checkInt(bufferSize, 'bufferSize', 1, MAX_BUFFER_SIZE);
    if (timeoutMs !== undefined) checkInt(timeoutMs, 'timeoutMs', 1);
    this.#password = password === undefined ? undefined : cText(password, 'the password');
    const urlText = cText(url, 'the URL');
    this.#lib = load(library).functions;
    this.#handle = this.#lib.MakeClient(urlText);
    if (!this.#handle) throw new InternalError('the library could not make a client', CAUSES.INTERNAL, 0);
    forgotten.register(this, { free: this.#lib.FreeClient, handle: this.#handle }, this);
    this.#buffer = Buffer.alloc(this.#bufferSize + 1);
    if (timeoutMs !== undefined) this.#lib.SetTimeout(this.#handle, timeoutMs);
  }

  /** Frees the client once its calls have ended; later calls reject. Safe to call twice. */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    forgotten.unregister(this);
    this.#queue.then(() => {
      this.#lib.FreeClient(this.#handle);
      this.#handle = null;
    });
  }

  // ---- operations --------------------------------------------------------------------------
  /** PingServer: {"RequestType":"PingServer"}, no password. */
  ping() { return this.#read('PingServer', (b) => [b]); }
  /** RawRequest: posts `text` unchanged; sent once, never repeated. */
  raw(text) { const t = cText(text, 'the request text'); return this.#write('RawRequest', (b) => [t, b]); }
  /** SyncChat: the chat synchronisation. */
  chat(options) { const pw = this.#pw(options); return this.#read('SyncChat', (b) => [b, pw]); }
  /** PlayerSyncRequest: the player list. */
  players(options) { return this.#simple('PlayerSyncRequest', options, true); }
  /** GameSyncRequest: the game's state. */
  game(options) { return this.#simple('GameSyncRequest', options, true); }
  /** ListLogFilesRequest: the names of the log files. */
  logs(options) { return this.#simple('ListLogFilesRequest', options, true); }
  /** ModListRequest: the installed mods. */
  mods(options) { return this.#simple('ModListRequest', options, true); }
  /** GetConfigRequest: the server's configuration. */
  config(options) { return this.#simple('GetConfigRequest', options, true); }
  /** DisconnectAllRequest: disconnects every player. */
  disconnectAll(options) { return this.#simple('DisconnectAllRequest', options, false); }
  /** LoadNextGameRequest: loads the next game. */
  nextGame(options) { return this.#simple('LoadNextGameRequest', options, false); }
  /** RestartGameRequest: restarts the game. */
  restart(options) { return this.#simple('RestartGameRequest', options, false); }
  /** AnnounceRequest: an announcement to every player. */
  announce(text, options) { return this.#field('AnnounceRequest', text, options, false); }
  /** ServerChat: a chat message from the server. */
  say(text, options) {
    const t = cText(text, 'the message');
    const pw = this.#pw(options);
    return this.#write('ServerChat', (b) => [t, b, pw], { lengthUnknown: true });
  }
  /** StateChangeRequest: the game's new state. */
  state(newState, options) { return this.#field('StateChangeRequest', newState, options, false); }
  /** GetLogFileRequest: one log file's lines. */
  log(name, options) { return this.#field('GetLogFileRequest', name, options, true); }
  /** DeleteLogFileRequest: deletes one log file. */
  deleteLog(name, options) { return this.#field('DeleteLogFileRequest', name, options, false); }
  /** LiveLogRequest: the live log from `startIndex` on. */
  liveLog(startIndex = 0, options) {
    const start = checkInt(startIndex, 'startIndex');
    const pw = this.#pw(options);
    return this.#read('LiveLogRequest', (b) => [start, b, pw]);
  }
  /** KickPlayerRequest: kicks the players with these IDs (a string or an array). */
  kick(ids, options) { return this.#list('KickPlayerRequest', idList(ids), options); }
  /** BlacklistRequest: blacklists the players with these IDs. */
  blacklist(ids, options) { return this.#list('BlacklistRequest', idList(ids), options); }
  /** UnBlacklistRequest: takes the players with these IDs off the blacklist. */
  unblacklist(ids, options) { return this.#list('UnBlacklistRequest', idList(ids), options); }
  /** The tool's names for blacklist and unblacklist. */
  ban(ids, options) { return this.blacklist(ids, options); }
  unban(ids, options) { return this.unblacklist(ids, options); }
  /** ConfigSyncRequest: pushes each value of the array `items` as one configuration item. */
  pushConfig(items, options) {
    if (!Array.isArray(items)) throw new TypeError('configuration items must be an array of values');
    const texts = items.map((item) => cText(JSON.stringify(item), 'a configuration item'));
    return this.#list('ConfigSyncRequest', texts, options);
  }

  // ---- plumbing ----------------------------------------------------------------------------
  #pw(options) {
    const given = options && options.password;
    const chosen = given === undefined ? this.#password : cText(given, 'the password');
    if (chosen === undefined) throw new TypeError('no password: give one to the Client or to the call');
    return chosen;
  }
  #simple(name, options, read) {
    const pw = this.#pw(options);
    return read ? this.#read(name, (b) => [b, pw]) : this.#write(name, (b) => [b, pw]);
  }
  #field(name, value, options, read) {
    const text = cText(value, 'the text');
    const pw = this.#pw(options);
    return read ? this.#read(name, (b) => [b, text, pw]) : this.#write(name, (b) => [b, text, pw]);
  }
  #list(name, entries, options) {
    const pw = this.#pw(options);
    return this.#write(name, (b) => [b, entries, entries.length, pw]);
  }

  // A request that only reads: sent once more with a large buffer if its reply did not fit.
  #read(name, makeArguments) { return this.#enqueue(() => this.#exchange(name, makeArguments, true, {})); }
  #write(name, makeArguments, how = {}) {
    return this.#enqueue(() => this.#exchange(name, makeArguments, false, how));
  }

  #enqueue(task) {
    if (this.#closed) return Promise.reject(new Error('the client is closed'));
    const run = this.#queue.then(task);
    this.#queue = run.catch(() => {});
    return run;
  }

  async #exchange(name, makeArguments, read, how) {
    let outcome = await this.#attempt(name, makeArguments, this.#buffer, this.#bufferSize, how);
    if (read && outcome.cause === CAUSES.TOO_LARGE && this.#bufferSize < MAX_BUFFER_SIZE) {
      outcome = await this.#attempt(name, makeArguments, Buffer.alloc(MAX_BUFFER_SIZE + 1), MAX_BUFFER_SIZE, how);
    }
    const { text, cause, status } = outcome;
    if (cause !== CAUSES.OK) throw new (ERRORS[cause] || InternalError)(text, cause, status);
    const reply = JSON.parse(text);
    if (status >= 400) throw new HttpError(text, cause, status, reply);
    return reply;
  }

  async #attempt(name, makeArguments, buffer, size, how) {
    const handle = this.#handle;
    const lib = this.#lib;
    lib.SetResponseBufferSize(handle, size);
    const written = await new Promise((resolve, reject) => {
      lib[name].async(handle, ...makeArguments(buffer), (error, result) => (error ? reject(error) : resolve(result)));
    });
    // ServerChat reports no length: the buffer is kept zeroed, and the library writes no zero.
    const length = how.lengthUnknown ? buffer.indexOf(0) : written;
    const text = buffer.toString('utf8', 0, length);
    buffer.fill(0, 0, length);
    return { text, cause: lib.LastFailure(handle), status: lib.LastHttpStatus(handle) };
  }
}

module.exports = {
  Client, KestrowError, Unreachable, Timeout, ConnectFailed, NameNotResolved, TlsFailed,
  TransferFailed, BadReply, BadRequest, ReplyTooLarge, InvalidArgument, InternalError, HttpError,
  LibraryNotFound, CAUSES, DEFAULT_BUFFER_SIZE, MAX_BUFFER_SIZE,
};
