# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The binding's exceptions, and which one a failed call raises for the platform's socket error code.

A connect fails either in the probe (the library leaves a code of its own on Linux, and none at all on
Windows) or in TCP's connect (the system's code). The data calls fail with the system's code. A code is
read only after it was cleared before the call, so a stale one never names the failure."""
import errno as _errno
from typing import Dict, Type

# Windows Sockets' codes, which the DLLs leave for WSAGetLastError.
WSAETIMEDOUT, WSAECONNREFUSED, WSAECONNRESET = 10060, 10061, 10054
WSAEHOSTUNREACH, WSAENETUNREACH, WSAESHUTDOWN = 10065, 10051, 10058
WSAHOST_NOT_FOUND = 11001  # the resolver's, which the probe leaves for a name it could not resolve


class VantorilError(OSError):
    """A call of the library failed; errno holds the platform's socket error code (0 if none was set)."""


class ReceiveTimeoutError(VantorilError, TimeoutError):
    """A receive waited longer than the connection's time-out."""


class ConnectTimeoutError(VantorilError, TimeoutError):
    """TCP's connect timed out: the host answered the probe, but not the connection request."""


class RefusedError(VantorilError, ConnectionRefusedError):
    """Nothing listens on the port: the host refused the connection."""


class ResetError(VantorilError, ConnectionResetError):
    """The peer reset the connection."""


class BrokenConnectionError(VantorilError, BrokenPipeError):
    """A send on a connection that can no longer send: the peer reset it, and an earlier send saw that."""


class UnreachableError(VantorilError):
    """TCP's connect found no route to the host or its network."""


class ProbeRefusedError(VantorilError):
    """The probe refused the host before any TCP connect. On Windows the library does not say why; on Linux
    the subclasses below do."""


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


def _codes(windows: bool) -> Dict[str, Dict[int, Type[VantorilError]]]:
    if windows:
        tcp = {WSAECONNREFUSED: RefusedError, WSAECONNRESET: ResetError, WSAETIMEDOUT: ConnectTimeoutError,
               WSAEHOSTUNREACH: UnreachableError, WSAENETUNREACH: UnreachableError,
               WSAHOST_NOT_FOUND: HostNotFoundError}
        data = {WSAETIMEDOUT: ReceiveTimeoutError, WSAECONNRESET: ResetError, WSAESHUTDOWN: BrokenConnectionError}
        return {"connect": tcp, "data": data}
    # The probe's codes are none that connect() itself returns, so they cannot be mistaken for TCP's.
    connect = {_errno.ETIME: SlowHostError, _errno.ENXIO: HostNotFoundError, _errno.EPROTO: ProbeSocketError,
               _errno.ECONNREFUSED: RefusedError, _errno.ECONNRESET: ResetError,
               _errno.ETIMEDOUT: ConnectTimeoutError, _errno.EHOSTUNREACH: UnreachableError,
               _errno.ENETUNREACH: UnreachableError}
    # A receive's time-out is EAGAIN on Linux; Python's own BrokenPipeError also covers ESHUTDOWN.
    data = {_errno.EAGAIN: ReceiveTimeoutError, _errno.EWOULDBLOCK: ReceiveTimeoutError,
            _errno.ETIMEDOUT: ReceiveTimeoutError, _errno.ECONNRESET: ResetError,
            _errno.EPIPE: BrokenConnectionError, _errno.ESHUTDOWN: BrokenConnectionError}
    return {"connect": connect, "data": data}


_TABLES = {windows: _codes(windows) for windows in (False, True)}


def connect_error(code: int, windows: bool, what: str) -> VantorilError:
    """The exception for a connect that returned no handle. No code at all is the probe's refusal: the
    library sets none for it on Windows."""
    if code == 0:
        return ProbeRefusedError(0, f"{what}: the probe refused the host (the library gives no reason)")
    kind = _TABLES[windows]["connect"].get(code, VantorilError)
    return kind(code, f"{what}: {_describe(kind)} (socket error {code})")


def data_error(code: int, windows: bool, what: str) -> VantorilError:
    kind = _TABLES[windows]["data"].get(code, VantorilError)
    return kind(code, f"{what} (socket error {code})")


def _describe(kind: Type[VantorilError]) -> str:
    return {SlowHostError: "the probe refused the host, whose last reply took over 1000 ms",
            HostNotFoundError: "the probe could not resolve the host",
            ProbeSocketError: "the probe's ICMP socket failed (see its line on the output)",
            RefusedError: "the host refused the connection", ResetError: "the host reset the connection",
            ConnectTimeoutError: "TCP's connect timed out",
            UnreachableError: "no route to the host or its network"}.get(kind, "the connect failed")
