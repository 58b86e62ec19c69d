# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""One TCP connection through the library: the arguments checked before any probe, sends of any length in
pieces the library takes, receives, and the socket itself for selectors, ssl and asyncio."""
import atexit
import contextlib
import ctypes
import os
import re
import socket as _socket
import sys
import threading
import weakref
from types import TracebackType
from typing import Dict, Iterator, Optional, Tuple, Type, Union

from ._errors import ClosedError, ConnectionClosedError, VantorilError, connect_error, data_error
from ._library import Library, PathLike

_MS_AT_MOST = 0xFFFFFFFF
# The library's counts are C ints: a longer send goes in pieces of this many bytes at most.
COUNT_AT_MOST = 0x7FFFFFFF
PORT_AT_MOST = 0xFFFF
# Four decimal numbers 0-255, without leading zeros (which the C library would read as octal).
_DOTTED = re.compile(r"(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)",
                     re.ASCII)
# What the C resolver would read as an address of its own forms (1.2.3, 0x7f.1, 010.0.0.1), not as a name.
_NUMBER = r"(?:0[xX][0-9a-fA-F]*|[0-9]+)"
_NUMERIC = re.compile(rf"{_NUMBER}(?:\.{_NUMBER})*\.?", re.ASCII)
# A host name: letters, digits and hyphens in labels of up to 63, its last label not a number.
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
_NAME = re.compile(rf"(?:{_LABEL}\.)*{_LABEL}", re.ASCII)
NAME_AT_MOST = 253

Bytes = Union[bytes, bytearray, memoryview]

_libraries: Dict[str, Library] = {}
_libraries_lock = threading.Lock()


def loaded(path: Optional[PathLike]) -> Library:
    key = os.fspath(path) if path is not None else ""
    with _libraries_lock:
        if key not in _libraries:
            _libraries[key] = Library(path)
        return _libraries[key]


def check_address(host: str, port: int, names: bool = False) -> None:
    """ValueError (TypeError for other types) unless port is 0-65535 and host is a dotted IPv4 address, or
    with names a host name: the library's TCP connect takes nothing else (QBL_ConnectWithin also takes a
    name, which its probe resolves), and would cut a larger port to its low 16 bits."""
    if not isinstance(host, str):
        raise TypeError(f"a host is a str, not {type(host).__name__}")
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError(f"a port is an int, not {type(port).__name__}")
    if not 0 <= port <= PORT_AT_MOST:
        raise ValueError(f"a port is from 0 to {PORT_AT_MOST}, not {port}")
    if _DOTTED.fullmatch(host):
        return
    dotted = "a dotted IPv4 address such as 127.0.0.1 (four decimal numbers 0-255)"
    if not names:
        raise ValueError(f"a host is {dotted}, not {host!r}: this library has no QBL_ConnectWithin (the 32-bit "
                         f"DLL has none), and its QBL_Connect resolves no names")
    if _NUMERIC.fullmatch(host):
        raise ValueError(f"a host that is an address is {dotted}, not {host!r}")
    if (len(host) > NAME_AT_MOST or not _NAME.fullmatch(host) or host.rsplit(".", 1)[-1].isdigit()):
        raise ValueError(f"a host is {dotted} or a host name (ASCII letters, digits and hyphens, in labels "
                         f"joined by dots), not {host!r}")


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
    A time-out given here (or set before connect) applies from the connection's start.

    Its calls may run in several threads at once. The library's handle is lent to each call while it runs
    (a count under a lock): close() marks the connection closed and shuts its socket down in both
    directions, which ends the calls waiting on it at once with ClosedError, and the handle goes back to
    the library only when the last of them has returned. So no call ever reads or writes a later
    connection that the system gave the same socket number."""

    def __init__(self, library: Optional[PathLike] = None, *, timeout: Optional[float] = None) -> None:
        self._lib = loaded(library)
        self._lock = threading.Lock()
        self._handle = 0
        self._calls = 0  # calls that hold the handle now, close() among them while it wakes the others
        self._closing = False
        self._timeout: Optional[float] = None
        self.timeout = timeout

    @property
    def connected(self) -> bool:
        return self._handle != 0 and not self._closing

    def connect(self, host: str, port: int) -> None:
        """Probes the host, then connects to host:port, within the time-out if one is set (after the probe;
        Linux and 64-bit Windows). The host is a dotted IPv4 address, or a host name where the library has
        QBL_ConnectWithin, and the port 0-65535 (ValueError before any probe otherwise)."""
        if self._handle:
            raise ValueError("this connection is still closing: a call on it has not returned yet" if self._closing
                             else "this connection is already open")
        within = self._lib.connect_within
        check_address(host, port, names=within is not None)
        self._lib.clear_error()
        if within is not None:
            handle = within(host.encode("ascii"), port, self._milliseconds())
        else:
            handle = self._lib.functions["connect"](host.encode("ascii"), port)
        if handle == 0:
            raise connect_error(self._lib.error(), self._lib.windows, f"could not connect to {host}:{port}")
        with self._lock:
            self._handle, self._closing = handle, False
        _OPEN.add(self)
        if self._timeout is not None:
            self._apply_timeout()

    @property
    def timeout(self) -> Optional[float]:
        """Seconds that each receive may wait, and the TCP connect after the probe where the library has
        QBL_ConnectWithin (Linux, 64-bit Windows); None: no bound (the default)."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        if seconds is not None and not 0 < seconds * 1000 <= _MS_AT_MOST:
            raise ValueError(f"a time-out is None or above 0 and at most {_MS_AT_MOST // 1000} s, not {seconds}")
        self._timeout = seconds
        if self._handle:
            self._apply_timeout()

    def _milliseconds(self) -> int:
        # 0 would mean no bound at all: a time-out too short for a millisecond waits one.
        seconds = self._timeout
        return 0 if seconds is None else max(1, round(seconds * 1000))

    def _apply_timeout(self) -> None:
        with self._lent("could not set the time-out") as handle:
            self._call("set_timeout", "could not set the time-out", handle, self._milliseconds())

    def send(self, data: Bytes) -> None:
        """Sends every byte of data (any bytes-like object, any length: in pieces of at most 2**31-1
        bytes), or raises; it never returns having sent less."""
        what = "could not send"
        with self._lent(what) as handle, _held(data) as (address, length):
            sent = 0
            while True:
                piece = min(length - sent, COUNT_AT_MOST)
                self._call("send", f"{what} {length} bytes ({sent} had gone)", handle, address + sent, piece)
                sent += piece
                if sent >= length:
                    return

    def receive(self, max_bytes: int) -> bytes:
        """Receives once, at most max_bytes; b"" when the peer has closed the connection."""
        buffer = ctypes.create_string_buffer(self._count(max_bytes))
        size = ctypes.c_int(max_bytes)
        with self._lent("could not receive") as handle:
            self._call("recv", "could not receive", handle, buffer, ctypes.byref(size), call="recv")
        return buffer.raw[:size.value]

    def receive_exactly(self, count: int) -> bytes:
        """Receives exactly count bytes; ConnectionClosedError when the peer closes first."""
        buffer = ctypes.create_string_buffer(self._count(count))
        what = f"could not receive {count} bytes"
        with self._lent(what) as handle:
            self._lib.clear_error()
            if self._lib.functions["recv_expect"](handle, buffer, count) != 1:
                # Without a socket error, the receives stopped because the peer had closed.
                code = self._lib.error()
                if code == 0:
                    raise ConnectionClosedError(count)
                raise data_error(code, self._lib.windows, what, "recv")
        return buffer.raw[:count]

    def fileno(self) -> int:
        """The connection's socket (a file descriptor on Linux, a SOCKET on Windows), still the
        connection's: for select() and selectors; do not close it."""
        with self._lent("no socket") as handle:
            return handle

    def socket(self) -> _socket.socket:
        """A duplicate of the connection's socket as a socket.socket that the caller owns and closes, for
        ssl, selectors or asyncio.open_connection(sock=...). Both name one socket: a blocking mode or
        time-out set on either applies to both, so use one of them at a time."""
        with self._lent("could not duplicate the socket") as handle:
            if sys.platform == "win32":
                borrowed = _socket.socket(fileno=handle)
                try:
                    shared = borrowed.share(os.getpid())
                finally:
                    borrowed.detach()
                return _socket.fromshare(shared)
            return _socket.socket(fileno=os.dup(handle))

    def close(self) -> None:
        """Closes the connection; closing a closed connection does nothing. Calls waiting on it in other
        threads end at once with ClosedError; the library gets the handle back when the last has returned."""
        with self._lock:
            if not self._handle or self._closing:
                return
            self._closing = True
            self._calls += 1  # close's own hold: the number stays this socket's while it wakes the others
            handle, others = self._handle, self._calls > 1
        try:
            if others:
                _shut_down(handle)
        finally:
            self._give_back(report=not others)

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

    @contextlib.contextmanager
    def _lent(self, what: str) -> Iterator[int]:
        """The handle, held for one call: a call that was waiting when the connection was closed raises
        ClosedError, whatever it got."""
        with self._lock:
            if self._closing:
                raise ClosedError(what)
            if not self._handle:
                raise ValueError("the connection is not open")
            if self._lib.unloaded:
                raise ValueError("the library was unloaded at the interpreter's exit")
            self._calls += 1
            handle = self._handle
        try:
            yield handle
        finally:
            if self._give_back(report=False):
                raise ClosedError(what)

    def _give_back(self, report: bool) -> bool:
        """Ends one hold; the last hold of a closed connection disconnects (raising on failure if report).
        True if the connection was closed."""
        with self._lock:
            self._calls -= 1
            closing = self._closing
            handle = self._handle if closing and self._calls == 0 else 0
            if handle:
                self._handle = 0
        if handle:
            _OPEN.discard(self)
            if not self._lib.unloaded:
                self._lib.clear_error()
                if self._lib.functions["disconnect"](handle) != 0 and report:
                    raise data_error(self._lib.error(), self._lib.windows, "could not close the connection")
        return closing

    @staticmethod
    def _count(count: int) -> int:
        if not 0 <= count <= COUNT_AT_MOST:
            raise ValueError(f"a byte count is from 0 to {COUNT_AT_MOST}, not {count}")
        return max(count, 1)

    def _call(self, function: str, what: str, *args: object, call: str = "send") -> None:
        self._lib.clear_error()
        if self._lib.functions[function](*args) != 1:
            raise data_error(self._lib.error(), self._lib.windows, what, call)


def _shut_down(handle: int) -> None:
    """Both directions of the socket shut, which wakes every call blocked on it (a close would not: on
    Linux a blocked receive sleeps on through it)."""
    try:
        borrowed = _socket.socket(fileno=handle)
    except OSError:
        return  # no socket to shut: nothing can be waiting on it
    try:
        borrowed.shutdown(_socket.SHUT_RDWR)
    except OSError:
        pass  # already shut, or the peer has gone: the calls are awake either way
    finally:
        borrowed.detach()


# The open connections, shut at the interpreter's exit so that no thread stays blocked on one.
_OPEN: "weakref.WeakSet[Connection]" = weakref.WeakSet()


def close_all_at_exit() -> None:
    """When the main thread ends, before the interpreter joins the other threads (and the executors'
    workers): every open connection is closed, so that calls waiting on one end at once."""
    for connection in list(_OPEN):
        with contextlib.suppress(OSError):
            connection.close()


def connect(host: str, port: int, *, timeout: Optional[float] = None,
            library: Optional[PathLike] = None) -> Connection:
    """A connection to host:port, open; use it in a with block. The time-out bounds each receive, and the
    TCP connect after the probe where the library has QBL_ConnectWithin (Linux, 64-bit Windows)."""
    check_address(host, port, names=True)  # all that can be told before the library is loaded
    connection = Connection(library, timeout=timeout)
    connection.connect(host, port)
    return connection


# Before the threads are joined at exit (threading's own hook, Python 3.9 on), and registered after
# concurrent.futures' hook so that it runs first: its workers are joined only once their calls have ended.
import concurrent.futures.thread  # noqa: E402,F401
_at_thread_exit = getattr(threading, "_register_atexit", None)
if _at_thread_exit is not None:
    _at_thread_exit(close_all_at_exit)
else:
    atexit.register(close_all_at_exit)

__all__ = ["Connection", "VantorilError", "check_address", "connect"]
