"""kestrow.AsyncClient: every method of Client as a coroutine, on the library's engine.

    async with kestrow.AsyncClient("http://127.0.0.1:8080/admin", password="secret") as server:
        players = await server.players()

The calls of every AsyncClient of the process run at once on one pool of the library's, on a
thread of its own, whatever event loop they are made from; each loop that makes a call learns of
completions from the pool's ready descriptor, with a reader of its own, so that no call holds a
thread of the loop or of its executor, and a loop that ends leaves nothing behind. Cancelling the
task cancels the call.
"""

import asyncio
import ctypes
import itertools
import os
import threading
import weakref
from typing import Any, AsyncIterator, Dict, Optional, Sequence, Tuple, Union

from . import (_INT_MAX, _TOO_LARGE, DEFAULT_BUFFER_SIZE, Client, PlayerId, Text, _bytes, _config_item, _config_items,
               _int32, _Outcome, _player_id)
from ._errors import ClientBusy, ClientClosed, InternalError, LibraryNotFound, NotCopyable
from ._library import Completion

# The operation codes of kestrow.h (enum kestrow_operation).
_RAW, _PING, _CHAT, _PLAYERS, _GAME, _DISCONNECT_ALL, _NEXT_GAME, _RESTART, _LOGS, _MODS, _CONFIG_GET = range(11)
_ANNOUNCE, _SAY, _STATE, _LOG_LIVE, _LOG_GET, _LOG_DELETE, _BAN, _UNBAN, _KICK, _CONFIG_PUSH = range(11, 21)
# Where the loop has no readers for descriptors (Windows' proactor), completions are polled.
_POLL_INTERVAL = 0.005


_Waiter = Tuple[asyncio.AbstractEventLoop, "asyncio.Future[Completion]"]


def _settle(future: "asyncio.Future[Completion]", completion: Completion) -> None:
    if not future.done():
        future.set_result(completion)


class _Engine:
    """The process's one pool of the library's engine, shared by every event loop. The pool and
    its thread live as long as the process; a loop holds nothing of it but the reader it adds on
    the ready descriptor, which goes with the loop. Whichever loop takes a completion hands it
    to the loop that made the call."""

    def __init__(self, lib: Any) -> None:
        if lib.MakePool is None:
            raise LibraryNotFound("AsyncClient: the libkestrow loaded has no engine (MakePool); "
                                  "AsyncClient needs a library that has one")
        self._lib = lib
        self._pool = lib.MakePool(1)
        if not self._pool:
            raise InternalError("AsyncClient: the library could not make its pool of calls (MakePool(1) failed: "
                                "no thread, memory or file descriptor could be had)")
        weakref.finalize(self, lib.FreePool, self._pool)
        self._ready = lib.PoolReadyHandle(self._pool)
        self._lock = threading.Lock()  # loops in several threads share the table and the batch
        self._waiting: Dict[int, _Waiter] = {}
        self._tags = itertools.count(1)
        self._batch = (Completion * 64)()
        self._watching: "weakref.WeakSet[asyncio.AbstractEventLoop]" = weakref.WeakSet()

    def submit(self, handle: int, operation: int, buffer: int, text: Optional[bytes] = None, entries: Any = None,
               number: int = 0, password: Optional[bytes] = None) -> "asyncio.Future[Completion]":
        loop = asyncio.get_running_loop()
        self._watch(loop)
        future = loop.create_future()
        tag = next(self._tags)
        with self._lock:  # known before the pool's thread can complete the call
            self._waiting[tag] = (loop, future)
        cause = self._lib.SubmitOperation(self._pool, handle, operation, buffer, text, entries, number, password, tag)
        if cause != 0:
            with self._lock:
                self._waiting.pop(tag, None)
            raise InternalError(f"the library refused the call (cause {cause})")
        return future

    def cancel(self, handle: int) -> None:
        self._lib.CancelCall(self._pool, handle)

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        if loop in self._watching:
            return
        try:
            loop.add_reader(self._ready, self._drain, loop)
        except NotImplementedError:  # Windows' proactor has no readers
            loop.call_later(_POLL_INTERVAL, self._tick, loop)
        self._watching.add(loop)

    def _drain(self, loop: asyncio.AbstractEventLoop) -> None:
        while True:
            with self._lock:
                got = self._lib.PollPool(self._pool, self._batch, len(self._batch))
                taken = [(self._waiting.pop(c.tag, None), Completion.from_buffer_copy(c)) for c in self._batch[:got]]
            for waiter, completion in taken:
                if waiter is None:
                    continue
                owner, future = waiter
                if owner is loop:
                    _settle(future, completion)
                    continue
                try:
                    owner.call_soon_threadsafe(_settle, future, completion)
                except RuntimeError:
                    pass  # that loop has closed: nobody waits for the call any more
            if got < len(self._batch):
                return

    def _tick(self, loop: asyncio.AbstractEventLoop) -> None:
        self._drain(loop)
        if not loop.is_closed():
            loop.call_later(_POLL_INTERVAL, self._tick, loop)


_ENGINES: Dict[int, _Engine] = {}
_ENGINES_LOCK = threading.Lock()


def _engine(lib: Any) -> _Engine:
    with _ENGINES_LOCK:
        engine = _ENGINES.get(id(lib))
        if engine is None:
            engine = _ENGINES[id(lib)] = _Engine(lib)
        return engine


class AsyncClient:
    """Client's arguments and methods, each method a coroutine (log_follow an async iterator).
    Calls on one AsyncClient wait their turn; calls on several run at once. It may be used from
    any event loop, one loop at a time: a call made from another loop while one is in flight
    raises ClientBusy at once. aclose() (or `async with`) waits for the call in flight and frees
    it; aclose(cancel=True) cancels it first. It cannot be copied or pickled (it owns its
    connection)."""

    def __init__(self, url: Optional[Text] = None, password: Optional[Text] = None,
                 timeout: Optional[float] = None, buffer_size: int = DEFAULT_BUFFER_SIZE,
                 ca_file: Optional[Union[str, "os.PathLike[str]"]] = None, library: Optional[str] = None) -> None:
        self._client = Client(url, password, timeout, buffer_size, ca_file, library)
        self._lock: Optional[asyncio.Lock] = None
        self._lock_loop: Optional["weakref.ReferenceType[asyncio.AbstractEventLoop]"] = None
        self._closing = False
        self._in_flight: Optional[_Engine] = None  # the engine running this client's call, if any

    def _turn(self, operation: str) -> asyncio.Lock:
        """The lock calls take their turn with, made for the running loop."""
        loop = asyncio.get_running_loop()
        if self._lock is None or self._lock_loop is None or self._lock_loop() is not loop:
            if self._lock is not None and self._lock.locked():
                raise ClientBusy(f"{operation} {self._client._url}: the AsyncClient is in a call made from another "
                                 "event loop; calls from different loops cannot overlap", operation=operation,
                                 url=self._client._url)
            self._lock, self._lock_loop = asyncio.Lock(), weakref.ref(loop)
        return self._lock

    async def aclose(self, cancel: bool = False) -> None:
        """Frees the client once the call in flight (if any) has ended; later calls raise
        ClientClosed. cancel=True cancels the call in flight through the engine (its caller gets
        Cancelled; a change already sent may or may not have been carried out) and makes the
        calls waiting their turn raise ClientClosed, so that the client is freed at once."""
        if cancel:
            self._closing = True
            engine = self._in_flight
            if engine is not None:
                engine.cancel(self._client._handle)
        try:
            turn = self._turn("aclose")
        except ClientBusy:
            if cancel:  # a call from another loop: cancelled, it frees the client as it ends
                return
            raise
        async with turn:
            self._client.close()

    def __copy__(self) -> "AsyncClient":
        raise NotCopyable("a kestrow.AsyncClient cannot be copied: it owns its connection; make another AsyncClient")

    def __deepcopy__(self, memo: Any) -> "AsyncClient":
        return self.__copy__()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise NotCopyable("a kestrow.AsyncClient cannot be pickled: it owns its connection; make another AsyncClient")

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return repr(self._client).replace("kestrow.Client", "kestrow.AsyncClient")

    # -- operations (names as in src/requests/operations.json) ----------------------------

    async def ping(self) -> Any:
        return await self._call("ping", _PING, password=b"")

    async def players(self, password: Optional[Text] = None) -> Any:
        return await self._call("players", _PLAYERS, password=password)

    async def game(self, password: Optional[Text] = None) -> Any:
        return await self._call("game", _GAME, password=password)

    async def kick(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        return await self._call("kick", _KICK, entries=[_player_id(i) for i in ids], password=password)

    async def ban(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        return await self._call("ban", _BAN, entries=[_player_id(i) for i in ids], password=password)

    async def unban(self, *ids: PlayerId, password: Optional[Text] = None) -> Any:
        return await self._call("unban", _UNBAN, entries=[_player_id(i) for i in ids], password=password)

    async def say(self, text: Text, password: Optional[Text] = None) -> Any:
        return await self._call("say", _SAY, text=_bytes(text, "text"), password=password)

    async def announce(self, text: Text, password: Optional[Text] = None) -> Any:
        return await self._call("announce", _ANNOUNCE, text=_bytes(text, "text"), password=password)

    async def state(self, new: Text, password: Optional[Text] = None) -> Any:
        return await self._call("state", _STATE, text=_bytes(new, "text"), password=password)

    async def restart(self, password: Optional[Text] = None) -> Any:
        return await self._call("restart", _RESTART, password=password)

    async def next_game(self, password: Optional[Text] = None) -> Any:
        return await self._call("next_game", _NEXT_GAME, password=password)

    async def disconnect_all(self, password: Optional[Text] = None) -> Any:
        return await self._call("disconnect_all", _DISCONNECT_ALL, password=password)

    async def logs(self, password: Optional[Text] = None) -> Any:
        return await self._call("logs", _LOGS, password=password)

    async def log_get(self, name: Text, password: Optional[Text] = None) -> Any:
        return await self._call("log_get", _LOG_GET, text=_bytes(name, "text"), password=password)

    async def log_delete(self, name: Text, password: Optional[Text] = None) -> Any:
        return await self._call("log_delete", _LOG_DELETE, text=_bytes(name, "text"), password=password)

    async def log_live(self, start_index: int = 0, password: Optional[Text] = None) -> Any:
        return await self._call("log_live", _LOG_LIVE, number=_int32(start_index, "start_index"), password=password)

    async def log_follow(self, start_index: int = 0, interval: float = 1.0, polls: Optional[int] = None,
                         password: Optional[Text] = None) -> AsyncIterator[Any]:
        """As Client.log_follow, waiting with asyncio.sleep between polls."""
        self._client.log_follow(start_index, interval, polls, password)  # checks the arguments alike
        start, poll = start_index, 0
        while polls is None or poll < polls:
            if poll > 0:
                await asyncio.sleep(interval)
            reply = await self.log_live(start, password)
            lines = next((v for v in reply.values() if isinstance(v, list)), []) if isinstance(reply, dict) else []
            for line in lines:
                yield line
            following = reply.get("NextIndex") if isinstance(reply, dict) else None
            start = following if isinstance(following, int) and not isinstance(following, bool) else start + len(lines)
            start = min(start, _INT_MAX)
            poll += 1

    async def mods(self, password: Optional[Text] = None) -> Any:
        return await self._call("mods", _MODS, password=password)

    async def config_get(self, password: Optional[Text] = None) -> Any:
        return await self._call("config_get", _CONFIG_GET, password=password)

    async def config_push(self, items: Any, password: Optional[Text] = None) -> Any:
        texts = [_config_item(item) for item in _config_items(items)]
        return await self._call("config_push", _CONFIG_PUSH, entries=texts, password=password)

    async def chat(self, password: Optional[Text] = None) -> Any:
        return await self._call("chat", _CHAT, password=password)

    async def raw(self, text: Text) -> Any:
        return await self._call("raw", _RAW, text=_bytes(text, "text"), password=b"")

    # Older names, kept working.
    blacklist = ban
    unblacklist = unban
    log = log_get
    delete_log = log_delete
    live_log = log_live
    config = config_get
    push_config = config_push

    # -- plumbing --------------------------------------------------------------------------

    async def _call(self, operation: str, code: int, text: Optional[bytes] = None,
                    entries: Optional[Sequence[bytes]] = None, number: int = 0,
                    password: Optional[Text] = None) -> Any:
        client = self._client
        pw = password if password == b"" else client._pw(password)
        array = None
        if entries is not None:
            array = (ctypes.c_char_p * max(1, len(entries)))(*entries)
            number = len(entries)
        async with self._turn(operation):
            if self._closing or not client._handle:
                raise ClientClosed(f"{operation} {client._url}: the client is closed", operation=operation,
                                   url=client._url)
            try:
                return await self._run(operation, code, text, array, number, pw)
            finally:
                if self._closing:  # a cancelling close waits for no one, from whichever loop
                    client.close()

    async def _run(self, operation: str, code: int, text: Optional[bytes], array: Any, number: int,
                   pw: Optional[bytes]) -> Any:
        """Submits the call and waits for its completion; the client's turn is held."""
        client = self._client
        engine = _engine(client._lib)
        future = engine.submit(client._handle, code, client._buffer.address, text, array, number, pw)
        self._in_flight = engine
        try:
            done = await asyncio.shield(future)
        except asyncio.CancelledError:
            # The call is cancelled too; the handle and its buffer are the call's until it ends.
            engine.cancel(client._handle)
            while not future.done():
                try:
                    await asyncio.shield(future)
                except asyncio.CancelledError:
                    pass
            client._buffer.take(max(future.result().result, 0))
            raise
        finally:
            self._in_flight = None
        return client._reply(operation, self._outcome(done))

    def _outcome(self, done: Completion) -> _Outcome:
        client, lib = self._client, self._client._lib
        text = client._buffer.take(max(done.result, 0))
        cause = done.failure
        if cause == _TOO_LARGE and lib.CopyLastReply is not None:  # larger than the buffer: copied out whole
            text, cause = client._copy_last_reply(text)
        detail = (lib.LastErrorText(client._handle) or b"").decode("utf-8", "replace")
        return _Outcome(text, cause, done.httpStatus, detail)
