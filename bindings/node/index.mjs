// The package as an ES module: the same classes as require('kestrow').
import kestrow from './index.js';

export const {
  Client, KestrowError, Unreachable, Timeout, ConnectFailed, NameNotResolved, TlsFailed,
  TransferFailed, BadReply, BadRequest, ReplyTooLarge, InvalidArgument, InternalError, HttpError,
  LibraryNotFound, CAUSES, DEFAULT_BUFFER_SIZE, MAX_BUFFER_SIZE,
} = kestrow;
export default kestrow;
