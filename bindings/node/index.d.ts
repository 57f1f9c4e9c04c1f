// Type declarations for the kestrow package.

/** A text the library sends: a string goes as UTF-8, a Buffer or Uint8Array as its bytes. */
export type Text = string | Uint8Array;

/** The parsed JSON reply of the server. */
export type Reply = any;

export interface ClientOptions {
  /** The default admin password for every call. */
  password?: Text;
  /** The transfer limit of each call, in milliseconds (default: one second). */
  timeoutMs?: number;
  /** The response buffer the client keeps, in bytes (default 1 MiB). */
  bufferSize?: number;
  /** The path of the kestrow library to load. */
  library?: string;
}

export interface CallOptions {
  /** The admin password for this call, in place of the client's. */
  password?: Text;
}

/**
 * One connection to one admin endpoint. Every method returns a Promise of the parsed reply, or
 * rejects with a subclass of KestrowError. Calls on one Client run one after another, in the
 * order they were made; calls on different Clients run at once.
 */
export class Client {
  constructor(url: Text, options?: ClientOptions);
  /** Frees the client once its calls have ended; later calls reject. */
  close(): void;

  /** PingServer: {"RequestType":"PingServer"}, no password. */
  ping(): Promise<Reply>;
  /** RawRequest: posts `text` unchanged; sent once, never repeated. */
  raw(text: Text): Promise<Reply>;
  /** SyncChat: the chat synchronisation. */
  chat(options?: CallOptions): Promise<Reply>;
  /** PlayerSyncRequest: the player list. */
  players(options?: CallOptions): Promise<Reply>;
  /** GameSyncRequest: the game's state. */
  game(options?: CallOptions): Promise<Reply>;
  /** ListLogFilesRequest: the names of the log files. */
  logs(options?: CallOptions): Promise<Reply>;
  /** ModListRequest: the installed mods. */
  mods(options?: CallOptions): Promise<Reply>;
  /** GetConfigRequest: the server's configuration. */
  config(options?: CallOptions): Promise<Reply>;
  /** DisconnectAllRequest: disconnects every player. */
  disconnectAll(options?: CallOptions): Promise<Reply>;
  /** LoadNextGameRequest: loads the next game. */
  nextGame(options?: CallOptions): Promise<Reply>;
  /** RestartGameRequest: restarts the game. */
  restart(options?: CallOptions): Promise<Reply>;
  /** AnnounceRequest: an announcement to every player. */
  announce(text: Text, options?: CallOptions): Promise<Reply>;
  /** ServerChat: a chat message from the server. */
  say(text: Text, options?: CallOptions): Promise<Reply>;
  /** StateChangeRequest: the game's new state. */
  state(newState: Text, options?: CallOptions): Promise<Reply>;
  /** GetLogFileRequest: one log file's lines. */
  log(name: Text, options?: CallOptions): Promise<Reply>;
  /** DeleteLogFileRequest: deletes one log file. */
  deleteLog(name: Text, options?: CallOptions): Promise<Reply>;
  /** LiveLogRequest: the live log from `startIndex` on (a 32-bit integer). */
  liveLog(startIndex?: number, options?: CallOptions): Promise<Reply>;
  /** KickPlayerRequest: kicks the players with these IDs. */
  kick(ids: Text | Text[], options?: CallOptions): Promise<Reply>;
  /** BlacklistRequest: blacklists the players with these IDs. */
  blacklist(ids: Text | Text[], options?: CallOptions): Promise<Reply>;
  /** UnBlacklistRequest: takes the players with these IDs off the blacklist. */
  unblacklist(ids: Text | Text[], options?: CallOptions): Promise<Reply>;
  /** The tool's name for blacklist. */
  ban(ids: Text | Text[], options?: CallOptions): Promise<Reply>;
  /** The tool's name for unblacklist. */
  unban(ids: Text | Text[], options?: CallOptions): Promise<Reply>;
  /** ConfigSyncRequest: pushes each value of `items` as one configuration item. */
  pushConfig(items: unknown[], options?: CallOptions): Promise<Reply>;
}

/** A call that gave no usable reply. */
export class KestrowError extends Error {
  /** What the library wrote into its buffer. */
  readonly text: string;
  /** The library's failure code (see CAUSES); 0 for HttpError. */
  readonly cause: number;
  /** The HTTP status, 0 when no transfer completed. */
  readonly httpStatus: number;
}
/** The endpoint could not be reached: the parent of Timeout, ConnectFailed, NameNotResolved and TlsFailed. */
export class Unreachable extends KestrowError {}
export class Timeout extends Unreachable {}
export class ConnectFailed extends Unreachable {}
export class NameNotResolved extends Unreachable {}
export class TlsFailed extends Unreachable {}
/** The transfer failed otherwise (unusable URL, dropped connection, ...). */
export class TransferFailed extends KestrowError {}
/** The reply body was not one JSON value. */
export class BadReply extends KestrowError {}
/** The request could not be built (a text that is not UTF-8, ...). */
export class BadRequest extends KestrowError {}
/** The reply did not fit the response buffer. */
export class ReplyTooLarge extends KestrowError {}
export class InvalidArgument extends KestrowError {}
export class InternalError extends KestrowError {}
/** The server answered with HTTP 400 or above. */
export class HttpError extends KestrowError {
  /** The server's parsed JSON reply. */
  readonly reply: Reply;
}
/** The kestrow library could not be loaded from any of the places tried. */
export class LibraryNotFound extends Error {
  readonly tried: string[];
}

export const CAUSES: {
  readonly OK: 0; readonly TIMEOUT: 1; readonly CONNECT: 2; readonly RESOLVE: 3; readonly TLS: 4;
  readonly TRANSFER: 5; readonly BAD_REPLY: 6; readonly BAD_REQUEST: 7; readonly TOO_LARGE: 8;
  readonly INVALID_ARGUMENT: 9; readonly INTERNAL: 10;
};
export const DEFAULT_BUFFER_SIZE: number;
export const MAX_BUFFER_SIZE: number;

declare const kestrow: {
  Client: typeof Client; KestrowError: typeof KestrowError; Unreachable: typeof Unreachable;
  Timeout: typeof Timeout; ConnectFailed: typeof ConnectFailed; NameNotResolved: typeof NameNotResolved;
  TlsFailed: typeof TlsFailed; TransferFailed: typeof TransferFailed; BadReply: typeof BadReply;
  BadRequest: typeof BadRequest; ReplyTooLarge: typeof ReplyTooLarge; InvalidArgument: typeof InvalidArgument;
  InternalError: typeof InternalError; HttpError: typeof HttpError; LibraryNotFound: typeof LibraryNotFound;
  CAUSES: typeof CAUSES; DEFAULT_BUFFER_SIZE: number; MAX_BUFFER_SIZE: number;
};
export default kestrow;
