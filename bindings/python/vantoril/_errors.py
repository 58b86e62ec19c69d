# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The binding's exceptions, and which one a failed call raises for the platform's socket error code.

A connect fails either in the probe (the library leaves a code of its own on Linux, and none at all on
Windows for a slow host) or in TCP's connect (the system's code). The data calls fail with the system's
code. A code is read only after it was cleared before the call, so a stale one never names the failure.
Each code's kind is the one bindings/error-kinds.json of the source tree gives it, the same in every
binding (the binding tests check this table against that file)."""
import errno as _errno
from typing import Dict, List, Tuple, Type

# Each code's kind, per platform and call (connect; send, also the time-out's setting; recv); any code
# not here is "other". Linux's numbers are the same on x86-64, arm64 and armhf.
_EVERY_CALL = ("connect", "send", "recv")
_DATA_CALLS = ("send", "recv")
_LINUX_KINDS = [
    (("connect",), _errno.ENXIO, "host-not-found"), (("connect",), _errno.ETIME, "slow-host"),
    (("connect",), _errno.EPROTO, "probe-socket"),
    (("recv",), _errno.EAGAIN, "timeout"), (("recv",), 0, "peer-closed"),
    (_EVERY_CALL, _errno.ECONNREFUSED, "refused"), (_EVERY_CALL, _errno.ECONNRESET, "reset"),
    (_EVERY_CALL, _errno.ECONNABORTED, "aborted"), (_EVERY_CALL, _errno.EHOSTUNREACH, "unreachable"),
    (_EVERY_CALL, _errno.ENETUNREACH, "unreachable"), (_EVERY_CALL, _errno.ENETDOWN, "unreachable"),
    (_EVERY_CALL, _errno.ETIMEDOUT, "timeout"),
    (_DATA_CALLS, _errno.EPIPE, "broken-pipe"), (_DATA_CALLS, _errno.ESHUTDOWN, "broken-pipe"),
    (_DATA_CALLS, _errno.EBADF, "closed"), (_DATA_CALLS, _errno.ENOTSOCK, "closed"),
]
# Windows Sockets' codes, which the DLLs leave for WSAGetLastError; 0 after a connect is the probe's
# refusal of a slow host, the one refusal that leaves no code; 1100x are the resolver's.
_WINDOWS_KINDS = [
    (("connect",), 0, "slow-host"), (("recv",), 0, "peer-closed"),
    (("connect",), 11001, "host-not-found"), (("connect",), 11002, "host-not-found"),
    (("connect",), 11003, "host-not-found"), (("connect",), 11004, "host-not-found"),
    (_EVERY_CALL, 10061, "refused"), (_EVERY_CALL, 10054, "reset"), (_EVERY_CALL, 10053, "aborted"),
    (_EVERY_CALL, 10065, "unreachable"), (_EVERY_CALL, 10051, "unreachable"), (_EVERY_CALL, 10050, "unreachable"),
    (_EVERY_CALL, 10060, "timeout"), (_DATA_CALLS, 10058, "broken-pipe"),
    # 10004: a blocking call that the socket's close ended.
    (_DATA_CALLS, 10004, "closed"), (_DATA_CALLS, 10009, "closed"), (_DATA_CALLS, 10038, "closed"),
]
OTHER = "other"


def _by_call(rows: List[Tuple[Tuple[str, ...], int, str]]) -> Dict[str, Dict[int, str]]:
    table: Dict[str, Dict[int, str]] = {call: {} for call in _EVERY_CALL}
    for calls, code, kind in rows:
        for call in calls:
            table[call][code] = kind
    return table


KINDS = {False: _by_call(_LINUX_KINDS), True: _by_call(_WINDOWS_KINDS)}


def kind_of(code: int, windows: bool, call: str) -> str:
    """The kind of the code that a failed call (connect, send or recv) left."""
    return KINDS[windows][call].get(code, OTHER)


class VantorilError(OSError):
    """A call of the library failed; errno holds the platform's socket error code (0 if none was set)."""


class TimedOutError(VantorilError, TimeoutError):
    """A call waited too long: a receive longer than the connection's time-out, or TCP gave up."""


class ReceiveTimeoutError(TimedOutError):
    """A receive waited longer than the connection's time-out."""


class ConnectTimeoutError(TimedOutError):
    """TCP's connect timed out: the host answered the probe, but not the connection request."""


class RefusedError(VantorilError, ConnectionRefusedError):
    """Nothing listens on the port: the host refused the connection."""


class ResetError(VantorilError, ConnectionResetError):
    """The peer reset the connection."""


class AbortedError(VantorilError, ConnectionAbortedError):
    """This side's network stack gave up on the connection and aborted it."""


class BrokenConnectionError(VantorilError, BrokenPipeError):
    """A send on a connection that can no longer send: the peer reset it, and an earlier send saw that."""


class UnreachableError(VantorilError):
    """No route to the host or its network, or the network is down."""


class ClosedError(VantorilError, ValueError):
    """The connection was closed by this process, before the call or while it waited: close() in another
    thread or task, a with block's end, a cancelled asyncio call, or the interpreter's exit. errno is EBADF
    (or the code of a handle that names no socket any more). Also a ValueError, as a call on a closed
    file raises. The peer's close is ConnectionClosedError."""

    def __init__(self, what: str, code: int = _errno.EBADF) -> None:
        super().__init__(code, f"{what}: the connection was closed")


class ProbeRefusedError(VantorilError):
    """The probe refused the host before any TCP connect; the subclasses say why."""


class SlowHostError(ProbeRefusedError):
    """The probe refused the host: its last measured round trip was over 1000 ms."""


class HostNotFoundError(ProbeRefusedError):
    """The probe could not resolve the host."""


class ProbeSocketError(ProbeRefusedError):
    """The probe's own ICMP socket could not be opened or closed (its printed line says why)."""


class ConnectionClosedError(VantorilError, EOFError):
    """The peer closed the connection before receive_exactly had all the bytes it asked for."""

    def __init__(self, expected: int) -> None:
        super().__init__(0, f"the peer closed the connection before {expected} bytes arrived")
        self.expected = expected


# The exception of each kind, and for a connect what the message says.
_CONNECT: Dict[str, Tuple[Type[VantorilError], str]] = {
    "slow-host": (SlowHostError, "the probe refused the host, whose last reply took over 1000 ms"),
    "host-not-found": (HostNotFoundError, "the probe could not resolve the host"),
    "probe-socket": (ProbeSocketError, "the probe's ICMP socket failed (see its line on the output)"),
    "refused": (RefusedError, "the host refused the connection"),
    "reset": (ResetError, "the host reset the connection"),
    "aborted": (AbortedError, "the connection was aborted"),
    "timeout": (ConnectTimeoutError, "TCP's connect timed out"),
    "unreachable": (UnreachableError, "no route to the host or its network"),
}
_DATA: Dict[str, Type[VantorilError]] = {
    "refused": RefusedError, "reset": ResetError, "aborted": AbortedError, "unreachable": UnreachableError,
    "timeout": TimedOutError, "broken-pipe": BrokenConnectionError, "closed": ClosedError,
}


def data_error_class(kind: str, call: str) -> Type[VantorilError]:
    """The exception a failed send or recv raises for a kind (the peer's close aside: receive_exactly's)."""
    if kind == "timeout" and call == "recv":
        return ReceiveTimeoutError
    return _DATA.get(kind, VantorilError)


def connect_error(code: int, windows: bool, what: str) -> VantorilError:
    """The exception for a connect that returned no handle."""
    kind, description = _CONNECT.get(kind_of(code, windows, "connect"), (VantorilError, "the connect failed"))
    return kind(code, f"{what}: {description} (socket error {code})")


def data_error(code: int, windows: bool, what: str, call: str = "send") -> VantorilError:
    """The exception for a failed send or recv whose connection this process has not closed."""
    kind = data_error_class(kind_of(code, windows, call), call)
    if kind is ClosedError:
        return ClosedError(what, code)
    return kind(code, f"{what} (socket error {code})")
