"""Finds libkestrow.so and declares the C signatures of its exports."""

import ctypes
import ctypes.util
import os
import threading
from typing import Dict, List, Optional, Tuple

from ._errors import LibraryNotFound

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_loaded: Dict[str, ctypes.CDLL] = {}
_loading = threading.Lock()

_client_p = ctypes.c_void_p
_text = ctypes.c_char_p
_buffer = ctypes.c_void_p
_list = ctypes.POINTER(ctypes.c_char_p)
_int = ctypes.c_int
_pool_p = ctypes.c_void_p


class Completion(ctypes.Structure):
    """kestrow_completion: what one call submitted to a pool gave."""
    _fields_ = [("client", ctypes.c_void_p), ("tag", ctypes.c_void_p), ("response", ctypes.c_void_p),
                ("result", ctypes.c_int), ("failure", ctypes.c_int), ("httpStatus", ctypes.c_int)]


# export name: (result type, argument types)
SIGNATURES = {
    "KestrowVersionNumber": (ctypes.c_uint, []),
    "KestrowVersionString": (_text, []),
    "MakeClient": (_client_p, [_text]),
    "FreeClient": (None, [_client_p]),
    "SetResponseBufferSize": (None, [_client_p, _int]),
    "SetTimeout": (None, [_client_p, _int]),
    "LastFailure": (_int, [_client_p]),
    "LastHttpStatus": (_int, [_client_p]),
    "LastErrorText": (_text, [_client_p]),
    "LastReplySize": (_int, [_client_p]),
    "CopyLastReply": (_int, [_client_p, _buffer, _int]),
    "SetCertificateAuthority": (None, [_client_p, _text]),
    "RawRequest": (_int, [_client_p, _text, _buffer]),
    "PingServer": (_int, [_client_p, _buffer]),
    "SyncChat": (_int, [_client_p, _buffer, _text]),
    "PlayerSyncRequest": (_int, [_client_p, _buffer, _text]),
    "GameSyncRequest": (_int, [_client_p, _buffer, _text]),
    "DisconnectAllRequest": (_int, [_client_p, _buffer, _text]),
    "LoadNextGameRequest": (_int, [_client_p, _buffer, _text]),
    "RestartGameRequest": (_int, [_client_p, _buffer, _text]),
    "ListLogFilesRequest": (_int, [_client_p, _buffer, _text]),
    "ModListRequest": (_int, [_client_p, _buffer, _text]),
    "GetConfigRequest": (_int, [_client_p, _buffer, _text]),
    "AnnounceRequest": (_int, [_client_p, _buffer, _text, _text]),
    "ServerChat": (None, [_client_p, _text, _buffer, _text]),
    "StateChangeRequest": (_int, [_client_p, _buffer, _text, _text]),
    "LiveLogRequest": (_int, [_client_p, _int, _buffer, _text]),
    "GetLogFileRequest": (_int, [_client_p, _buffer, _text, _text]),
    "DeleteLogFileRequest": (_int, [_client_p, _buffer, _text, _text]),
    "BlacklistRequest": (_int, [_client_p, _buffer, _list, _int, _text]),
    "UnBlacklistRequest": (_int, [_client_p, _buffer, _list, _int, _text]),
    "KickPlayerRequest": (_int, [_client_p, _buffer, _list, _int, _text]),
    "ConfigSyncRequest": (_int, [_client_p, _buffer, _list, _int, _text]),
    "MakePool": (_pool_p, [_int]),
    "FreePool": (None, [_pool_p]),
    "SubmitOperation": (_int, [_pool_p, _client_p, _int, _buffer, _text, _list, _int, _text, ctypes.c_void_p]),
    "CancelCall": (_int, [_pool_p, _client_p]),
    "PollPool": (_int, [_pool_p, ctypes.POINTER(Completion), _int]),
    "PoolReadyHandle": (ctypes.c_ssize_t, [_pool_p]),
}


# Exports added in later releases: a library without them still loads, and the package does
# without what they give (a reply larger than the buffer then raises ReplyTooLarge).
# (AsyncClient needs the engine's.)
OPTIONAL = {"LastReplySize", "CopyLastReply", "SetCertificateAuthority", "MakePool", "FreePool", "SubmitOperation",
            "CancelCall", "PollPool", "PoolReadyHandle"}


def _candidates(path: Optional[str]) -> List[Tuple[str, str]]:
    if path is not None:
        return [("the path given", os.fspath(path))]
    found = []
    if os.environ.get("KESTROW_LIBRARY"):
        found.append(("KESTROW_LIBRARY", os.environ["KESTROW_LIBRARY"]))
    bundled = os.path.join(_PACKAGE_DIR, "libkestrow.so.1")
    if os.path.exists(bundled):
        found.append(("the copy installed with the package", bundled))
    by_search = ctypes.util.find_library("kestrow")
    if by_search:
        found.append(("the loader's search", by_search))
    found += [("the loader's search", "libkestrow.so.1"), ("the loader's search", "libkestrow.so")]
    return found


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library from `path`, else $KESTROW_LIBRARY, else the copy installed with the
    package, else the loader's usual search. Each is loaded once per process."""
    key = f"{path}|{os.environ.get('KESTROW_LIBRARY', '')}"
    with _loading:
        if key not in _loaded:
            _loaded[key] = _load(path)
        return _loaded[key]


def _load(path: Optional[str]) -> ctypes.CDLL:
    tried = []
    for where, candidate in _candidates(path):
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({where}): {error}")
            continue
        for name, (result, arguments) in SIGNATURES.items():
            if name in OPTIONAL and not hasattr(library, name):
                setattr(library, name, None)
                continue
            function = getattr(library, name)
            function.restype = result
            function.argtypes = arguments
        return library
    raise LibraryNotFound("cannot load libkestrow.so; tried:\n  " + "\n  ".join(tried))
