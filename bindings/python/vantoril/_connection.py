# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""One TCP connection through the library: the arguments checked before any probe, sends of any length in
pieces the library takes, receives, and the socket itself for selectors, ssl and asyncio."""
import contextlib
import ctypes
import os
import re
import socket as _socket
import sys
import threading
from types import TracebackType
from typing import Dict, Iterator, Optional, Tuple, Type, Union

from ._errors import ConnectionClosedError, VantorilError, connect_error, data_error
from ._library import Library, PathLike

_MS_AT_MOST = 0xFFFFFFFF
# The library's counts are C ints: a longer send goes in pieces of this many bytes at most.
COUNT_AT_MOST = 0x7FFFFFFF
PORT_AT_MOST = 0xFFFF
# Four decimal numbers 0-255, without leading zeros (which the C library would read as octal).
_DOTTED = re.compile(r"(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)",
                     re.ASCII)

Bytes = Union[bytes, bytearray, memoryview]

_libraries: Dict[str, Library] = {}
_libraries_lock = threading.Lock()


def loaded(path: Optional[PathLike]) -> Library:
    key = os.fspath(path) if path is not None else ""
    with _libraries_lock:
        if key not in _libraries:
            _libraries[key] = Library(path)
        return _libraries[key]


def check_address(host: str, port: int) -> None:
    """ValueError (TypeError for other types) unless host is a dotted IPv4 address and port is 0-65535:
    the library's TCP connect takes nothing else, and would cut a larger port to its low 16 bits."""
    if not isinstance(host, str):
        raise TypeError(f"a host is a str, not {type(host).__name__}")
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"a port is an int, not {type(port).__name__}")
    if not 0 <= port <= PORT_AT_MOST:
        raise ValueError(f"a port is from 0 to {PORT_AT_MOST}, not {port}")
    if not _DOTTED.fullmatch(host):
        raise ValueError(f"a host is a dotted IPv4 address such as 127.0.0.1 (four decimal numbers 0-255), "
                         f"not {host!r}: the library resolves no names for its TCP connect")


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, to send from the caller's own memory without a copy."""
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


_python = getattr(ctypes, "pythonapi", None)
if _python is not None and sys.implementation.name == "cpython":
    _python.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
    _python.PyObject_GetBuffer.restype = ctypes.c_int
    _python.PyBuffer_Release.argtypes = [ctypes.POINTER(_PyBuffer)]
    _python.PyBuffer_Release.restype = None
else:
    _python = None


@contextlib.contextmanager
def _held(data: Bytes) -> Iterator[Tuple[int, int]]:
    """(address, length) of a bytes-like object's contiguous memory, held (a bytearray cannot be resized)
    while the library reads it."""
    if _python is None:  # no C API to borrow through: one copy
        copy = bytes(data)
        yield ctypes.cast(ctypes.c_char_p(copy), ctypes.c_void_p).value or 0, len(copy)
        return
    view = _PyBuffer()
    _python.PyObject_GetBuffer(data, ctypes.byref(view), 0)  # PyBUF_SIMPLE: contiguous bytes
    try:
        yield view.buf or 0, view.len
    finally:
        _python.PyBuffer_Release(ctypes.byref(view))


class Connection:
    """One TCP connection through the library. Use it in a with block, or call close() yourself.
    A time-out given here (or set before connect) applies from the connection's start."""

    def __init__(self, library: Optional[PathLike] = None, *, timeout: Optional[float] = None) -> None:
        self._lib = loaded(library)
        self._handle = 0
        self._timeout: Optional[float] = None
        self.timeout = timeout

    @property
    def connected(self) -> bool:
        return self._handle != 0

    def connect(self, host: str, port: int) -> None:
        """Probes the host, then connects to host:port. The host is a dotted IPv4 address and the port
        0-65535 (ValueError before any probe otherwise)."""
        if self._handle:
            raise ValueError("this connection is already open")
        check_address(host, port)
        self._lib.clear_error()
        handle = self._lib.functions["connect"](host.encode("ascii"), port)
        if handle == 0:
            raise connect_error(self._lib.error(), self._lib.windows, f"could not connect to {host}:{port}")
        self._handle = handle
        if self._timeout is not None:
            self._apply_timeout()

    @property
    def timeout(self) -> Optional[float]:
        """Seconds that each receive may wait; None: no bound (the default)."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        if seconds is not None and not 0 < seconds * 1000 <= _MS_AT_MOST:
            raise ValueError(f"a time-out is None or above 0 and at most {_MS_AT_MOST // 1000} s, not {seconds}")
        self._timeout = seconds
        if self._handle:
            self._apply_timeout()

    def _apply_timeout(self) -> None:
        # 0 would mean no bound at all: a time-out too short for a millisecond waits one.
        seconds = self._timeout
        milliseconds = 0 if seconds is None else max(1, round(seconds * 1000))
        self._call("set_timeout", "could not set the time-out", self._open(), milliseconds)

    def send(self, data: Bytes) -> None:
        """Sends every byte of data (any bytes-like object, any length: in pieces of at most 2**31-1
        bytes), or raises; it never returns having sent less."""
        handle = self._open()
        with _held(data) as (address, length):
            sent = 0
            while True:
                piece = min(length - sent, COUNT_AT_MOST)
                self._call("send", f"could not send {length} bytes ({sent} had gone)", handle, address + sent,
                           piece)
                sent += piece
                if sent >= length:
                    return

    def receive(self, max_bytes: int) -> bytes:
        """Receives once, at most max_bytes; b"" when the peer has closed the connection."""
        buffer = ctypes.create_string_buffer(self._count(max_bytes))
        size = ctypes.c_int(max_bytes)
        self._call("recv", "could not receive", self._open(), buffer, ctypes.byref(size))
        return buffer.raw[:size.value]

    def receive_exactly(self, count: int) -> bytes:
        """Receives exactly count bytes; ConnectionClosedError when the peer closes first."""
        buffer = ctypes.create_string_buffer(self._count(count))
        handle = self._open()
        self._lib.clear_error()
        if self._lib.functions["recv_expect"](handle, buffer, count) != 1:
            # Without a socket error, the receives stopped because the peer had closed.
            code = self._lib.error()
            if code == 0:
                raise ConnectionClosedError(count)
            raise data_error(code, self._lib.windows, f"could not receive {count} bytes")
        return buffer.raw[:count]

    def fileno(self) -> int:
        """The connection's socket (a file descriptor on Linux, a SOCKET on Windows), still the
        connection's: for select() and selectors; do not close it."""
        return self._open()

    def socket(self) -> _socket.socket:
        """A duplicate of the connection's socket as a socket.socket that the caller owns and closes, for
        ssl, selectors or asyncio.open_connection(sock=...). Both name one socket: a blocking mode or
        time-out set on either applies to both, so use one of them at a time."""
        handle = self._open()
        if sys.platform == "win32":
            borrowed = _socket.socket(fileno=handle)
            try:
                shared = borrowed.share(os.getpid())
            finally:
                borrowed.detach()
            return _socket.fromshare(shared)
        return _socket.socket(fileno=os.dup(handle))

    def close(self) -> None:
        """Closes the connection; closing a closed connection does nothing."""
        handle, self._handle = self._handle, 0
        if handle and not self._lib.unloaded:
            self._lib.clear_error()
            if self._lib.functions["disconnect"](handle) != 0:
                raise data_error(self._lib.error(), self._lib.windows, "could not close the connection")

    def _shut_down(self) -> None:
        """Ends every call waiting on the connection at once (both directions shut); close() follows."""
        if self._handle:
            with contextlib.suppress(OSError), self.socket() as duplicate:
                duplicate.shutdown(_socket.SHUT_RDWR)

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        # A connection dropped without close() still gives its socket back.
        if getattr(self, "_handle", 0):
            try:
                self.close()
            except OSError:
                pass

    def _open(self) -> int:
        if not self._handle:
            raise ValueError("the connection is not open")
        if self._lib.unloaded:
            raise ValueError("the library was unloaded at the interpreter's exit")
        return self._handle

    @staticmethod
    def _count(count: int) -> int:
        if not 0 <= count <= COUNT_AT_MOST:
            raise ValueError(f"a byte count is from 0 to {COUNT_AT_MOST}, not {count}")
        return max(count, 1)

    def _call(self, function: str, what: str, *args: object) -> None:
        self._lib.clear_error()
        if self._lib.functions[function](*args) != 1:
            raise data_error(self._lib.error(), self._lib.windows, what)


def connect(host: str, port: int, *, timeout: Optional[float] = None,
            library: Optional[PathLike] = None) -> Connection:
    """A connection to host:port, open; use it in a with block."""
    check_address(host, port)
    connection = Connection(library, timeout=timeout)
    connection.connect(host, port)
    return connection


__all__ = ["Connection", "VantorilError", "check_address", "connect"]
