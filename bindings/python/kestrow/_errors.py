"""Everything the package raises derives from Error."""

from typing import Any, Optional


class Error(Exception):
    """A call that did not give a usable reply. `text` is what the library wrote (or what went
    wrong), `cause` the library's failure code (None where the library was not reached),
    `http_status` the HTTP status (0 when no transfer completed)."""

    def __init__(self, text: str, cause: Optional[int] = None, http_status: int = 0) -> None:
        super().__init__(text)
        self.text, self.cause, self.http_status = text, cause, http_status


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

    def __init__(self, text: str, cause: Optional[int], http_status: int, reply: Any) -> None:
        super().__init__(text, cause, http_status)
        self.reply = reply


class WrongPassword(HttpError):
    """The server refused the admin password (HTTP 401 or 403)."""


class ClientBusy(Error, RuntimeError):
    """A Client was used from a second thread while a call was still running."""


class LibraryNotFound(Error, OSError):
    """libkestrow could not be loaded from any of the places tried."""


ERRORS_BY_CAUSE = {1: Timeout, 2: ConnectFailed, 3: NameNotResolved, 4: TlsFailed, 5: TransferFailed,
                   6: BadReply, 7: BadRequest, 8: ReplyTooLarge, 9: InvalidArgument, 10: InternalError}
