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
 * back as BigInt), or rejects with a subclass of KestrowError, or, for a call whose `signal` (an
 * AbortSignal) aborted it, with the signal's reason, as fetch does. Calls run on the library's
 * engine (one thread of its own for the Clients of each thread of JavaScript), never on the event
 * loop nor on libuv's pool. A Client makes one call at a time: a call made while another is
 * running waits for it, and calls run in the order they were made. Each request is sent once: a
 * reply larger than the call's buffer is copied out of the library whole.
 */
const { load } = require('./lib/library.js');
const { engineOf } = require('./lib/engine.js');
const json = require('./lib/json.js');
const { SecretMask } = require('./lib/secrets.js');
const { version } = require('./package.json');

// The largest buffer a call starts with, as the kestrow tool's buffer. A Client holds no buffer
// between calls: each call takes one sized for the replies at hand (the client's last reply, at
// least CALL_BUFFER_SIZE, at most bufferSize), and a reply that does not fit is copied out of the
// library whole (LastReplySize, CopyLastReply), never asked for again.
const DEFAULT_BUFFER_SIZE = 64 << 20;
const MAX_BUFFER_SIZE = 2147483647;
const CALL_BUFFER_SIZE = 16 << 10;
const INT_MAX = 2147483647;
const INT_MIN = -2147483648;
// The library's ceiling on the bytes of one reply, unless a larger bufferSize raises it (as a
// bound set with SetResponseBufferSize would: four times the bound).
const DEFAULT_REPLY_LIMIT = 256 * 1024 * 1024;
const REPLY_LIMIT_BOUND_FACTOR = 4;
// What an HttpError's message shows of the server's reply.
const SHOWN_REPLY = 200;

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
/**
 * The server answered with HTTP 400 or above: `reply` holds its parsed JSON reply (null for a
 * page that is not JSON), `text` the text of its body (for a page that is not JSON, its first
 * bytes as the library reports them).
 */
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
/** A call on a Client after close(), or one that close({ cancel: true }) ended. */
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
const NOTHING = () => {};

// One 'abort' listener on a signal for the package, however many calls wait on it, taken off when
// the last of them has ended: a signal shared by many calls is no cause for
// MaxListenersExceededWarning, and one kept for long holds nothing of the calls that ended.
const abortWatchers = new WeakMap(); // signal -> Set of functions called with its reason
function onAbort(signal, react) {
  let watchers = abortWatchers.get(signal);
  if (watchers === undefined) {
    const set = new Set();
    const listener = () => {
      abortWatchers.delete(signal);
      for (const watcher of [...set]) watcher(signal.reason);
      set.clear();
    };
    watchers = { set, listener };
    abortWatchers.set(signal, watchers);
    signal.addEventListener('abort', listener, { once: true });
  }
  const entry = (reason) => react(reason);
  watchers.set.add(entry);
  return () => {
    if (!watchers.set.delete(entry) || watchers.set.size > 0 || abortWatchers.get(signal) !== watchers) return;
    abortWatchers.delete(signal);
    signal.removeEventListener('abort', watchers.listener);
  };
}

// Waits `milliseconds`, or rejects with the signal's reason as soon as it aborts.
function sleep(milliseconds, signal) {
  if (!signal) return new Promise((resolve) => { setTimeout(resolve, milliseconds); });
  return new Promise((resolve, reject) => {
    let stop = NOTHING;
    const timer = setTimeout(() => { stop(); resolve(); }, milliseconds);
    stop = onAbort(signal, (reason) => { clearTimeout(timer); reject(reason); });
  });
}

// What a page that is not JSON showed in the library's account of it ("the reply was not JSON (N
// bytes): <its first bytes>..."), with the bytes it wrote as \xNN given back.
function notJsonExcerpt(detail) {
  const match = /^the reply was not JSON \(\d+ bytes\)(?:: (.*?))?(?:; the server answered HTTP .*|; .* proxy .*)?$/s.exec(detail);
  if (!match) return '';
  const bytes = [];
  const written = match[1] || '';
  for (let i = 0; i < written.length; i += 1) {
    if (written[i] === '\\' && written[i + 1] === 'x' && /^[0-9a-f]{2}$/.test(written.slice(i + 2, i + 4))) {
      bytes.push(parseInt(written.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      bytes.push(written.charCodeAt(i) & 0xff);
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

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
    if (value.includes('\0')) throw new ArgumentError(`${what} holds a zero byte, which the library cannot send`);
    return Buffer.from(`${value}\0`, 'utf8');
  }
  if (value instanceof Uint8Array) {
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

// The URL for messages, with any user and password in it left out (the user information runs to
// the last '@' before the path, as libcurl reads it).
function shownUrl(url) {
  return url.replace(/^([A-Za-z][A-Za-z0-9+.-]*:\/\/)[^/?#]*@/, '$1');
}

// Frees the handles of Clients that were never closed, once they are collected.
const forgotten = new FinalizationRegistry(({ free, handle }) => free(handle));

const CLIENT_OPTIONS = ['password', 'timeoutMs', 'bufferSize', 'caFile', 'library'];
const CLOSE_OPTIONS = ['cancel'];
const CALL_OPTIONS = ['password', 'signal'];
const FOLLOW_OPTIONS = ['intervalMs', 'polls', 'password', 'signal'];

class Client {
  #lib;
  #handle = null;
  #settings;
  #url;
  #password;
  #urlSecrets;
  #bufferSize;
  #lastReplySize = 0;
  #closed = false;
  #freed = null;
  // A call (or the freeing) holds the client; the others wait in #queue, in the order made, each
  // as { go(), stop(error), closing }.
  #busy = false;
  #queue = [];
  // The call at the library, while there is one: { cancel() } ends it as close({ cancel }) does.
  #inFlight = null;

  /**
   * @param {string} [url] the endpoint (default: $KESTROW_URL)
   * @param {object} [options]
   * @param {string|Buffer} [options.password] the default admin password (default: $KESTROW_PASSWORD)
   * @param {number} [options.timeoutMs] the transfer limit in milliseconds; 0 or none: the library's one second
   * @param {number} [options.bufferSize] the largest buffer a call starts with (default 64 MiB); a
   *   larger reply is copied out whole
   * @param {string} [options.caFile] a PEM file of the CA certificates trusted for https
   * @param {string} [options.library] the path of the kestrow library to load
   */
  constructor(url = process.env.KESTROW_URL, options = {}) {
    const { password = process.env.KESTROW_PASSWORD, timeoutMs = 0, bufferSize = DEFAULT_BUFFER_SIZE, caFile, library } =
      checkOptions(options, CLIENT_OPTIONS, 'Client options');
    if (url === undefined || url === '') throw new ArgumentError('no URL: give one to the Client or set KESTROW_URL');
    const urlText = cText(url, 'the URL');
    this.#urlSecrets = typeof url === 'string' ? url : urlText.toString('utf8', 0, urlText.length - 1);
    this.#url = shownUrl(this.#urlSecrets);
    this.#bufferSize = checkInt(bufferSize, 'bufferSize', 1, MAX_BUFFER_SIZE);
    const timeout = checkInt(timeoutMs, 'timeoutMs', 0);
    this.#password = password === undefined ? undefined : cText(password, 'the password');
    const ca = caFile === undefined ? undefined : cText(caFile, 'caFile');
    this.#lib = load(library, LibraryNotFound).functions;
    if (ca !== undefined && !this.#lib.SetCertificateAuthority) {
      throw new LibraryNotFound('caFile: the kestrow library loaded is too old to take a CA file', []);
    }
    // The library's client (its HTTP session) is made for the first call: a Client that has made
    // none costs a few objects of JavaScript only.
    this.#settings = { urlText, timeout, ca };
  }

  // The library's client, made now if it is not yet.
  #handleNow() {
    if (this.#handle !== null) return this.#handle;
    const lib = this.#lib;
    const { urlText, timeout, ca } = this.#settings;
    const handle = lib.MakeClient(urlText);
    if (!handle) throw new InternalError('the library could not make a client (out of memory?)', { failure: CAUSES.INTERNAL });
    forgotten.register(this, { free: lib.FreeClient, handle }, this);
    if (this.#bufferSize * REPLY_LIMIT_BOUND_FACTOR > DEFAULT_REPLY_LIMIT && lib.SetReplyLimit) {
      lib.SetReplyLimit(handle, this.#bufferSize * REPLY_LIMIT_BOUND_FACTOR);
    }
    lib.SetTimeout(handle, timeout);
    if (ca !== undefined) lib.SetCertificateAuthority(handle, ca);
    this.#handle = handle;
    return handle;
  }

  /**
   * Frees the client once the calls made before have ended; later calls reject with
   * ClientClosed. With `{ cancel: true }`, those calls are ended at once instead: the one in
   * flight is cancelled and the queued ones are never sent, each rejecting with ClientClosed.
   * Safe to call more than once. @returns {Promise<void>} settled once freed
   */
  close(options) {
    let cancel;
    try {
      ({ cancel = false } = checkOptions(options, CLOSE_OPTIONS, 'close options'));
      if (typeof cancel !== 'boolean') throw new ArgumentError(`cancel must be true or false, not ${describe(cancel)}`);
    } catch (error) {
      return Promise.reject(error);
    }
    if (!this.#freed) {
      this.#closed = true;
      forgotten.unregister(this);
      this.#freed = new Promise((resolve) => {
        const free = () => {
          if (this.#handle !== null) this.#lib.FreeClient(this.#handle);
          this.#handle = null;
          resolve();
        };
        if (this.#busy) {
          this.#queue.push({ go: free, stop: NOTHING, closing: true });
        } else {
          this.#busy = true;
          free();
        }
      });
    }
    if (cancel) {
      for (const entry of this.#queue.filter((waiting) => !waiting.closing)) {
        entry.stop(new ClientClosed(`${entry.operation} ${this.#url}: the client was closed (cancel: true) before the call was sent`,
          { operation: entry.operation, url: this.#url, failure: CAUSES.CANCELLED }));
      }
      if (this.#inFlight) this.#inFlight.cancel();
    }
    return this.#freed;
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
      if (poll > 0) await sleep(intervalMs, signal);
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
    if (signal) signal.throwIfAborted();
    await this.#turn(operation, signal);
    try {
      const outcome = await this.#exchange(operation, name, makeArguments, lengthUnknown, submission, signal);
      return this.#reply(operation, outcome, submission);
    } finally {
      this.#next();
    }
  }

  // Settles when the client is this call's: at once when it is idle, else when the calls made
  // before have ended. A call whose signal aborts while it waits, or that close({ cancel: true })
  // ends, leaves the queue at once and rejects; nothing of it is sent.
  #turn(operation, signal) {
    if (!this.#busy && this.#queue.length === 0) {
      this.#busy = true;
      return undefined;
    }
    return new Promise((resolve, reject) => {
      let unwatch = NOTHING;
      const entry = {
        operation,
        closing: false,
        go: () => { unwatch(); resolve(); },
        stop: (error) => {
          unwatch();
          const at = this.#queue.indexOf(entry);
          if (at !== -1) this.#queue.splice(at, 1);
          reject(error);
        },
      };
      if (signal) unwatch = onAbort(signal, (reason) => entry.stop(reason));
      this.#queue.push(entry);
    });
  }

  // The call that held the client has ended: the next one waiting goes on.
  #next() {
    const entry = this.#queue.shift();
    if (entry) entry.go();
    else this.#busy = false;
  }

  // The buffer a call starts with: as large as the client's last reply (with room to grow), at
  // least CALL_BUFFER_SIZE, at most bufferSize. Without CopyLastReply, a reply that does not fit
  // could not be had whole: the call then takes the whole bufferSize.
  #callBufferSize() {
    if (!this.#lib.CopyLastReply) return this.#bufferSize;
    const wanted = Math.max(CALL_BUFFER_SIZE, this.#lastReplySize + (this.#lastReplySize >> 2));
    return Math.min(this.#bufferSize, wanted);
  }

  async #exchange(operation, name, makeArguments, lengthUnknown, submission, signal) {
    const lib = this.#lib;
    const handle = this.#handleNow();
    const engine = engineOf(lib);
    const size = this.#callBufferSize();
    lib.SetResponseBufferSize(handle, size); // at least 1: 0 would mean no bound
    let buffer;
    let written;
    let cause;
    if (engine) {
      // Outside the pool of small Buffers: the library writes into it from another thread.
      buffer = Buffer.allocUnsafeSlow(size);
      let byClose = false;
      this.#inFlight = { cancel: () => { byClose = true; engine.cancel(handle); } };
      const unwatch = signal ? onAbort(signal, () => engine.cancel(handle)) : NOTHING;
      let ended;
      try {
        ended = await engine.submit(handle, name, buffer, submission);
      } finally {
        unwatch();
        this.#inFlight = null;
      }
      if (ended.refused !== undefined) {
        return { text: CAUSE_NAMES[ended.refused] || 'refused', cause: ended.refused, status: 0, detail: '' };
      }
      if (ended.failure === CAUSES.CANCELLED) {
        if (signal && signal.aborted) throw signal.reason;
        if (byClose) {
          throw new ClientClosed(`${operation} ${this.#url}: the client was closed (cancel: true) while the call was in flight`,
            { operation, url: this.#url, failure: CAUSES.CANCELLED });
        }
      }
      [written, cause] = [ended.result, ended.failure];
    } else {
      // ServerChat reports no length: its buffer starts zeroed, and the library writes no zero.
      buffer = lengthUnknown ? Buffer.alloc(size + 1) : Buffer.allocUnsafeSlow(size + 1);
      written = await new Promise((resolve, reject) => {
        lib[name].async(handle, ...makeArguments(buffer), (error, result) => (error ? reject(error) : resolve(result)));
      });
      if (lengthUnknown) written = buffer.indexOf(0);
      cause = lib.LastFailure(handle);
    }
    let text = null;
    if (cause === CAUSES.TOO_LARGE && lib.CopyLastReply) {
      text = this.#copyLastReply();
      if (text !== null) cause = CAUSES.OK;
    }
    if (text === null) text = buffer.toString('utf8', 0, Math.max(written, 0));
    this.#lastReplySize = lib.LastReplySize ? Math.max(lib.LastReplySize(handle), 0) : 0;
    return { text, cause, status: lib.LastHttpStatus(handle), detail: lib.LastErrorText(handle) || '' };
  }

  // A reply larger than the buffer, copied out whole: nothing is sent again.
  #copyLastReply() {
    const size = this.#lib.LastReplySize(this.#handle);
    if (size <= 0) return null;
    const whole = Buffer.allocUnsafe(size);
    return this.#lib.CopyLastReply(this.#handle, whole, size) === size ? whole.toString('utf8') : null;
  }

  // The secrets of a call, for what the package itself writes into a message (the library's own
  // texts come masked already): the password it sent (for raw(), the "Password" members of its
  // text), the client's, and the credentials of the URL.
  #secrets(submission) {
    const mask = new SecretMask().addCredentialsOf(this.#urlSecrets);
    for (const password of [submission.password, this.#password]) {
      if (password) mask.add(password.subarray(0, password.length - 1));
    }
    if (submission.text && !submission.password) mask.addPasswordsOf(submission.text.subarray(0, submission.text.length - 1));
    return mask;
  }

  #reply(operation, { text, cause, status, detail }, submission) {
    const where = `${operation} ${this.#url}`;
    const details = { text, failure: cause, httpStatus: status, operation, url: this.#url };
    const Kind = status === 401 || status === 403 ? WrongPassword : HttpError;
    // An HTTP status of 400 or above wins over a body that is not JSON: a proxy's 502 page, a
    // 503 or a 429 is the server's answer, told as such (the library's account of the page,
    // masked by the library, is the message's).
    if (cause === CAUSES.BAD_REPLY && status >= 400) {
      throw new Kind(`${where}: HTTP ${status}: ${detail}`, { ...details, text: notJsonExcerpt(detail), reply: null });
    }
    if (cause !== CAUSES.OK) throw new (ERRORS[cause] || InternalError)(`${where}: ${detail || text}`, details);
    const reply = json.parse(text);
    if (status >= 400) {
      // Masked before it is cut, so that a cut never leaves part of a secret showing.
      const mask = this.#secrets(submission);
      const masked = mask.apply(text.slice(0, SHOWN_REPLY + mask.longestSpelling()));
      const shown = text.length > SHOWN_REPLY ? `${masked.slice(0, SHOWN_REPLY)}...` : masked;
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
