// The package as an ES module: the same classes as require('kestrow'), as named exports only
// (index.js has no default export either).
import kestrow from './index.js';

export const {
  Client, KestrowError, Unreachable, Timeout, ConnectFailed, NameNotResolved, TlsFailed,
  TransferFailed, BadReply, ReplyLimitExceeded, BadRequest, ReplyTooLarge, InvalidArgument, InternalError,
  ClientBusy, HttpError, WrongPassword, ClientClosed, ArgumentError, LibraryNotFound, CAUSES,
  DEFAULT_BUFFER_SIZE, MAX_BUFFER_SIZE, version,
} = kestrow;
