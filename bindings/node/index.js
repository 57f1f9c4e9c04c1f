'use strict';
/**
 * Administer a game server's admin endpoint from Node.js, through the kestrow library.
 *
 *   const { Client } = require('kestrow');
 *   const server = new Client('http://127.0.0.1:8080/admin', { password: 'secret' });
 *   const { Players } = await server.players();
 *   await server.kick(Players[0].ID);
 *   await server.close();
 *
 * Every method returns a Promise of the parsed reply (integers a Number cannot hold exactly come
 * back as BigInt), or rejects with a subclass of KestrowError. Calls run on the library's engine
 * (one thread of its own for every Client of the process), never on the event loop nor on libuv's
 * pool; a call's `signal` option (an AbortSignal) cancels it. A Client makes one call at a time: a
 * call made while another is running waits for it, and calls run in the order they were made.
 * Each request is sent once: a reply larger than the buffer is copied out of the library whole.
 */
const { load } = require('./lib/library.js');
const { engineOf } = require('./lib/engine.js');
const json = require('./lib/json.js');
const { version } = require('./package.json');

// The response buffer a Client keeps, as the kestrow tool's. Buffer.alloc takes memory this
// large straight from the system, zeroed lazily: pages no reply was written into cost nothing.
const DEFAULT_BUFFER_SIZE = 64 << 20;
const MAX_BUFFER_SIZE = 2147483647;
const INT_MAX = 2147483647;
const INT_MIN = -2147483648;
// After a reply longer than this, the buffer is replaced by a fresh one, so that the pages it
// touched go back to the system rather than stay held by the Client.
const KEEP_TOUCHED = 1 << 20;

// LastFailure's causes, as include/kestrow.h numbers them.
const CAUSES = Object.freeze({
  OK: 0, TIMEOUT: 1, CONNECT: 2, RESOLVE: 3, TLS: 4, TRANSFER: 5, BAD_REPLY: 6,
  BAD_REQUEST: 7, TOO_LARGE: 8, INVALID_ARGUMENT: 9, INTERNAL: 10, BUSY: 11, REPLY_LIMIT: 12, CANCELLED: 13,
});
const CAUSE_NAMES = Object.fromEntries(Object.entries(CAUSES).map(([name, number]) => [number, name]));

/**
 * A call that gave no usable reply, or a value the package cannot send. `message` tells the
 * operation, the URL and what went wrong (the library's own account of it); `code` names the
 * kind (such as 'KESTROW_CONNECT'); `text` is the fixed text the library wrote (such as
 * "Connection Timed Out"); `failure` the library's failure number (CAUSES), `httpStatus` the
 * HTTP status (0 when no transfer completed), `operation` and `url` the call's.
 */
class KestrowError extends Error {
  constructor(message, { code, text = message, failure = null, httpStatus = 0, operation = null, url = null } = {}) {
    super(message);
    this.name = new.target.name;
    this.code = code || `KESTROW_${CAUSE_NAMES[failure] || 'ERROR'}`;
    this.text = text;
    this.failure = failure;
    this.httpStatus = httpStatus;
    this.operation = operation;
    this.url = url;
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
class ReplyLimitExceeded extends BadReply {}
class BadRequest extends KestrowError {}
class ReplyTooLarge extends KestrowError {}
class InvalidArgument extends KestrowError {}
class InternalError extends KestrowError {}
class ClientBusy extends KestrowError {}
/** The server answered with HTTP 400 or above; `reply` holds its parsed JSON reply. */
class HttpError extends KestrowError {
  constructor(message, details) {
    super(message, { code: 'KESTROW_HTTP', ...details });
    this.reply = details.reply;
  }
}
/** The server refused the admin password (HTTP 401 or 403). */
class WrongPassword extends HttpError {
  constructor(message, details) {
    super(message, details);
    this.code = 'KESTROW_WRONG_PASSWORD';
  }
}
/** A call on a Client after close(). */
class ClientClosed extends KestrowError {
  constructor(message, details) { super(message, { code: 'KESTROW_CLOSED', ...details }); }
}
/** A value the package cannot send; nothing was sent. */
class ArgumentError extends KestrowError {
  constructor(message) { super(message, { code: 'KESTROW_ARGUMENT' }); }
}
/** The kestrow library could not be loaded from any of the places tried. */
class LibraryNotFound extends KestrowError {
  constructor(message, tried) {
    super(message, { code: 'KESTROW_LIBRARY_NOT_FOUND' });
    this.tried = tried;
  }
}

const ERRORS = {
  1: Timeout, 2: ConnectFailed, 3: NameNotResolved, 4: TlsFailed, 5: TransferFailed, 6: BadReply,
  7: BadRequest, 8: ReplyTooLarge, 9: InvalidArgument, 10: InternalError, 11: ClientBusy, 12: ReplyLimitExceeded,
};

const ZERO = Buffer.alloc(1);

function describe(value) {
  if (value === null) return 'null';
  return typeof value === 'object' ? (value.constructor ? value.constructor.name : 'object') : typeof value;
}

// A text for the library: a string goes as UTF-8, a Buffer or Uint8Array as its bytes; with a
// terminating zero, so none may be inside.
function cText(value, what) {
  let bytes;
  if (typeof value === 'string') {
    if (!json.wellFormed(value)) throw new ArgumentError(`${what} is not well-formed Unicode (a lone surrogate)`);
    bytes = Buffer.from(value, 'utf8');
  } else if (value instanceof Uint8Array) {
    bytes = value;
  } else {
    throw new ArgumentError(`${what} must be a string or a Buffer, not ${describe(value)}`);
  }
  if (bytes.indexOf(0) !== -1) throw new ArgumentError(`${what} holds a zero byte, which the library cannot send`);
  return Buffer.concat([bytes, ZERO]);
}

function checkInt(value, what, min = INT_MIN, max = INT_MAX) {
  const number = typeof value === 'bigint' && value >= BigInt(min) && value <= BigInt(max) ? Number(value) : value;
  if (!Number.isInteger(number)) throw new ArgumentError(`${what} must be an integer, not ${describe(value)} ${String(value)}`);
  if (number < min || number > max) throw new ArgumentError(`${what} must be from ${min} to ${max}, not ${number}`);
  return number;
}

// A player ID: a text, or an integer read from a reply (a BigInt, or a Number that holds it
// exactly), sent as its digits.
function playerId(id) {
  if (typeof id === 'bigint') return cText(id.toString(), 'a player ID');
  if (typeof id === 'number') {
    if (!Number.isSafeInteger(id)) throw new ArgumentError(`a player ID given as a Number must be a safe integer, not ${id}; give a string or BigInt`);
    return cText(String(id), 'a player ID');
  }
  return cText(id, 'a player ID');
}

function idList(ids) {
  const list = Array.isArray(ids) ? ids : [ids];
  return list.map(playerId);
}

// A list of items, or what configGet() returns ({config_items: {items: [...]}}).
function configItems(items) {
  const inner = items && typeof items === 'object' && items.config_items;
  const list = inner && typeof inner === 'object' && 'items' in inner ? inner.items : items;
  if (!Array.isArray(list)) {
    throw new ArgumentError('configuration items must be an array of values, or what configGet() returns');
  }
  return list.map((item) => cText(json.stringify(item, (message) => new ArgumentError(message)), 'a configuration item'));
}

function checkOptions(options, allowed, what) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw new ArgumentError(`${what} must be an object, not ${describe(options)}`);
  const unknown = Object.keys(options).filter((key) => !allowed.includes(key));
  if (unknown.length) throw new ArgumentError(`${what}: unknown option ${unknown.join(', ')} (known: ${allowed.join(', ')})`);
  return options;
}

// The URL for messages, with any password in it left out.
function shownUrl(url) {
  return url.replace(/^([A-Za-z][A-Za-z0-9+.-]*:\/\/)[^/?#@]*@/, '$1');
}

// Frees the handles of Clients that were never closed, once they are collected.
const forgotten = new FinalizationRegistry(({ free, handle }) => free(handle));

const CLIENT_OPTIONS = ['password', 'timeoutMs', 'bufferSize', 'caFile', 'library'];
const CALL_OPTIONS = ['password', 'signal'];
const FOLLOW_OPTIONS = ['intervalMs', 'polls', 'password', 'signal'];

class Client {
  #lib;
  #handle;
  #url;
  #password;
  #bufferSize;
  #buffer;
  #closed = false;
  #freed = null;
  // Settles when the last call queued has ended; never rejects.
  #tail = Promise.resolve();

  /**
   * @param {string} [url] the endpoint (default: $KESTROW_URL)
   * @param {object} [options]
   * @param {string|Buffer} [options.password] the default admin password (default: $KESTROW_PASSWORD)
   * @param {number} [options.timeoutMs] the transfer limit in milliseconds; 0 or none: the library's one second
   * @param {number} [options.bufferSize] the response buffer the client keeps (default 64 MiB)
   * @param {string} [options.caFile] a PEM file of the CA certificates trusted for https
   * @param {string} [options.library] the path of the kestrow library to load
   */
  constructor(url = process.env.KESTROW_URL, options = {}) {
    const { password = process.env.KESTROW_PASSWORD, timeoutMs = 0, bufferSize = DEFAULT_BUFFER_SIZE, caFile, library } =
      checkOptions(options, CLIENT_OPTIONS, 'Client options');
    if (url === undefined || url === '') throw new ArgumentError('no URL: give one to the Client or set KESTROW_URL');
    const urlText = cText(url, 'the URL');
    this.#url = shownUrl(urlText.toString('utf8', 0, urlText.length - 1));
    this.#bufferSize = checkInt(bufferSize, 'bufferSize', 1, MAX_BUFFER_SIZE);
    const timeout = checkInt(timeoutMs, 'timeoutMs', 0);
    this.#password = password === undefined ? undefined : cText(password, 'the password');
    const ca = caFile === undefined ? undefined : cText(caFile, 'caFile');
    this.#lib = load(library, LibraryNotFound).functions;
    if (ca !== undefined && !this.#lib.SetCertificateAuthority) {
      throw new LibraryNotFound('caFile: the kestrow library loaded is too old to take a CA file', []);
    }
    this.#handle = this.#lib.MakeClient(urlText);
    if (!this.#handle) throw new InternalError('the library could not make a client (out of memory?)', { failure: CAUSES.INTERNAL });
    forgotten.register(this, { free: this.#lib.FreeClient, handle: this.#handle }, this);
    this.#buffer = Buffer.alloc(this.#bufferSize + 1);
    this.#lib.SetResponseBufferSize(this.#handle, this.#bufferSize); // at least 1: 0 would mean no bound
    this.#lib.SetTimeout(this.#handle, timeout);
    if (ca !== undefined) this.#lib.SetCertificateAuthority(this.#handle, ca);
  }

  /**
   * Frees the client once the calls made before have ended; later calls reject with
   * ClientClosed. Safe to call more than once. @returns {Promise<void>} settled once freed
   */
  close() {
    if (!this.#freed) {
      this.#closed = true;
      forgotten.unregister(this);
      this.#freed = this.#free();
    }
    return this.#freed;
  }

  async #free() {
    await this.#tail;
    this.#lib.FreeClient(this.#handle);
    this.#handle = null;
  }

  // ---- operations (names as in src/requests/operations.json) ------------------------------
  /** PingServer: {"RequestType":"PingServer"}, no password. */
  async ping(options) {
    checkOptions(options, ['signal'], 'ping options');
    return await this.#call('ping', 'PingServer', (b) => [b], false, {}, options);
  }
  /** PlayerSyncRequest: the player list. */
  async players(options) { return await this.#simple('players', 'PlayerSyncRequest', options); }
  /** GameSyncRequest: the game's state. */
  async game(options) { return await this.#simple('game', 'GameSyncRequest', options); }
  /** KickPlayerRequest: kicks the players with these IDs (one, or an array). */
  async kick(ids, options) { return await this.#list('kick', 'KickPlayerRequest', idList(ids), options); }
  /** BlacklistRequest: blacklists the players with these IDs. */
  async ban(ids, options) { return await this.#list('ban', 'BlacklistRequest', idList(ids), options); }
  /** UnBlacklistRequest: takes the players with these IDs off the blacklist. */
  async unban(ids, options) { return await this.#list('unban', 'UnBlacklistRequest', idList(ids), options); }
  /** ServerChat: a chat message from the server. */
  async say(text, options) {
    const message = cText(text, 'the message');
    const pw = this.#pw(options);
    return await this.#call('say', 'ServerChat', (b) => [message, b, pw], true, { text: message, password: pw }, options);
  }
  /** AnnounceRequest: an announcement to every player. */
  async announce(text, options) { return await this.#field('announce', 'AnnounceRequest', text, options); }
  /** StateChangeRequest: the game's new state. */
  async state(newState, options) { return await this.#field('state', 'StateChangeRequest', newState, options); }
  /** RestartGameRequest: restarts the game. */
  async restart(options) { return await this.#simple('restart', 'RestartGameRequest', options); }
  /** LoadNextGameRequest: loads the next game. */
  async nextGame(options) { return await this.#simple('nextGame', 'LoadNextGameRequest', options); }
  /** DisconnectAllRequest: disconnects every player. */
  async disconnectAll(options) { return await this.#simple('disconnectAll', 'DisconnectAllRequest', options); }
  /** ListLogFilesRequest: the names of the log files. */
  async logs(options) { return await this.#simple('logs', 'ListLogFilesRequest', options); }
  /** GetLogFileRequest: one log file's lines. */
  async logGet(name, options) { return await this.#field('logGet', 'GetLogFileRequest', name, options); }
  /** DeleteLogFileRequest: deletes one log file. */
  async logDelete(name, options) { return await this.#field('logDelete', 'DeleteLogFileRequest', name, options); }
  /** LiveLogRequest: the live log from `startIndex` on (a 32-bit integer). */
  async logLive(startIndex = 0, options) {
    const start = checkInt(startIndex, 'startIndex');
    const pw = this.#pw(options);
    return await this.#call('logLive', 'LiveLogRequest', (b) => [start, b, pw], false, { number: start, password: pw },
      options);
  }
  /**
   * LiveLogRequest, polled as `kestrow log follow` polls it: yields each new line of the live
   * log once, from `startIndex` on, asking every `intervalMs` (default 1000, at least 100),
   * `polls` times or until the loop stops.
   */
  async *logFollow(startIndex = 0, options) {
    const { intervalMs = 1000, polls, password, signal } = checkOptions(options, FOLLOW_OPTIONS, 'logFollow options');
    let start = checkInt(startIndex, 'startIndex');
    if (typeof intervalMs !== 'number' || !(intervalMs >= 100)) throw new ArgumentError(`intervalMs must be at least 100, not ${intervalMs}`);
    if (polls !== undefined) checkInt(polls, 'polls', 0);
    for (let poll = 0; polls === undefined || poll < polls; poll += 1) {
      if (poll > 0) await new Promise((resolve) => { setTimeout(resolve, intervalMs); });
      const reply = await this.logLive(start, { ...(password === undefined ? {} : { password }), ...(signal ? { signal } : {}) });
      const lines = (reply && typeof reply === 'object' && Object.values(reply).find(Array.isArray)) || [];
      yield* lines;
      const next = reply && reply.NextIndex;
      start = Math.min(Number.isSafeInteger(next) ? next : start + lines.length, INT_MAX);
    }
  }
  /** ModListRequest: the installed mods. */
  async mods(options) { return await this.#simple('mods', 'ModListRequest', options); }
  /** GetConfigRequest: the server's configuration. */
  async configGet(options) { return await this.#simple('configGet', 'GetConfigRequest', options); }
  /**
   * ConfigSyncRequest: pushes each value of the array `items` as one configuration item;
   * `items` may also be what configGet() returned.
   */
  async configPush(items, options) { return await this.#list('configPush', 'ConfigSyncRequest', configItems(items), options); }
  /** SyncChat: the chat synchronisation. */
  async chat(options) {
    const pw = this.#pw(options);
    return await this.#call('chat', 'SyncChat', (b) => [b, pw], false, { password: pw }, options);
  }
  /** RawRequest: posts `text` unchanged. */
  async raw(text, options) {
    checkOptions(options, ['signal'], 'raw options');
    const t = cText(text, 'the request text');
    return await this.#call('raw', 'RawRequest', (b) => [t, b], false, { text: t }, options);
  }

  // ---- plumbing ----------------------------------------------------------------------------
  #pw(options) {
    const { password } = checkOptions(options, CALL_OPTIONS, 'call options');
    const chosen = password === undefined ? this.#password : cText(password, 'the password');
    if (chosen === undefined) throw new ArgumentError('no password: give one to the Client or to the call, or set KESTROW_PASSWORD');
    return chosen;
  }

  async #simple(operation, name, options) {
    const pw = this.#pw(options);
    return await this.#call(operation, name, (b) => [b, pw], false, { password: pw }, options);
  }

  async #field(operation, name, value, options) {
    const text = cText(value, 'the text');
    const pw = this.#pw(options);
    return await this.#call(operation, name, (b) => [b, text, pw], false, { text, password: pw }, options);
  }

  async #list(operation, name, entries, options) {
    const pw = this.#pw(options);
    return await this.#call(operation, name, (b) => [b, entries, entries.length, pw], false,
      { list: entries, number: entries.length, password: pw }, options);
  }

  // `makeArguments` gives the blocking export's arguments, `submission` the engine's.
  async #call(operation, name, makeArguments, lengthUnknown, submission, options) {
    const signal = options ? options.signal : undefined;
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw new ArgumentError(`signal must be an AbortSignal, not ${describe(signal)}`);
    }
    if (this.#closed) {
      throw new ClientClosed(`${operation} ${this.#url}: the client is closed`, { operation, url: this.#url });
    }
    const previous = this.#tail;
    let done;
    this.#tail = new Promise((resolve) => { done = resolve; });
    try {
      await previous;
      if (signal) signal.throwIfAborted();
      const outcome = await this.#exchange(name, makeArguments, lengthUnknown, submission, signal);
      return this.#reply(operation, outcome);
    } finally {
      done();
    }
  }

  async #exchange(name, makeArguments, lengthUnknown, submission, signal) {
    const lib = this.#lib;
    const handle = this.#handle;
    const buffer = this.#buffer;
    const engine = engineOf(lib);
    let written;
    if (engine) {
      const cancel = () => engine.cancel(handle);
      if (signal) signal.addEventListener('abort', cancel, { once: true });
      let ended;
      try {
        ended = await engine.submit(handle, name, buffer, submission);
      } finally {
        if (signal) signal.removeEventListener('abort', cancel);
      }
      if (ended.refused !== undefined) {
        return { text: CAUSE_NAMES[ended.refused] || 'refused', cause: ended.refused, status: 0, detail: '' };
      }
      if (ended.failure === CAUSES.CANCELLED && signal && signal.aborted) {
        buffer.fill(0, 0, Math.max(ended.result, 0));
        throw signal.reason;
      }
      written = ended.result;
      lengthUnknown = false; // eslint-disable-line no-param-reassign
    } else {
      written = await new Promise((resolve, reject) => {
        lib[name].async(handle, ...makeArguments(buffer), (error, result) => (error ? reject(error) : resolve(result)));
      });
    }
    // ServerChat reports no length: the buffer is kept zeroed, and the library writes no zero.
    const length = lengthUnknown ? buffer.indexOf(0) : written;
    let text = buffer.toString('utf8', 0, length);
    if (length > KEEP_TOUCHED) this.#buffer = Buffer.alloc(this.#bufferSize + 1);
    else buffer.fill(0, 0, length);
    let cause = lib.LastFailure(handle);
    if (cause === CAUSES.TOO_LARGE && lib.CopyLastReply) {
      const whole = this.#copyLastReply();
      if (whole !== null) [text, cause] = [whole, CAUSES.OK];
    }
    return { text, cause, status: lib.LastHttpStatus(handle), detail: lib.LastErrorText(handle) || '' };
  }

  // A reply larger than the buffer, copied out whole: nothing is sent again.
  #copyLastReply() {
    const size = this.#lib.LastReplySize(this.#handle);
    if (size <= 0) return null;
    const whole = Buffer.allocUnsafe(size);
    return this.#lib.CopyLastReply(this.#handle, whole, size) === size ? whole.toString('utf8') : null;
  }

  #reply(operation, { text, cause, status, detail }) {
    const where = `${operation} ${this.#url}`;
    const details = { text, failure: cause, httpStatus: status, operation, url: this.#url };
    if (cause !== CAUSES.OK) throw new (ERRORS[cause] || InternalError)(`${where}: ${detail || text}`, details);
    const reply = json.parse(text);
    if (status >= 400) {
      const shown = text.length > 200 ? `${text.slice(0, 200)}...` : text;
      const Kind = status === 401 || status === 403 ? WrongPassword : HttpError;
      throw new Kind(`${where}: HTTP ${status}: ${shown}`, { ...details, reply });
    }
    return reply;
  }
}

// Older names, kept working.
const OLDER_NAMES = {
  blacklist: 'ban', unblacklist: 'unban', log: 'logGet', deleteLog: 'logDelete', liveLog: 'logLive',
  config: 'configGet', pushConfig: 'configPush',
};
for (const [older, name] of Object.entries(OLDER_NAMES)) {
  Object.defineProperty(Client.prototype, older, {
    value: Client.prototype[name], writable: true, enumerable: false, configurable: true,
  });
}

module.exports = {
  Client, KestrowError, Unreachable, Timeout, ConnectFailed, NameNotResolved, TlsFailed,
  TransferFailed, BadReply, ReplyLimitExceeded, BadRequest, ReplyTooLarge, InvalidArgument, InternalError,
  ClientBusy, HttpError, WrongPassword, ClientClosed, ArgumentError, LibraryNotFound, CAUSES,
  DEFAULT_BUFFER_SIZE, MAX_BUFFER_SIZE, version,
};
