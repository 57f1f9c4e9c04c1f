"""Everything the package raises derives from Error."""

from typing import Any, Dict, Optional


class Error(Exception):
    """A call that did not give a usable reply, or a value the package cannot send.

    str(error) explains what happened: the operation, the URL and the library's own account of
    the failure (LastErrorText). `text` is the fixed text the library wrote (such as
    "Connection Timed Out"), `cause` the library's failure code (LastFailure; None where the
    library was not reached), `http_status` the HTTP status (0 when no transfer completed),
    `operation` the method called and `url` the endpoint (without any password in it).
    """

    def __init__(self, message: str, text: Optional[str] = None, cause: Optional[int] = None,
                 http_status: int = 0, operation: Optional[str] = None, url: Optional[str] = None) -> None:
        super().__init__(message)
        self.text = message if text is None else text
        self.cause, self.http_status = cause, http_status
        self.operation, self.url = operation, url

    # Rebuilt from the message and the attributes, so that errors cross process boundaries
    # (pickle, multiprocessing, concurrent.futures.ProcessPoolExecutor) whole.
    def __reduce__(self) -> Any:
        return (_rebuild, (type(self), self.args, self.__dict__))


def _rebuild(kind: type, args: tuple, state: Dict[str, Any]) -> Error:
    error = kind.__new__(kind, *args)
    error.args = args
    error.__dict__.update(state)
    return error


class Unreachable(Error):
    """The server could not be reached: the parent of Timeout, ConnectFailed, NameNotResolved
    and TlsFailed."""


class Timeout(Unreachable):
    """The transfer ran out of time."""


class ConnectFailed(Unreachable):
    """The endpoint refused or could not be reached."""


class NameNotResolved(Unreachable):
    """The endpoint's host name (or the proxy's) did not resolve."""


class TlsFailed(Unreachable):
    """The TLS handshake or the certificate check failed."""


class TransferFailed(Error):
    """The transfer failed otherwise (a URL scheme other than http and https, a dropped
    connection, ...)."""


class BadReply(Error):
    """The reply body was not one JSON value."""


class ReplyLimitExceeded(BadReply):
    """The reply passed the library's ceiling on the bytes received for one reply; the
    transfer was ended."""


class Cancelled(Error):
    """The call was cancelled before it ended: AsyncClient.aclose(cancel=True) cut it short. The
    server may or may not have carried out a change that was already sent."""


class BadRequest(Error):
    """The library could not build the request (a text that is not UTF-8); nothing was sent."""


class ReplyTooLarge(Error):
    """The reply could not be handed over whole (kept for callers that catch it)."""


class InvalidArgument(Error):
    """The library was given a null pointer."""


class InternalError(Error):
    """Any other failure inside the library (out of memory, ...)."""


class HttpError(Error):
    """The server answered with HTTP 400 or above; `reply` holds its parsed JSON reply, or None
    when the body was not JSON (a proxy's error page: the message then shows how it begins)."""

    def __init__(self, message: str, text: Optional[str] = None, cause: Optional[int] = None,
                 http_status: int = 0, operation: Optional[str] = None, url: Optional[str] = None,
                 reply: Any = None) -> None:
        super().__init__(message, text, cause, http_status, operation, url)
        self.reply = reply


class WrongPassword(HttpError):
    """The server refused the admin password (HTTP 401 or 403)."""


class ClientBusy(Error, RuntimeError):
    """The library found the client in a call in another thread; nothing was sent. (The package
    makes calls on one Client wait their turn, so this is not seen through it.)"""


class ClientClosed(Error, ValueError):
    """A call on a Client after close()."""


class NotCopyable(Error, TypeError):
    """A Client owns its connection: it cannot be copied or pickled. Make another Client."""


class ArgumentError(Error):
    """A value the package cannot send; raised before anything is sent."""


class ArgumentTypeError(ArgumentError, TypeError):
    """A value of a type the operation does not take."""


class ArgumentValueError(ArgumentError, ValueError):
    """A value of the right type that cannot be sent: a zero byte inside a text or password,
    NaN or an infinity in configuration items, ..."""


class ArgumentRangeError(ArgumentValueError, OverflowError):
    """A number outside what the library's argument can hold."""


class LibraryNotFound(Error, OSError):
    """libkestrow could not be loaded from any of the places tried."""


# LastFailure's causes, as include/kestrow.h numbers them.
ERRORS_BY_CAUSE = {1: Timeout, 2: ConnectFailed, 3: NameNotResolved, 4: TlsFailed, 5: TransferFailed,
                   6: BadReply, 7: BadRequest, 8: ReplyTooLarge, 9: InvalidArgument, 10: InternalError,
                   11: ClientBusy, 12: ReplyLimitExceeded, 13: Cancelled}
