# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Vantoril from Python: a TCP client connection through the Vantoril library.

    import vantoril

    with vantoril.connect("127.0.0.1", 7000, timeout=5.0) as connection:
        connection.send(b"hello")
        reply = connection.receive_exactly(5)

Connecting first probes the host with ICMP echo requests; the library prints its ping-style lines on
standard output unless vantoril.set_output chose otherwise. Failures raise VantorilError (an OSError)
whose errno is the platform's socket error code (WSAGetLastError on Windows, errno on Linux), as a
subclass that says what happened: the probe refused the host (ProbeRefusedError, and why), TCP refused,
reset, aborted, timed out or found no route, a receive timed out, a send found the connection broken,
the connection was closed by this process while the call waited (ClosedError). Each code's kind is the
same in every binding of the library. vantoril.aio has the same calls for asyncio.
"""
from ._connection import Connection, connect
from ._errors import (AbortedError, BrokenConnectionError, ClosedError, ConnectionClosedError, ConnectTimeoutError,
                      HostNotFoundError, ProbeRefusedError, ProbeSocketError, ReceiveTimeoutError, RefusedError,
                      ResetError, SlowHostError, TimedOutError, UnreachableError, VantorilError)
from ._library import candidates, runtime_id
from ._output import LOG, STDOUT, Target, output, set_output

__all__ = ["AbortedError", "BrokenConnectionError", "ClosedError", "Connection", "ConnectionClosedError",
           "ConnectTimeoutError", "HostNotFoundError", "LOG", "ProbeRefusedError", "ProbeSocketError",
           "ReceiveTimeoutError", "RefusedError", "ResetError", "STDOUT", "SlowHostError", "Target",
           "TimedOutError", "UnreachableError", "VantorilError", "candidates", "connect", "output", "runtime_id",
           "set_output"]
__version__ = "1.0.5"
