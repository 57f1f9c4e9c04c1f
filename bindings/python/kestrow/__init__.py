"""Administer a game server's admin endpoint from Python, through libkestrow.

    import kestrow
    with kestrow.Client("http://127.0.0.1:8080/admin", password="secret") as server:
        for player in server.players()["Players"]:
            print(player["Name"])
        server.kick("76561198000000002")

Every method posts one request and returns the parsed reply (dict, list, ...), or raises a
subclass of kestrow.Error. A Client is not shared between threads: use one per thread (a Client
used from two threads at once raises ClientBusy instead of corrupting its state).
"""

import ctypes
import json
import mmap
import os
import threading

from ._library import LibraryNotFound, load

__all__ = [
    "Client", "Error", "Timeout", "ConnectFailed", "NameNotResolved", "TlsFailed",
    "TransferFailed", "BadReply", "BadRequest", "ReplyTooLarge", "InvalidArgument",
    "InternalError", "HttpError", "ClientBusy", "LibraryNotFound",
    "DEFAULT_BUFFER_SIZE", "MAX_BUFFER_SIZE",
]

DEFAULT_BUFFER_SIZE = 1 << 20
# A reading request whose reply does not fit the client's buffer is sent once more with a
# buffer of this size. Requests that change the server's state are never sent twice.
MAX_BUFFER_SIZE = 256 << 20


class Error(Exception):
    """A call that did not give a usable reply. `text` is what the library wrote, `cause` the
    library's failure code, `http_status` the HTTP status (0 when no transfer completed)."""

    def __init__(self, text, cause, http_status):
        super().__init__(text)
        self.text, self.cause, self.http_status = text, cause, http_status


class Timeout(Error):
    """The transfer ran out of time."""


class ConnectFailed(Error):
    """The endpoint refused or could not be reached."""


class NameNotResolved(Error):
    """The endpoint's host name (or the proxy's) did not resolve."""


class TlsFailed(Error):
    """The TLS handshake or the certificate check failed."""


class TransferFailed(Error):
    """The transfer failed otherwise (unusable URL, dropped connection, ...)."""


class BadReply(Error):
    """The reply body was not one JSON value."""


class BadRequest(Error):
    """The request could not be built (a text that is not UTF-8, an item that is not JSON)."""


class ReplyTooLarge(Error):
    """The reply did not fit the response buffer."""


class InvalidArgument(Error):
    """The library was given a null pointer."""


class InternalError(Error):
    """Any other failure inside the library (out of memory, ...)."""


class HttpError(Error):
    """The server answered with HTTP 400 or above; `reply` holds its parsed JSON reply."""

    def __init__(self, text, cause, http_status, reply):
        super().__init__(text, cause, http_status)
        self.reply = reply


class ClientBusy(RuntimeError):
    """A Client was used from a second thread while a call was still running."""


_ERRORS = {1: Timeout, 2: ConnectFailed, 3: NameNotResolved, 4: TlsFailed, 5: TransferFailed,
           6: BadReply, 7: BadRequest, 8: ReplyTooLarge, 9: InvalidArgument, 10: InternalError}


def _bytes(value, what):
    """str is sent as UTF-8, bytes as they are."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


class _Buffer:
    """A response buffer of `size` bytes plus one that stays zero, in lazily zeroed memory."""

    def __init__(self, size):
        self.size = size
        self._memory = mmap.mmap(-1, size + 1)
        self._view = ctypes.c_char.from_buffer(self._memory)
        self.address = ctypes.addressof(self._view)

    def take(self, written):
        """The text a call wrote; `written` None means the export reported no length."""
        if written is None:
            text = ctypes.string_at(self.address)  # replies and failure texts hold no zero byte
        else:
            text = ctypes.string_at(self.address, written)
        ctypes.memset(self.address, 0, len(text))
        return text

    def close(self):
        del self._view
        self._memory.close()


class Client:
    """One connection to one admin endpoint.

    url: the endpoint. password: the default admin password (str or bytes) for every call; each
    method also takes password=... . timeout: the transfer limit in seconds (default: the
    library's one second). buffer_size: the response buffer kept by the client. library: a path
    to libkestrow.so (default: $KESTROW_LIBRARY, then the loader's search).
    """

    def __init__(self, url, password=None, timeout=None, buffer_size=DEFAULT_BUFFER_SIZE,
                 library=None):
        self._lib = load(library)
        self._password = None if password is None else _bytes(password, "password")
        self._handle = self._lib.MakeClient(_bytes(url, "url"))
        if not self._handle:
            raise MemoryError("the library could not make a client")
        self._busy = threading.Lock()
        self._buffer = _Buffer(buffer_size)
        self._lib.SetResponseBufferSize(self._handle, buffer_size)
        if timeout is not None:
            self._lib.SetTimeout(self._handle, max(1, int(timeout * 1000)))

    # -- lifetime --------------------------------------------------------------------------

    def close(self):
        """Frees the client; later calls raise ValueError. Safe to call more than once."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._lib.FreeClient(handle)
            self._buffer.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    # -- operations ------------------------------------------------------------------------

    def ping(self):
        return self._read(lambda h, b: self._lib.PingServer(h, b))

    def raw(self, text):
        """Posts `text` (str or bytes) unchanged; sent once, never repeated."""
        data = _bytes(text, "text")
        return self._write(lambda h, b: self._lib.RawRequest(h, data, b))

    def chat(self, password=None):
        pw = self._pw(password)
        return self._read(lambda h, b: self._lib.SyncChat(h, b, pw))

    def players(self, password=None):
        return self._simple("PlayerSyncRequest", password, read=True)

    def game(self, password=None):
        return self._simple("GameSyncRequest", password, read=True)

    def logs(self, password=None):
        return self._simple("ListLogFilesRequest", password, read=True)

    def mods(self, password=None):
        return self._simple("ModListRequest", password, read=True)

    def config(self, password=None):
        return self._simple("GetConfigRequest", password, read=True)

    def disconnect_all(self, password=None):
        return self._simple("DisconnectAllRequest", password, read=False)

    def next_game(self, password=None):
        return self._simple("LoadNextGameRequest", password, read=False)

    def restart(self, password=None):
        return self._simple("RestartGameRequest", password, read=False)

    def announce(self, text, password=None):
        return self._field("AnnounceRequest", text, password)

    def say(self, text, password=None):
        data, pw = _bytes(text, "text"), self._pw(password)
        return self._write(lambda h, b: self._lib.ServerChat(h, data, b, pw))

    def state(self, new, password=None):
        return self._field("StateChangeRequest", new, password)

    def log(self, name, password=None):
        return self._field("GetLogFileRequest", name, password, read=True)

    def delete_log(self, name, password=None):
        return self._field("DeleteLogFileRequest", name, password)

    def live_log(self, start_index=0, password=None):
        pw = self._pw(password)
        return self._read(lambda h, b: self._lib.LiveLogRequest(h, int(start_index), b, pw))

    def kick(self, *ids, password=None):
        return self._list("KickPlayerRequest", ids, password)

    def blacklist(self, *ids, password=None):
        return self._list("BlacklistRequest", ids, password)

    def unblacklist(self, *ids, password=None):
        return self._list("UnBlacklistRequest", ids, password)

    def push_config(self, items, password=None):
        """Sends each Python value of `items` as one JSON configuration item."""
        texts = [json.dumps(item, ensure_ascii=False).encode("utf-8") for item in items]
        return self._list("ConfigSyncRequest", texts, password, check_items=False)

    # -- plumbing --------------------------------------------------------------------------

    def _pw(self, password):
        chosen = self._password if password is None else _bytes(password, "password")
        if chosen is None:
            raise TypeError("no password: give one to Client() or to the call")
        return chosen

    def _simple(self, export, password, read):
        pw, function = self._pw(password), getattr(self._lib, export)
        return self._send(lambda h, b: function(h, b, pw), read)

    def _field(self, export, value, password, read=False):
        data, pw, function = _bytes(value, "text"), self._pw(password), getattr(self._lib, export)
        return self._send(lambda h, b: function(h, b, data, pw), read)

    def _send(self, call, read):
        return self._read(call) if read else self._write(call)

    def _list(self, export, values, password, check_items=True):
        entries = [_bytes(v, "player ID") if check_items else v for v in values]
        array = (ctypes.c_char_p * max(1, len(entries)))(*entries)
        pw, function = self._pw(password), getattr(self._lib, export)
        return self._write(lambda h, b: function(h, b, array, len(entries), pw))

    def _read(self, call):
        """A request that only reads: repeated once with a large buffer if its reply did not fit."""
        try:
            return self._call(call)
        except ReplyTooLarge:
            if self._buffer.size >= MAX_BUFFER_SIZE:
                raise
            return self._call(call, _Buffer(MAX_BUFFER_SIZE))

    def _write(self, call):
        return self._call(call)

    def _call(self, call, buffer=None):
        if not self._handle:
            raise ValueError("the client is closed")
        if not self._busy.acquire(blocking=False):
            raise ClientBusy("this Client is in use by another thread; use one Client per thread")
        try:
            own = buffer is None
            target = self._buffer if own else buffer
            self._lib.SetResponseBufferSize(self._handle, target.size)
            try:
                written = call(self._handle, target.address)
                text = target.take(written)
            finally:
                if not own:
                    self._lib.SetResponseBufferSize(self._handle, self._buffer.size)
                    buffer.close()
            cause = self._lib.LastFailure(self._handle)
            status = self._lib.LastHttpStatus(self._handle)
        finally:
            self._busy.release()
        decoded = text.decode("utf-8", "replace")
        if cause != 0:
            raise _ERRORS.get(cause, InternalError)(decoded, cause, status)
        reply = json.loads(text)
        if status >= 400:
            raise HttpError(decoded, cause, status, reply)
        return reply
