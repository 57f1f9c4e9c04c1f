"""Administer a game server's admin endpoint from Python, through libkestrow.

    import kestrow
    with kestrow.Client("http://127.0.0.1:8080/admin", password="secret") as server:
        for player in server.players()["Players"]:
            print(player["Name"])
        server.kick("76561198000000002")

Every method posts one request, once, and returns the parsed reply (dict, list, ...), or raises
a subclass of kestrow.Error. Calls on one Client from several threads wait their turn.
"""

import collections
import ctypes
import html
import json
import math
import mmap
import os
import re
import threading
import time
import urllib.parse
import weakref
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, Set, Tuple, Union

from ._errors import (ERRORS_BY_CAUSE, ArgumentError, ArgumentRangeError, ArgumentTypeError, ArgumentValueError,
                      BadReply, BadRequest, Cancelled, ClientBusy, ClientClosed, ConnectFailed, Error, HttpError, InternalError,
                      InvalidArgument, LibraryNotFound, NameNotResolved, NotCopyable, ReplyLimitExceeded,
                      ReplyTooLarge, TlsFailed, TransferFailed, Timeout, Unreachable, WrongPassword)
from ._library import load

__version__ = "1.2.0"

__all__ = [
    "Client", "AsyncClient", "Error", "Unreachable", "Timeout", "ConnectFailed", "NameNotResolved", "TlsFailed",
    "TransferFailed", "Cancelled", "BadReply", "ReplyLimitExceeded", "BadRequest", "ReplyTooLarge", "InvalidArgument",
    "InternalError", "HttpError", "WrongPassword", "ClientBusy", "ClientClosed", "NotCopyable",
    "ArgumentError", "ArgumentTypeError", "ArgumentValueError", "ArgumentRangeError", "LibraryNotFound",
    "DEFAULT_BUFFER_SIZE", "MAX_BUFFER_SIZE", "library_version", "__version__",
]

# The response buffer a Client keeps, as the kestrow tool's: its pages cost nothing until a reply
# is written into them. A reply larger still is copied out of the library whole, never fetched
# by sending the request again.
DEFAULT_BUFFER_SIZE = 64 << 20
MAX_BUFFER_SIZE = (1 << 31) - 1

Text = Union[str, bytes]
PlayerId = Union[str, bytes, int]
_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1
_BAD_REPLY, _TOO_LARGE = 6, 8
# How long the calling thread waits at a time for the call running on its worker thread, so
# that Ctrl-C and other signal handlers run promptly during a call.
_WAIT_SLICE = 0.02
# Buffers into which more than this was written are given back to the system after the call.
_KEEP_TOUCHED = 1 << 20


def _int32(value: Any, what: str, low: int = _INT_MIN, high: int = _INT_MAX) -> int:
    """An int the library's 32-bit argument can hold."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentTypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ArgumentRangeError(f"{what} must be from {low} to {high}, not {value}")
    return value


def library_version(library: Optional[str] = None) -> str:
    """The version of the libkestrow that is loaded, such as "1.2.0"."""
    return str(load(library).KestrowVersionString().decode())


def _bytes(value: Any, what: str) -> bytes:
    """A text for the library: str is sent as UTF-8, bytes as they are; no zero byte inside."""
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise ArgumentTypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise ArgumentValueError(f"{what} holds a zero byte, which the library cannot send")
    return data


def _player_id(value: Any) -> bytes:
    """A player ID: a text, or an int (such as an ID read from a reply), sent as its digits."""
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value).encode()
    return _bytes(value, "a player ID")


def _config_item(value: Any) -> bytes:
    """One configuration item as JSON text; NaN and infinities have no JSON form."""
    try:
        return json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except TypeError as error:
        raise ArgumentTypeError(f"a configuration item cannot be sent as JSON: {error}") from None
    except ValueError as error:
        raise ArgumentValueError(f"a configuration item cannot be sent as JSON: {error}") from None


def _config_items(items: Any) -> Sequence[Any]:
    """A list of items, or what config_get() returns ({"config_items": {"items": [...]}})."""
    if isinstance(items, dict) and isinstance(items.get("config_items"), dict) and "items" in items["config_items"]:
        items = items["config_items"]["items"]
    if not isinstance(items, (list, tuple)):
        raise ArgumentTypeError("items must be a list of configuration values or what config_get() returns, "
                                f"not {type(items).__name__}")
    return items


_USER_INFO = r"^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#@]*)@"


def _shown_url(url: str) -> str:
    """The URL for messages, with any password in it left out."""
    return re.sub(_USER_INFO, r"\1", url)


# How many passwords of the latest calls a client keeps to mask its errors with.
_CALL_SECRETS_KEPT = 16


def _url_secrets(url: str) -> Set[str]:
    """The user:password of a URL, and the password alone, as written and URL-decoded."""
    found = re.match(_USER_INFO, url)
    if not found or ":" not in found.group(2):
        return set()
    user_info = found.group(2)
    password = user_info.split(":", 1)[1]
    return {user_info, password, urllib.parse.unquote(password)}


def _spellings(secret: str) -> Set[str]:
    """The ways a server's page may quote a secret: as sent, JSON-, URL-, form- or HTML-encoded."""
    return {secret, json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=False)[1:-1],
            urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret),
            html.escape(secret), html.escape(secret, quote=False)}


def _masked(text: str, secrets: Iterable[str]) -> str:
    """The text with every spelling of each secret replaced by "***", as the library masks its
    own texts; the longest spellings first, so that no part of one is left."""
    spellings = {spelling for secret in secrets if secret for spelling in _spellings(secret)}
    for spelling in sorted(spellings, key=len, reverse=True):
        text = text.replace(spelling, "***")
    return text


def _raw_password(request: bytes) -> Optional[bytes]:
    """The "Password" member of a raw request that is a JSON object, if it has one."""
    try:
        password = json.loads(request).get("Password")
    except (ValueError, AttributeError):
        return None
    return password.encode("utf-8", "surrogatepass") if isinstance(password, str) else None


class _Buffer:
    """A response buffer of `size` bytes plus one that stays zero, in lazily zeroed memory."""

    def __init__(self, size: int) -> None:
        self.size = size
        # Private: pages given back with MADV_DONTNEED read as zero again (a shared mapping's
        # would keep their bytes).
        self._memory = mmap.mmap(-1, size + 1, flags=mmap.MAP_PRIVATE)
        self._view = ctypes.c_char.from_buffer(self._memory)
        self.address = ctypes.addressof(self._view)

    def take(self, written: Optional[int]) -> bytes:
        """The text a call wrote, and the buffer zero again; `written` None means the export
        reported no length (replies and failure texts hold no zero byte)."""
        text = ctypes.string_at(self.address) if written is None else ctypes.string_at(self.address, written)
        if len(text) > _KEEP_TOUCHED and hasattr(self._memory, "madvise"):
            self._memory.madvise(mmap.MADV_DONTNEED)  # zero again, and its pages given back
        else:
            ctypes.memset(self.address, 0, len(text))
        return text

    def close(self) -> None:
        del self._view
        self._memory.close()


# Every open Client, so that a forked child gets usable locks: a call that was running in another
# thread of the parent does not run in the child (the library gives the child its own connection).
_CLIENTS: "weakref.WeakSet[Client]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for client in list(_CLIENTS):
        client._lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class _Outcome:
    """What one call gave: the text, the library's cause, HTTP status and error text."""

    def __init__(self, text: bytes, cause: int, status: int, detail: str) -> None:
        self.text, self.cause, self.status, self.detail = text, cause, status, detail


class Client:
    """One connection to one admin endpoint.

    url: the endpoint (default: $KESTROW_URL). password: the default admin password (str or
    bytes) for every call (default: $KESTROW_PASSWORD); each method also takes password=... .
    timeout: the transfer limit in seconds; None or 0 mean the library's default of one second,
    as `kestrow --timeout 0` does. buffer_size: the response buffer kept by the client (64 MiB
    by default, as the tool's; untouched pages cost nothing); a larger reply is still returned
    whole. ca_file: a PEM file of the CA certificates trusted for https, in place of the
    system's. library: a path to libkestrow.so (default: $KESTROW_LIBRARY, then the copy
    installed with the package, then the loader's search).

    A Client may be shared by threads: their calls wait their turn. It cannot be copied or
    pickled (it owns its connection). close() waits for the call in flight; close(cancel=True)
    does not (see there).
    """

    def __init__(self, url: Optional[Text] = None, password: Optional[Text] = None,
                 timeout: Optional[float] = None, buffer_size: int = DEFAULT_BUFFER_SIZE,
                 ca_file: Optional[Union[str, "os.PathLike[str]"]] = None, library: Optional[str] = None) -> None:
        self._handle: Optional[int] = None
        if url is None:
            url = os.environ.get("KESTROW_URL")
            if not url:
                raise ArgumentTypeError("no URL: give one to Client() or set KESTROW_URL")
        if password is None:
            password = os.environ.get("KESTROW_PASSWORD")
        url_bytes = _bytes(url, "url")
        self._password = None if password is None else _bytes(password, "password")
        _int32(buffer_size, "buffer_size", 1, MAX_BUFFER_SIZE)
        timeout_ms = self._timeout_ms(timeout)
        ca = None if ca_file is None else _bytes(os.fsencode(ca_file), "ca_file")
        self._url = _shown_url(url_bytes.decode("utf-8", "replace"))
        # What no message may show: the URL's credentials and every password a call sent.
        self._url_secrets = _url_secrets(url_bytes.decode("utf-8", "replace"))
        # The passwords of the latest calls (calls wait their turn, so the one whose error is being
        # written is among them); older ones are let go, never kept for the client's whole life.
        self._call_secrets: "collections.deque[str]" = collections.deque(maxlen=_CALL_SECRETS_KEPT)
        self._remember_secret(self._password)
        self._closing = False
        self._lib = load(library)
        self._lock = threading.Lock()
        self._buffer = _Buffer(buffer_size)
        handle = self._lib.MakeClient(url_bytes)
        if not handle:
            self._buffer.close()
            raise InternalError("the library could not make a client (out of memory?)")
        self._handle = handle
        _CLIENTS.add(self)
        self._lib.SetResponseBufferSize(handle, buffer_size)  # at least 1: 0 would mean no bound
        self._lib.SetTimeout(handle, timeout_ms)
        if ca is not None:
            if self._lib.SetCertificateAuthority is None:
                self.close()
                raise LibraryNotFound("ca_file: the libkestrow loaded is too old to take a CA file")
            self._lib.SetCertificateAuthority(handle, ca)

    @staticmethod
    def _timeout_ms(timeout: Optional[float]) -> int:
        if timeout is None:
            return 0
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise ArgumentTypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
        if not timeout >= 0:  # NaN too
            raise ArgumentValueError(f"timeout must be 0 (the default of one second) or more, not {timeout}")
        if math.isinf(timeout) or math.ceil(timeout * 1000) > _INT_MAX:
            raise ArgumentRangeError(f"timeout must be at most {_INT_MAX / 1000} seconds, not {timeout}")
        return math.ceil(timeout * 1000)

    # -- lifetime --------------------------------------------------------------------------

    def close(self, cancel: bool = False) -> None:
        """Frees the client once the call in flight (if any) has ended; later calls raise
        ClientClosed. Safe to call more than once.

        cancel=True returns at once instead: later calls, and calls waiting their turn, raise
        ClientClosed from now on. The library cannot cut short a blocking call, so a call in
        flight in another thread runs on until it ends (by its reply or its transfer limit), its
        caller gets its outcome, and the client is freed as it ends."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        if cancel:
            self._closing = True
            self._free_if_idle()
            return
        self._wait_for(lock)
        try:
            self._free()
        finally:
            lock.release()

    def _free_if_idle(self) -> None:
        """Frees the client now if no call holds it; else the call frees it as it ends."""
        if self._lock.acquire(blocking=False):
            try:
                self._free()
            finally:
                self._lock.release()

    def _end_turn(self) -> None:
        """Ends a call's hold on the client, freeing it when a cancelling close came meanwhile.
        Checked after the release too, so that a close that found the client busy just before
        the release is not missed."""
        if self._closing:
            self._free()
        self._lock.release()
        if self._closing:
            self._free_if_idle()

    def _free(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            self._lib.FreeClient(handle)
            self._buffer.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A call in flight keeps its Client alive, so the lock is free here.
        lock = getattr(self, "_lock", None)
        if lock is not None and lock.acquire(blocking=False):
            try:
                self._free()
            finally:
                lock.release()

    def __repr__(self) -> str:
        return f"<kestrow.Client {getattr(self, '_url', '?')} {'open' if getattr(self, '_handle', None) else 'closed'}>"

    def __copy__(self) -> "Client":
        raise NotCopyable("a kestrow.Client cannot be copied: it owns its connection; make another Client")

    def __deepcopy__(self, memo: Any) -> "Client":
        return self.__copy__()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise NotCopyable("a kestrow.Client cannot be pickled: it owns its connection; make another Client")

    # -- operations (names as in src/requests/operations.json) ----------------------------

    def ping(self) -> Any:
        """PingServer: {"RequestType":"PingServer"}, no password."""
        return self._call("ping", lambda h, b: self._lib.PingServer(h, b))

    def players(self, password: Optional[Text] = None) -> Any:
        """PlayerSyncRequest: the player list ("PlayerSync")."""
        return self._simple("players", "PlayerSyncRequest", password)

    def game(self, password: Optional[Text] = None) -> Any:
        """GameSyncRequest: the game's state ("GameSync")."""
        return self._simple("game", "GameSyncRequest", password)

    def kick(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        """KickPlayerRequest: kicks the players with these IDs ("KickPlayer")."""
        return self._list("kick", "KickPlayerRequest", [_player_id(i) for i in ids], password)

    def ban(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        """BlacklistRequest: blacklists the players with these IDs ("BlacklistPlayer")."""
        return self._list("ban", "BlacklistRequest", [_player_id(i) for i in ids], password)

    def unban(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        """UnBlacklistRequest: takes the players with these IDs off the blacklist ("UnBlacklistPlayer")."""
        return self._list("unban", "UnBlacklistRequest", [_player_id(i) for i in ids], password)

    def say(self, text: Text, password: Optional[Text] = None) -> Any:
        """ServerChat: a chat message from the server ("ServerChat")."""
        data, pw = _bytes(text, "text"), self._pw(password)
        return self._call("say", lambda h, b: self._lib.ServerChat(h, data, b, pw))

    def announce(self, text: Text, password: Optional[Text] = None) -> Any:
        """AnnounceRequest: an announcement to every player ("Announce")."""
        return self._field("announce", "AnnounceRequest", text, password)

    def state(self, new: Text, password: Optional[Text] = None) -> Any:
        """StateChangeRequest: the game's new state ("StateChange")."""
        return self._field("state", "StateChangeRequest", new, password)

    def restart(self, password: Optional[Text] = None) -> Any:
        """RestartGameRequest: restarts the game ("Restart")."""
        return self._simple("restart", "RestartGameRequest", password)

    def next_game(self, password: Optional[Text] = None) -> Any:
        """LoadNextGameRequest: loads the next game ("LoadNextGame")."""
        return self._simple("next_game", "LoadNextGameRequest", password)

    def disconnect_all(self, password: Optional[Text] = None) -> Any:
        """DisconnectAllRequest: disconnects every player ("DisconnectAll")."""
        return self._simple("disconnect_all", "DisconnectAllRequest", password)

    def logs(self, password: Optional[Text] = None) -> Any:
        """ListLogFilesRequest: the names of the log files ("ListLogFiles")."""
        return self._simple("logs", "ListLogFilesRequest", password)

    def log_get(self, name: Text, password: Optional[Text] = None) -> Any:
        """GetLogFileRequest: one log file's lines ("GetLogFile")."""
        return self._field("log_get", "GetLogFileRequest", name, password)

    def log_delete(self, name: Text, password: Optional[Text] = None) -> Any:
        """DeleteLogFileRequest: deletes one log file ("DeleteLogFile")."""
        return self._field("log_delete", "DeleteLogFileRequest", name, password)

    def log_live(self, start_index: int = 0, password: Optional[Text] = None) -> Any:
        """LiveLogRequest: the live log from `start_index` on ("LiveLogSync"); a 32-bit int."""
        start, pw = _int32(start_index, "start_index"), self._pw(password)
        return self._call("log_live", lambda h, b: self._lib.LiveLogRequest(h, start, b, pw))

    def log_follow(self, start_index: int = 0, interval: float = 1.0, polls: Optional[int] = None,
                   password: Optional[Text] = None) -> Iterator[Any]:
        """LiveLogRequest, polled as `kestrow log follow` polls it ("LiveLogSync"): yields each new
        line of the live log once, from `start_index` on, asking every `interval` seconds (at least
        0.1), `polls` times or until the caller stops iterating."""
        _int32(start_index, "start_index")
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0.1:
            raise ArgumentValueError(f"interval must be at least 0.1 seconds, not {interval!r}")
        if polls is not None:
            _int32(polls, "polls", 0)
        return self._follow(start_index, interval, polls, password)

    def _follow(self, start: int, interval: float, polls: Optional[int], password: Optional[Text]) -> Iterator[Any]:
        poll = 0
        while polls is None or poll < polls:
            if poll > 0:
                time.sleep(interval)
            reply = self.log_live(start, password)
            lines = next((v for v in reply.values() if isinstance(v, list)), []) if isinstance(reply, dict) else []
            yield from lines
            following = reply.get("NextIndex") if isinstance(reply, dict) else None
            start = following if isinstance(following, int) and not isinstance(following, bool) else start + len(lines)
            start = min(start, _INT_MAX)
            poll += 1

    def mods(self, password: Optional[Text] = None) -> Any:
        """ModListRequest: the installed mods ("GetModList")."""
        return self._simple("mods", "ModListRequest", password)

    def config_get(self, password: Optional[Text] = None) -> Any:
        """GetConfigRequest: the server's configuration ("ConfigSync" without items)."""
        return self._simple("config_get", "GetConfigRequest", password)

    def config_push(self, items: Any, password: Optional[Text] = None) -> Any:
        """ConfigSyncRequest: sends each value of the list `items` as one configuration item;
        `items` may also be what config_get() returned, as `kestrow config push` takes what
        `kestrow config get` prints."""
        texts = [_config_item(item) for item in _config_items(items)]
        return self._list("config_push", "ConfigSyncRequest", texts, password)

    def chat(self, password: Optional[Text] = None) -> Any:
        """SyncChat: the chat synchronisation ("ChatSync")."""
        pw = self._pw(password)
        return self._call("chat", lambda h, b: self._lib.SyncChat(h, b, pw))

    def raw(self, text: Text) -> Any:
        """RawRequest: posts `text` (str or bytes) unchanged."""
        data = _bytes(text, "text")
        self._remember_secret(_raw_password(data))
        return self._call("raw", lambda h, b: self._lib.RawRequest(h, data, b))

    # Older names, kept working.
    blacklist = ban
    unblacklist = unban
    log = log_get
    delete_log = log_delete
    live_log = log_live
    config = config_get
    push_config = config_push

    # -- plumbing --------------------------------------------------------------------------

    def _pw(self, password: Optional[Text]) -> bytes:
        chosen = self._password if password is None else _bytes(password, "password")
        if chosen is None:
            raise ArgumentTypeError("no password: give one to Client() or to the call, or set KESTROW_PASSWORD")
        self._remember_secret(chosen)
        return chosen

    def _remember_secret(self, password: Optional[bytes]) -> None:
        if not password:
            return
        secret = password.decode("utf-8", "replace")
        if secret in self._call_secrets:
            self._call_secrets.remove(secret)
        self._call_secrets.append(secret)

    @property
    def _secrets(self) -> Set[str]:
        return self._url_secrets | set(self._call_secrets)

    def _simple(self, operation: str, export: str, password: Optional[Text]) -> Any:
        pw, function = self._pw(password), getattr(self._lib, export)
        return self._call(operation, lambda h, b: function(h, b, pw))

    def _field(self, operation: str, export: str, value: Text, password: Optional[Text]) -> Any:
        data, pw, function = _bytes(value, "text"), self._pw(password), getattr(self._lib, export)
        return self._call(operation, lambda h, b: function(h, b, data, pw))

    def _list(self, operation: str, export: str, entries: Sequence[bytes], password: Optional[Text]) -> Any:
        array = (ctypes.c_char_p * max(1, len(entries)))(*entries)
        pw, function = self._pw(password), getattr(self._lib, export)
        return self._call(operation, lambda h, b: function(h, b, array, len(entries), pw))

    @staticmethod
    def _wait_for(lock: Any) -> None:
        """Takes the lock, in short waits so that signal handlers run meanwhile."""
        while not lock.acquire(timeout=_WAIT_SLICE):
            pass

    def _closed(self, operation: str) -> ClientClosed:
        return ClientClosed(f"{operation} {self._url}: the client is closed", operation=operation, url=self._url)

    def _take_turn(self, operation: str) -> None:
        """Takes the lock as _wait_for does; a cancelling close ends the wait with ClientClosed."""
        while not self._lock.acquire(timeout=_WAIT_SLICE):
            if self._closing:
                raise self._closed(operation)
        if self._closing or not self._handle:
            self._end_turn()
            raise self._closed(operation)

    def _call(self, operation: str, call: Callable[[int, int], Optional[int]]) -> Any:
        self._take_turn(operation)
        if threading.current_thread() is threading.main_thread():
            outcome = self._exchange_aside(operation, call)
        else:
            try:
                outcome = self._exchange(call)
            finally:
                self._end_turn()
        return self._reply(operation, outcome)

    def _exchange_aside(self, operation: str, call: Callable[[int, int], Optional[int]]) -> "_Outcome":
        """Python runs signal handlers in the main thread only, between its own steps: there the
        library's call runs on a worker thread while the main thread waits in short slices, so
        that Ctrl-C (or any signal handler that raises) ends the wait at once. An abandoned call
        still ends by its own transfer limit, and the Client stays busy until then. Takes the
        held lock over: the worker releases it."""
        result: list = []
        done = threading.Event()

        def run() -> None:
            try:
                result.append(self._exchange(call))
            except BaseException as error:  # handed to the waiting thread
                result.append(error)
            finally:
                self._end_turn()
                done.set()

        try:
            threading.Thread(target=run, name=f"kestrow {operation}", daemon=True).start()
        except BaseException:
            self._lock.release()
            raise
        while not done.wait(_WAIT_SLICE):
            pass
        if isinstance(result[0], BaseException):
            raise result[0]
        return result[0]

    def _exchange(self, call: Callable[[int, int], Optional[int]]) -> _Outcome:
        lib, handle = self._lib, self._handle
        written = call(handle, self._buffer.address)
        text = self._buffer.take(written)
        cause = lib.LastFailure(handle)
        if cause == _TOO_LARGE and lib.CopyLastReply is not None:
            text, cause = self._copy_last_reply(text)
        detail = (lib.LastErrorText(handle) or b"").decode("utf-8", "replace")
        return _Outcome(text, cause, lib.LastHttpStatus(handle), detail)

    def _copy_last_reply(self, text: bytes) -> Tuple[bytes, int]:
        """A reply larger than the buffer, copied out whole: nothing is sent again."""
        size = self._lib.LastReplySize(self._handle)
        if size <= 0:
            return text, _TOO_LARGE
        whole = _Buffer(size)
        try:
            copied = self._lib.CopyLastReply(self._handle, whole.address, size)
            return (ctypes.string_at(whole.address, copied), 0) if copied == size else (text, _TOO_LARGE)
        finally:
            whole.close()

    def _reply(self, operation: str, outcome: _Outcome) -> Any:
        """The parsed reply, or the error the outcome calls for. An HTTP status of 400 or above
        wins over a body that is not JSON (a proxy's own error page is an HTTP error, not a bad
        reply); no text of an error holds a secret the call sent."""
        if outcome.cause == 0 and outcome.status < 400:
            return json.loads(outcome.text)  # a reply: nothing to mask, however long it is
        where = f"{operation} {self._url}"
        text = _masked(outcome.text.decode("utf-8", "replace"), self._secrets)
        detail = _masked(outcome.detail, self._secrets)
        if outcome.status >= 400 and outcome.cause in (0, _BAD_REPLY):
            raise self._http_error(where, operation, outcome, text, detail)
        if outcome.cause != 0:
            kind = ERRORS_BY_CAUSE.get(outcome.cause, InternalError)
            raise kind(f"{where}: {detail or text}", text, outcome.cause, outcome.status, operation, self._url)
        return json.loads(outcome.text)

    def _http_error(self, where: str, operation: str, outcome: _Outcome, text: str, detail: str) -> HttpError:
        """HttpError (WrongPassword for 401 and 403) with the reply, or, for a body that is not
        JSON, the library's account of how it begins."""
        kind = WrongPassword if outcome.status in (401, 403) else HttpError
        if outcome.cause == _BAD_REPLY:
            reply, shown = None, detail or text
        else:
            reply, shown = json.loads(outcome.text), text if len(text) <= 200 else text[:200] + "..."
        return kind(f"{where}: HTTP {outcome.status}: {shown}", text, outcome.cause, outcome.status, operation,
                    self._url, reply)


from ._async import AsyncClient  # noqa: E402  (it builds on Client)
