'use strict';
// The library's engine for the package: one pool for the process, running every Client's calls
// at once on a thread of its own. The event loop takes the completions by polling the pool,
// every millisecond while a call is in flight and not at all otherwise, so that no call occupies
// a thread of libuv's pool (file I/O never waits behind calls) and the process is kept alive by
// calls in flight only.
const koffi = require('koffi');

// The operation codes of kestrow.h (enum kestrow_operation), by export.
const OPERATIONS = Object.freeze({
  RawRequest: 0, PingServer: 1, SyncChat: 2, PlayerSyncRequest: 3, GameSyncRequest: 4, DisconnectAllRequest: 5,
  LoadNextGameRequest: 6, RestartGameRequest: 7, ListLogFilesRequest: 8, ModListRequest: 9, GetConfigRequest: 10,
  AnnounceRequest: 11, ServerChat: 12, StateChangeRequest: 13, LiveLogRequest: 14, GetLogFileRequest: 15,
  DeleteLogFileRequest: 16, BlacklistRequest: 17, UnBlacklistRequest: 18, KickPlayerRequest: 19, ConfigSyncRequest: 20,
});

const POLL_INTERVAL_MS = 1;

class Engine {
  #lib;
  #pool = null;
  #waiting = new Map(); // client address -> resolve: a client has one call in flight at most
  #timer = null;

  constructor(lib) { this.#lib = lib; }

  /**
   * Submits the export's operation; resolves with { result, failure, httpStatus } when it has
   * ended, or resolves at once with { refused: cause } when the library did not take it.
   */
  submit(handle, exportName, response, { text = null, list = null, number = 0, password = null }) {
    const lib = this.#lib;
    if (this.#pool === null) {
      this.#pool = lib.MakePool(1);
      if (!this.#pool) return Promise.resolve({ refused: 10 });
    }
    const cause = lib.SubmitOperation(this.#pool, handle, OPERATIONS[exportName], response, text, list, number,
      password, null);
    if (cause !== 0) return Promise.resolve({ refused: cause });
    return new Promise((resolve) => {
      this.#waiting.set(koffi.address(handle), resolve);
      this.#schedule();
    });
  }

  cancel(handle) {
    if (this.#pool !== null) this.#lib.CancelCall(this.#pool, handle);
  }

  #schedule() {
    if (this.#timer === null) this.#timer = setTimeout(() => this.#drain(), POLL_INTERVAL_MS);
  }

  #drain() {
    this.#timer = null;
    const completion = {};
    while (this.#lib.PollPool(this.#pool, completion, 1) === 1) {
      const key = koffi.address(completion.client);
      const resolve = this.#waiting.get(key);
      this.#waiting.delete(key);
      if (resolve) resolve({ result: completion.result, failure: completion.failure, httpStatus: completion.httpStatus });
    }
    if (this.#waiting.size > 0) this.#schedule();
  }
}

const engines = new WeakMap();

// The engine of a loaded library, or null when the library has none.
function engineOf(lib) {
  if (!lib.SubmitOperation) return null;
  if (!engines.has(lib)) engines.set(lib, new Engine(lib));
  return engines.get(lib);
}

module.exports = { engineOf, OPERATIONS };
