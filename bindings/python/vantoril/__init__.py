"""Vantoril from Python: a TCP client connection through the Vantoril library.

    import vantoril

    with vantoril.connect("127.0.0.1", 7000, timeout=5.0) as connection:
        connection.send(b"hello")
        reply = connection.receive_exactly(5)

Connecting first probes the host with ICMP echo requests; the library prints its ping-style lines on
standard output. Failures raise VantorilError (an OSError) whose errno is the platform's socket error
code (WSAGetLastError on Windows, errno on Linux); a refused, reset or timed-out connection raises a
subclass that is also Python's ConnectionRefusedError, ConnectionResetError or TimeoutError.
"""
import ctypes
import errno as _errno
import sys
from types import TracebackType
from typing import Dict, Optional, Type, Union

from ._library import Library, PathLike, candidates, runtime_id

__all__ = ["Connection", "ConnectionClosedError", "ReceiveTimeoutError", "RefusedError", "ResetError",
           "VantorilError", "connect", "candidates", "runtime_id"]
__version__ = "1.0.5"

# The socket error codes of a time-out (a receive's on Linux is EAGAIN), a refusal and a reset.
if sys.platform == "win32":
    _TIMEOUT_CODES, _REFUSED_CODES, _RESET_CODES = {10060}, {10061}, {10054}
else:
    _TIMEOUT_CODES = {_errno.EAGAIN, _errno.EWOULDBLOCK, _errno.ETIMEDOUT}
    _REFUSED_CODES, _RESET_CODES = {_errno.ECONNREFUSED}, {_errno.ECONNRESET}
_MS_AT_MOST = 0xFFFFFFFF
_COUNT_AT_MOST = 0x7FFFFFFF

Bytes = Union[bytes, bytearray, memoryview]


class VantorilError(OSError):
    """A call of the library failed; errno holds the platform's socket error code (0 if none was set)."""


class ReceiveTimeoutError(VantorilError, TimeoutError):
    """A receive waited longer than the connection's time-out (or the connection timed out)."""


class RefusedError(VantorilError, ConnectionRefusedError):
    """Nothing listens on the port: the host refused the connection."""


class ResetError(VantorilError, ConnectionResetError):
    """The peer reset the connection."""


def _error_kind(code: int) -> Type[VantorilError]:
    for codes, kind in ((_TIMEOUT_CODES, ReceiveTimeoutError), (_REFUSED_CODES, RefusedError),
                        (_RESET_CODES, ResetError)):
        if code in codes:
            return kind
    return VantorilError


class ConnectionClosedError(VantorilError, EOFError):
    """The peer closed the connection before receive_exactly had all the bytes it asked for."""

    def __init__(self, expected: int) -> None:
        super().__init__(0, f"the peer closed the connection before {expected} bytes arrived")
        self.expected = expected


_libraries: Dict[str, Library] = {}


def _loaded(path: Optional[PathLike]) -> Library:
    key = str(path) if path is not None else ""
    if key not in _libraries:
        _libraries[key] = Library(path)
    return _libraries[key]


class Connection:
    """One TCP connection through the library. Use it in a with block, or call close() yourself.
    A time-out given here (or set before connect) applies from the connection's start."""

    def __init__(self, library: Optional[PathLike] = None, *, timeout: Optional[float] = None) -> None:
        self._lib = _loaded(library)
        self._handle = 0
        self._timeout: Optional[float] = None
        self.timeout = timeout

    @property
    def connected(self) -> bool:
        return self._handle != 0

    def connect(self, host: str, port: int) -> None:
        """Probes the host, then connects to host:port (a dotted IPv4 address)."""
        if self._handle:
            raise ValueError("this connection is already open")
        self._lib.clear_error()
        handle = self._lib.functions["connect"](host.encode("ascii"), port)
        if handle == 0:
            raise self._failure(f"could not connect to {host}:{port}")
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
        self._call("set_timeout", "could not set the time-out", self._handle, milliseconds)

    def send(self, data: Bytes) -> None:
        """Sends every byte of data."""
        data = bytes(data)
        self._call("send", f"could not send {len(data)} bytes", self._open(), data, len(data))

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
            if self._lib.error() == 0:
                raise ConnectionClosedError(count)
            raise self._failure(f"could not receive {count} bytes")
        return buffer.raw[:count]

    def close(self) -> None:
        """Closes the connection; closing a closed connection does nothing."""
        handle, self._handle = self._handle, 0
        if handle:
            self._lib.clear_error()
            if self._lib.functions["disconnect"](handle) != 0:
                raise self._failure("could not close the connection")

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
        return self._handle

    @staticmethod
    def _count(count: int) -> int:
        if not 0 <= count <= _COUNT_AT_MOST:
            raise ValueError(f"a byte count is from 0 to {_COUNT_AT_MOST}, not {count}")
        return max(count, 1)

    def _call(self, function: str, what: str, *args: object) -> None:
        self._lib.clear_error()
        if self._lib.functions[function](*args) != 1:
            raise self._failure(what)

    def _failure(self, what: str) -> VantorilError:
        code = self._lib.error()
        return _error_kind(code)(code, f"{what} (socket error {code})")


def connect(host: str, port: int, *, timeout: Optional[float] = None,
            library: Optional[PathLike] = None) -> Connection:
    """A connection to host:port, open; use it in a with block."""
    connection = Connection(library, timeout=timeout)
    connection.connect(host, port)
    return connection
