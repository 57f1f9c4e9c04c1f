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
import time
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Union

from ._errors import (ERRORS_BY_CAUSE, BadReply, BadRequest, ClientBusy, ConnectFailed, Error, HttpError,
                      InternalError, InvalidArgument, LibraryNotFound, NameNotResolved, ReplyTooLarge,
                      TlsFailed, TransferFailed, Timeout, Unreachable, WrongPassword)
from ._library import load

__all__ = [
    "Client", "Error", "Unreachable", "Timeout", "ConnectFailed", "NameNotResolved", "TlsFailed",
    "TransferFailed", "BadReply", "BadRequest", "ReplyTooLarge", "InvalidArgument",
    "InternalError", "HttpError", "WrongPassword", "ClientBusy", "LibraryNotFound",
    "DEFAULT_BUFFER_SIZE", "MAX_BUFFER_SIZE", "library_version",
]

DEFAULT_BUFFER_SIZE = 1 << 20
# A reading request whose reply does not fit the client's buffer is sent once more with a
# buffer of this size. Requests that change the server's state are never sent twice.
MAX_BUFFER_SIZE = 256 << 20


Text = Union[str, bytes]
_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1


def _int32(value: int, what: str, low: int = _INT_MIN, high: int = _INT_MAX) -> int:
    """An int the library's 32-bit argument can hold; raised before anything is sent."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise OverflowError(f"{what} must be from {low} to {high}, not {value}")
    return value


def library_version(library: Optional[str] = None) -> str:
    """The version of the libkestrow that is loaded, such as "1.1.0"."""
    return load(library).KestrowVersionString().decode()


def _bytes(value: Text, what: str) -> bytes:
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

    url: the endpoint (default: $KESTROW_URL). password: the default admin password (str or
    bytes) for every call (default: $KESTROW_PASSWORD); each method also takes password=... .
    timeout: the transfer limit in seconds (default: the library's one second). buffer_size:
    the response buffer kept by the client. library: a path to libkestrow.so (default:
    $KESTROW_LIBRARY, then the copy installed with the package, then the loader's search).
    """

    def __init__(self, url: Optional[Text] = None, password: Optional[Text] = None,
                 timeout: Optional[float] = None, buffer_size: int = DEFAULT_BUFFER_SIZE,
                 library: Optional[str] = None) -> None:
        self._handle = None
        if url is None:
            url = os.environ.get("KESTROW_URL")
            if not url:
                raise TypeError("no URL: give one to Client() or set KESTROW_URL")
        if password is None:
            password = os.environ.get("KESTROW_PASSWORD")
        _int32(buffer_size, "buffer_size", 1, MAX_BUFFER_SIZE)
        timeout_ms = None if timeout is None else _int32(max(1, int(timeout * 1000)), "timeout in ms", 1)
        self._lib = load(library)
        self._password = None if password is None else _bytes(password, "password")
        handle = self._lib.MakeClient(_bytes(url, "url"))
        if not handle:
            raise MemoryError("the library could not make a client")
        self._handle = handle
        self._busy = threading.Lock()
        self._buffer = _Buffer(buffer_size)
        self._lib.SetResponseBufferSize(self._handle, buffer_size)
        if timeout_ms is not None:
            self._lib.SetTimeout(self._handle, timeout_ms)

    # -- lifetime --------------------------------------------------------------------------

    def close(self) -> None:
        """Frees the client; later calls raise ValueError. Safe to call more than once."""
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._lib.FreeClient(handle)
            self._buffer.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    # -- operations ------------------------------------------------------------------------

    def ping(self) -> Any:
        """PingServer: {"RequestType":"PingServer"}, no password."""
        return self._read(lambda h, b: self._lib.PingServer(h, b))

    def raw(self, text: Text) -> Any:
        """RawRequest: posts `text` (str or bytes) unchanged; sent once, never repeated."""
        data = _bytes(text, "text")
        return self._write(lambda h, b: self._lib.RawRequest(h, data, b))

    def chat(self, password: Optional[Text] = None) -> Any:
        """SyncChat: the chat synchronisation ("ChatSync")."""
        pw = self._pw(password)
        return self._read(lambda h, b: self._lib.SyncChat(h, b, pw))

    def players(self, password: Optional[Text] = None) -> Any:
        """PlayerSyncRequest: the player list ("PlayerSync")."""
        return self._simple("PlayerSyncRequest", password, read=True)

    def game(self, password: Optional[Text] = None) -> Any:
        """GameSyncRequest: the game's state ("GameSync")."""
        return self._simple("GameSyncRequest", password, read=True)

    def logs(self, password: Optional[Text] = None) -> Any:
        """ListLogFilesRequest: the names of the log files ("ListLogFiles")."""
        return self._simple("ListLogFilesRequest", password, read=True)

    def mods(self, password: Optional[Text] = None) -> Any:
        """ModListRequest: the installed mods ("GetModList")."""
        return self._simple("ModListRequest", password, read=True)

    def config(self, password: Optional[Text] = None) -> Any:
        """GetConfigRequest: the server's configuration ("ConfigSync" without items)."""
        return self._simple("GetConfigRequest", password, read=True)

    def disconnect_all(self, password: Optional[Text] = None) -> Any:
        """DisconnectAllRequest: disconnects every player ("DisconnectAll")."""
        return self._simple("DisconnectAllRequest", password, read=False)

    def next_game(self, password: Optional[Text] = None) -> Any:
        """LoadNextGameRequest: loads the next game ("LoadNextGame")."""
        return self._simple("LoadNextGameRequest", password, read=False)

    def restart(self, password: Optional[Text] = None) -> Any:
        """RestartGameRequest: restarts the game ("Restart")."""
        return self._simple("RestartGameRequest", password, read=False)

    def announce(self, text: Text, password: Optional[Text] = None) -> Any:
        """AnnounceRequest: an announcement to every player ("Announce")."""
        return self._field("AnnounceRequest", text, password)

    def say(self, text: Text, password: Optional[Text] = None) -> Any:
        """ServerChat: a chat message from the server ("ServerChat")."""
        data, pw = _bytes(text, "text"), self._pw(password)
        return self._write(lambda h, b: self._lib.ServerChat(h, data, b, pw))

    def state(self, new: Text, password: Optional[Text] = None) -> Any:
        """StateChangeRequest: the game's new state ("StateChange")."""
        return self._field("StateChangeRequest", new, password)

    def log(self, name: Text, password: Optional[Text] = None) -> Any:
        """GetLogFileRequest: one log file's lines ("GetLogFile")."""
        return self._field("GetLogFileRequest", name, password, read=True)

    def delete_log(self, name: Text, password: Optional[Text] = None) -> Any:
        """DeleteLogFileRequest: deletes one log file ("DeleteLogFile")."""
        return self._field("DeleteLogFileRequest", name, password)

    def live_log(self, start_index: int = 0, password: Optional[Text] = None) -> Any:
        """LiveLogRequest: the live log from `start_index` on ("LiveLogSync"); a 32-bit int."""
        start, pw = _int32(start_index, "start_index"), self._pw(password)
        return self._read(lambda h, b: self._lib.LiveLogRequest(h, start, b, pw))

    def kick(self, *ids: Text, password: Optional[Text] = None) -> Any:
        """KickPlayerRequest: kicks the players with these IDs ("KickPlayer")."""
        return self._list("KickPlayerRequest", ids, password)

    def blacklist(self, *ids: Text, password: Optional[Text] = None) -> Any:
        """BlacklistRequest: blacklists the players with these IDs ("BlacklistPlayer")."""
        return self._list("BlacklistRequest", ids, password)

    def unblacklist(self, *ids: Text, password: Optional[Text] = None) -> Any:
        """UnBlacklistRequest: takes the players with these IDs off the blacklist ("UnBlacklistPlayer")."""
        return self._list("UnBlacklistRequest", ids, password)

    def log_follow(self, start_index: int = 0, interval: float = 1.0, polls: Optional[int] = None,
                   password: Optional[Text] = None) -> Iterator[Any]:
        """LiveLogRequest, polled as `kestrow log follow` polls it ("LiveLogSync"): yields each new
        line of the live log once, from `start_index` on, asking every `interval` seconds (at least
        0.1), `polls` times or until the caller stops iterating."""
        if interval < 0.1:
            raise ValueError("interval must be at least 0.1 seconds")
        start, poll = start_index, 0
        while polls is None or poll < polls:
            if poll > 0:
                time.sleep(interval)
            reply = self.live_log(start, password)
            lines = next((v for v in reply.values() if isinstance(v, list)), []) if isinstance(reply, dict) else []
            yield from lines
            following = reply.get("NextIndex") if isinstance(reply, dict) else None
            start = following if isinstance(following, int) and not isinstance(following, bool) else start + len(lines)
            poll += 1

    # The tool's names for the same requests: `kestrow ban`, `kestrow log get`, `kestrow config push`...
    ban = blacklist
    unban = unblacklist
    log_get = log
    log_delete = delete_log
    log_live = live_log
    config_get = config

    def push_config(self, items: Sequence[Any], password: Optional[Text] = None) -> Any:
        """ConfigSyncRequest: sends each value of the list `items` as one configuration item."""
        if isinstance(items, (dict, str, bytes)) or not isinstance(items, (list, tuple)):
            raise TypeError(f"items must be a list of configuration values, not {type(items).__name__}")
        texts = [json.dumps(item, ensure_ascii=False).encode("utf-8") for item in items]
        return self._list("ConfigSyncRequest", texts, password, check_items=False)

    config_push = push_config

    # -- plumbing --------------------------------------------------------------------------

    def _pw(self, password: Optional[Text]) -> bytes:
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
            raise ERRORS_BY_CAUSE.get(cause, InternalError)(decoded, cause, status)
        reply = json.loads(text)
        if status in (401, 403):
            raise WrongPassword(decoded, cause, status, reply)
        if status >= 400:
            raise HttpError(decoded, cause, status, reply)
        return reply
