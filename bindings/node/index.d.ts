// Type declarations for the kestrow package as require('kestrow') gives it: named exports only,
// as index.js has them. index.d.mts declares the same for `import`, which index.mjs serves: named
// exports only there too, so that a default import is refused rather than compiled into a
// run-time failure.

/** A text the library sends: a string goes as UTF-8, a Buffer or Uint8Array as its bytes. No zero byte inside. */
export type Text = string | Uint8Array;

/** A player ID: a text, or an integer read from a reply (a BigInt, or a Number that is a safe integer). */
export type PlayerId = Text | bigint | number;

/**
 * The parsed JSON reply of the server. Integers outside Number.MIN_SAFE_INTEGER ..
 * Number.MAX_SAFE_INTEGER come back as `bigint`, with every digit; all other numbers as `number`.
 */
export type Reply = any;

export interface ClientOptions {
  /** The default admin password for every call (default: $KESTROW_PASSWORD). */
  password?: Text;
  /** The transfer limit of each call, in milliseconds; 0 (the default) means the library's one second, as `kestrow --timeout 0`. */
  timeoutMs?: number;
  /** The largest buffer a call starts with, in bytes (default 64 MiB; a call takes one sized for the replies at hand, and none is kept between calls); a larger reply still comes back whole, never asked for twice. */
  bufferSize?: number;
  /** A PEM file of the CA certificates trusted for https, in place of the system's. */
  caFile?: string;
  /** The path of the kestrow library to load. */
  library?: string;
}

export interface SignalOptions {
  /**
   * Cancels the call when aborted, whether it is queued behind another, in flight or (logFollow)
   * waiting for its next poll: it ends at once and rejects with the signal's reason, as fetch
   * does (an AbortError or TimeoutError DOMException, or what was given to abort()).
   */
  signal?: AbortSignal;
}

export interface CloseOptions {
  /** End the calls not yet ended at once: the one in flight is cancelled, the queued ones are never sent; each rejects with ClientClosed. */
  cancel?: boolean;
}

export interface CallOptions extends SignalOptions {
  /** The admin password for this call, in place of the client's. */
  password?: Text;
}

export interface FollowOptions extends CallOptions {
  /** The time between polls in milliseconds (default 1000, at least 100). */
  intervalMs?: number;
  /** Stop after this many polls (default: until the loop stops). */
  polls?: number;
}

/**
 * One connection to one admin endpoint. Every method returns a Promise of the parsed reply, or
 * rejects with a subclass of KestrowError (values that cannot be sent reject with
 * ArgumentError before anything is sent), or with its signal's reason when the signal aborted it. Calls on one Client run one after another, in the
 * order they were made; calls on different Clients run at once. Each request is sent once.
 */
export class Client {
  /** @param url the endpoint (default: $KESTROW_URL) */
  constructor(url?: Text, options?: ClientOptions);
  /**
   * Frees the client once the calls made before have ended; later calls reject with ClientClosed.
   * With `{ cancel: true }` those calls end at once instead (each rejecting with ClientClosed).
   */
  close(options?: CloseOptions): Promise<void>;

  /** PingServer: {"RequestType":"PingServer"}, no password. */
  ping(options?: SignalOptions): Promise<Reply>;
  /** PlayerSyncRequest: the player list. */
  players(options?: CallOptions): Promise<Reply>;
  /** GameSyncRequest: the game's state. */
  game(options?: CallOptions): Promise<Reply>;
  /** KickPlayerRequest: kicks the players with these IDs. */
  kick(ids: PlayerId | PlayerId[], options?: CallOptions): Promise<Reply>;
  /** BlacklistRequest: blacklists the players with these IDs. */
  ban(ids: PlayerId | PlayerId[], options?: CallOptions): Promise<Reply>;
  /** UnBlacklistRequest: takes the players with these IDs off the blacklist. */
  unban(ids: PlayerId | PlayerId[], options?: CallOptions): Promise<Reply>;
  /** ServerChat: a chat message from the server. */
  say(text: Text, options?: CallOptions): Promise<Reply>;
  /** AnnounceRequest: an announcement to every player. */
  announce(text: Text, options?: CallOptions): Promise<Reply>;
  /** StateChangeRequest: the game's new state. */
  state(newState: Text, options?: CallOptions): Promise<Reply>;
  /** RestartGameRequest: restarts the game. */
  restart(options?: CallOptions): Promise<Reply>;
  /** LoadNextGameRequest: loads the next game. */
  nextGame(options?: CallOptions): Promise<Reply>;
  /** DisconnectAllRequest: disconnects every player. */
  disconnectAll(options?: CallOptions): Promise<Reply>;
  /** ListLogFilesRequest: the names of the log files. */
  logs(options?: CallOptions): Promise<Reply>;
  /** GetLogFileRequest: one log file's lines. */
  logGet(name: Text, options?: CallOptions): Promise<Reply>;
  /** DeleteLogFileRequest: deletes one log file. */
  logDelete(name: Text, options?: CallOptions): Promise<Reply>;
  /** LiveLogRequest: the live log from `startIndex` on (a 32-bit integer). */
  logLive(startIndex?: number, options?: CallOptions): Promise<Reply>;
  /** LiveLogRequest, polled as `kestrow log follow` polls it: each new line of the live log once. */
  logFollow(startIndex?: number, options?: FollowOptions): AsyncGenerator<Reply, void, undefined>;
  /** ModListRequest: the installed mods. */
  mods(options?: CallOptions): Promise<Reply>;
  /** GetConfigRequest: the server's configuration. */
  configGet(options?: CallOptions): Promise<Reply>;
  /** ConfigSyncRequest: pushes each value of `items` as one configuration item; `items` may be what configGet() returned. */
  configPush(items: unknown[] | { config_items: { items: unknown[] } }, options?: CallOptions): Promise<Reply>;
  /** SyncChat: the chat synchronisation. */
  chat(options?: CallOptions): Promise<Reply>;
  /** RawRequest: posts `text` unchanged. */
  raw(text: Text, options?: SignalOptions): Promise<Reply>;

  /** Older name of ban. */
  blacklist(ids: PlayerId | PlayerId[], options?: CallOptions): Promise<Reply>;
  /** Older name of unban. */
  unblacklist(ids: PlayerId | PlayerId[], options?: CallOptions): Promise<Reply>;
  /** Older name of logGet. */
  log(name: Text, options?: CallOptions): Promise<Reply>;
  /** Older name of logDelete. */
  deleteLog(name: Text, options?: CallOptions): Promise<Reply>;
  /** Older name of logLive. */
  liveLog(startIndex?: number, options?: CallOptions): Promise<Reply>;
  /** Older name of configGet. */
  config(options?: CallOptions): Promise<Reply>;
  /** Older name of configPush. */
  pushConfig(items: unknown[] | { config_items: { items: unknown[] } }, options?: CallOptions): Promise<Reply>;
}

/**
 * A call that gave no usable reply, or a value the package cannot send. `message` tells the
 * operation, the URL and what went wrong.
 */
export class KestrowError extends Error {
  /** The kind, such as 'KESTROW_CONNECT', 'KESTROW_TIMEOUT', 'KESTROW_HTTP', 'KESTROW_ARGUMENT'. */
  readonly code: string;
  /** The fixed text the library wrote (such as "Connection Timed Out"). */
  readonly text: string;
  /** The library's failure number (see CAUSES); null where the library was not reached. */
  readonly failure: number | null;
  /** The HTTP status, 0 when no transfer completed. */
  readonly httpStatus: number;
  /** The method called, such as 'ping'. */
  readonly operation: string | null;
  /** The endpoint, without any password in it. */
  readonly url: string | null;
}
/** The endpoint could not be reached: the parent of Timeout, ConnectFailed, NameNotResolved and TlsFailed. */
export class Unreachable extends KestrowError {}
export class Timeout extends Unreachable {}
export class ConnectFailed extends Unreachable {}
export class NameNotResolved extends Unreachable {}
export class TlsFailed extends Unreachable {}
/** The transfer failed otherwise (a URL scheme other than http and https, a dropped connection, ...). */
export class TransferFailed extends KestrowError {}
/** The reply body of a 2xx (or other status below 400) reply was not one JSON value. */
export class BadReply extends KestrowError {}
/** The reply passed the library's ceiling on bytes received for one reply. */
export class ReplyLimitExceeded extends BadReply {}
/** The library could not build the request (a text that is not UTF-8, ...). */
export class BadRequest extends KestrowError {}
/** The reply could not be handed over whole. */
export class ReplyTooLarge extends KestrowError {}
export class InvalidArgument extends KestrowError {}
export class InternalError extends KestrowError {}
/** The library found the client busy in another thread (not seen through this package). */
export class ClientBusy extends KestrowError {}
/**
 * The server answered with HTTP 400 or above, whatever its body: `text` is the body's text (for a
 * page that is not JSON, its first bytes as the library reports them).
 */
export class HttpError extends KestrowError {
  /** The server's parsed JSON reply; null for a page that is not JSON (a proxy's 502, a 503 page). */
  readonly reply: Reply;
}
/** The server refused the admin password (HTTP 401 or 403). */
export class WrongPassword extends HttpError {}
/** A call on a Client after close(), or one that close({ cancel: true }) ended. */
export class ClientClosed extends KestrowError {}
/** A value the package cannot send (a zero byte in a text, NaN in a configuration item, an unknown option, ...). */
export class ArgumentError extends KestrowError {}
/** The kestrow library could not be loaded from any of the places tried. */
export class LibraryNotFound extends KestrowError {
  readonly tried: string[];
}

export const CAUSES: {
  readonly OK: 0; readonly TIMEOUT: 1; readonly CONNECT: 2; readonly RESOLVE: 3; readonly TLS: 4;
  readonly TRANSFER: 5; readonly BAD_REPLY: 6; readonly BAD_REQUEST: 7; readonly TOO_LARGE: 8;
  readonly INVALID_ARGUMENT: 9; readonly INTERNAL: 10; readonly BUSY: 11; readonly REPLY_LIMIT: 12;
  readonly CANCELLED: 13;
};
/** The largest buffer a call starts with unless told otherwise (bufferSize): 64 MiB. */
export const DEFAULT_BUFFER_SIZE: number;
/** The largest bufferSize the library takes. */
export const MAX_BUFFER_SIZE: number;
/** The package's version, such as "1.2.0" (the library's own is the same). */
export const version: string;
