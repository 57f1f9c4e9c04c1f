'use strict';
// The library's engine for the package: one pool for each JavaScript environment (the main
// thread, and each worker thread its own), running every Client's calls at once on a thread of
// its own. No call occupies a thread of libuv's pool (file I/O never waits behind calls), and no
// timer polls the pool: JavaScript runs only when a completion is ready.
//
// How the event loop learns that one is: the pool's ready descriptor (PoolReadyHandle, an
// eventfd on Linux) is watched by libuv as a stream of Node's own (a pipe handle opened on a
// duplicate of the descriptor, in a net.Socket), which Node holds open only while a call is in
// flight. Reading that stream takes the eventfd's counter, which the pool never relies on: it
// raises the counter when its first completion is ready and only clears it when PollPool has
// taken them all, and the package calls PollPool until it has, after every read. Why not
// net.Socket({ fd }): it refuses an eventfd. Why not koffi's poll handle: it calls JavaScript
// straight from libuv, also while a worker thread is being terminated, when no JavaScript may
// run, and Node aborts the whole process. Node's own stream handles are closed, and their
// callbacks skipped, as an environment ends.
//
// An environment that ends with calls in flight (a worker terminated, or calling process.exit())
// frees its buffers while the pool's thread may still be writing a reply into one. So the pool
// is freed before that: at 'exit' when there is one, and otherwise (worker.terminate()) by a
// cleanup hook of the environment (napi_add_env_cleanup_hook, with FreePool itself as the hook:
// no JavaScript runs there). FreePool cancels every call and returns only once no thread of the
// pool touches them. The rest of the process, and its own pool, go on.
const net = require('node:net');
const koffi = require('koffi');
require('./library.js'); // declares kestrow_completion

// The operation codes of kestrow.h (enum kestrow_operation), by export.
const OPERATIONS = Object.freeze({
  RawRequest: 0, PingServer: 1, SyncChat: 2, PlayerSyncRequest: 3, GameSyncRequest: 4, DisconnectAllRequest: 5,
  LoadNextGameRequest: 6, RestartGameRequest: 7, ListLogFilesRequest: 8, ModListRequest: 9, GetConfigRequest: 10,
  AnnounceRequest: 11, ServerChat: 12, StateChangeRequest: 13, LiveLogRequest: 14, GetLogFileRequest: 15,
  DeleteLogFileRequest: 16, BlacklistRequest: 17, UnBlacklistRequest: 18, KickPlayerRequest: 19, ConfigSyncRequest: 20,
});

const INTERNAL = 10;
const COMPLETION = {
  size: koffi.sizeof('kestrow_completion'),
  client: koffi.offsetof('kestrow_completion', 'client'),
  result: koffi.offsetof('kestrow_completion', 'result'),
  failure: koffi.offsetof('kestrow_completion', 'failure'),
  httpStatus: koffi.offsetof('kestrow_completion', 'httpStatus'),
};
const COMPLETION_CAPACITY = 64;
const F_DUPFD_CLOEXEC = 1030;

// What the engine needs of the process itself: Node's napi_add_env_cleanup_hook and
// napi_remove_env_cleanup_hook, the C library's fcntl, and Node's pipe handle; null where they
// cannot be had (the engine is then not used, and calls run on libuv's pool as blocking calls).
let processParts;
function parts() {
  if (processParts === undefined) {
    try {
      const node = koffi.load(null);
      const libc = koffi.load('libc.so.6');
      processParts = {
        addHook: node.func('int napi_add_env_cleanup_hook(void *env, void *hook, void *arg)'),
        removeHook: node.func('int napi_remove_env_cleanup_hook(void *env, void *hook, void *arg)'),
        fcntl: libc.func('int fcntl(int fd, int command, ...)'),
        Pipe: process.binding('pipe_wrap').Pipe,
        PIPE_SOCKET: process.binding('pipe_wrap').constants.SOCKET,
      };
    } catch {
      processParts = null;
    }
  }
  return processParts;
}

class Engine {
  #lib;
  #pool = null;
  #watch = null;
  #ended = false; // the environment is exiting: its pool is freed
  #waiting = new Map(); // client address -> resolve: a client has one call in flight at most
  // PollPool's completions, read straight from the bytes (kestrow_completion, as lib/library.js
  // declares it): a client's address, its call's result, failure and HTTP status.
  #completions = Buffer.alloc(COMPLETION.size * COMPLETION_CAPACITY);

  constructor(lib) { this.#lib = lib; }

  // Makes the pool, its cleanup hook and the watch of its ready descriptor; false when the
  // library could not make a pool.
  #start() {
    if (this.#pool !== null) return true;
    const lib = this.#lib;
    const { addHook, removeHook, fcntl, Pipe, PIPE_SOCKET } = parts();
    const pool = lib.MakePool(1);
    if (!pool) return false;
    const descriptor = fcntl(Number(lib.PoolReadyHandle(pool)), F_DUPFD_CLOEXEC, 'int', 0);
    const handle = new Pipe(PIPE_SOCKET);
    if (descriptor < 0 || handle.open(descriptor) !== 0) {
      lib.FreePool(pool);
      return false;
    }
    const env = koffi.node.env;
    addHook(env, lib.FreePoolAddress, pool);
    const watch = new net.Socket({ handle, readable: true, writable: false });
    watch.on('data', () => this.#drain());
    watch.unref();
    // process.exit() and the end of the main thread: the pool is freed while JavaScript still
    // runs, the hook taken back (a worker that is terminated runs no 'exit').
    process.once('exit', () => {
      removeHook(env, lib.FreePoolAddress, pool);
      this.#ended = true;
      this.#pool = null;
      this.#waiting.clear();
      lib.FreePool(pool);
      watch.destroy();
    });
    this.#watch = watch;
    this.#pool = pool;
    return true;
  }

  /**
   * Submits the export's operation; resolves with { result, failure, httpStatus } when it has
   * ended, or resolves at once with { refused: cause } when the library did not take it.
   */
  submit(handle, exportName, response, { text = null, list = null, number = 0, password = null }) {
    const lib = this.#lib;
    if (this.#ended || !this.#start()) return Promise.resolve({ refused: INTERNAL });
    const cause = lib.SubmitOperation(this.#pool, handle, OPERATIONS[exportName], response, text, list, number,
      password, null);
    if (cause !== 0) return Promise.resolve({ refused: cause });
    return new Promise((resolve) => {
      this.#waiting.set(koffi.address(handle), resolve);
      if (this.#waiting.size === 1) this.#watch.ref();
    });
  }

  /** Cancels the client's call in flight: it completes at once as KESTROW_CANCELLED. */
  cancel(handle) {
    return this.#pool !== null && this.#lib.CancelCall(this.#pool, handle) === 1;
  }

  #drain() {
    const bytes = this.#completions;
    for (;;) {
      if (this.#pool === null) return;
      const taken = this.#lib.PollPool(this.#pool, bytes, COMPLETION_CAPACITY);
      for (let i = 0; i < taken; i += 1) {
        const at = i * COMPLETION.size;
        const key = bytes.readBigUInt64LE(at + COMPLETION.client);
        const resolve = this.#waiting.get(key);
        this.#waiting.delete(key);
        if (resolve) {
          resolve({
            result: bytes.readInt32LE(at + COMPLETION.result),
            failure: bytes.readInt32LE(at + COMPLETION.failure),
            httpStatus: bytes.readInt32LE(at + COMPLETION.httpStatus),
          });
        }
      }
      if (taken < COMPLETION_CAPACITY) break;
    }
    if (this.#waiting.size === 0) this.#watch.unref();
  }
}

const engines = new WeakMap();

// The engine of a loaded library, or null when the library has none.
function engineOf(lib) {
  if (!lib.SubmitOperation || !lib.PoolReadyHandle || !lib.FreePool || !lib.FreePoolAddress || !koffi.node || !parts()) {
    return null;
  }
  if (!engines.has(lib)) engines.set(lib, new Engine(lib));
  return engines.get(lib);
}

module.exports = { engineOf, OPERATIONS };
