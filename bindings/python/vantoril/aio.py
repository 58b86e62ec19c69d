# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Vantoril for asyncio: the same calls as coroutines, each run in the event loop's default executor (a
thread: the library's calls block, and release the GIL while they wait), so the loop goes on serving.

    async with await vantoril.aio.connect("127.0.0.1", 7000, timeout=5.0) as connection:
        await connection.send(b"hello")
        reply = await connection.receive_exactly(5)

As many calls wait at once as the executor has threads (asyncio's default: min(32, CPUs + 4)); give the
loop a larger one with loop.set_default_executor() for more. A call whose task is cancelled raises
CancelledError and closes the connection (a receive or send cut off halfway leaves it at no known point):
its call in the thread ends at once, and other calls waiting on the connection raise ClosedError."""
import asyncio
import contextlib
import functools
from types import TracebackType
from typing import Any, Callable, Optional, Type, TypeVar

from ._connection import Bytes, Connection, check_address
from ._connection import connect as _connect
from ._library import PathLike

__all__ = ["AsyncConnection", "connect"]
Result = TypeVar("Result")


def _retrieved(future: "asyncio.Future[Any]") -> None:
    """Takes a cancelled call's outcome, which nobody awaits any more (asyncio would warn of it)."""
    if not future.cancelled():
        future.exception()


class AsyncConnection:
    """An open Connection whose blocking calls run off the event loop."""

    def __init__(self, connection: Connection) -> None:
        self.connection = connection

    async def _run(self, call: Callable[..., Result], *args: Any) -> Result:
        future = asyncio.get_running_loop().run_in_executor(None, functools.partial(call, *args))
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(_retrieved)
            with contextlib.suppress(OSError):
                self.connection.close()
            raise

    async def send(self, data: Bytes) -> None:
        """Sends every byte of data."""
        await self._run(self.connection.send, data)

    async def receive(self, max_bytes: int) -> bytes:
        """Receives once, at most max_bytes; b"" when the peer has closed the connection."""
        return await self._run(self.connection.receive, max_bytes)

    async def receive_exactly(self, count: int) -> bytes:
        """Receives exactly count bytes; vantoril.ConnectionClosedError when the peer closes first."""
        return await self._run(self.connection.receive_exactly, count)

    async def close(self) -> None:
        """Closes the connection; closing a closed connection does nothing."""
        self.connection.close()

    @property
    def connected(self) -> bool:
        return self.connection.connected

    @property
    def timeout(self) -> Optional[float]:
        return self.connection.timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self.connection.timeout = seconds

    def fileno(self) -> int:
        return self.connection.fileno()

    async def __aenter__(self) -> "AsyncConnection":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()


def _close_when_done(future: "asyncio.Future[Connection]") -> None:
    if not future.cancelled() and future.exception() is None:
        with contextlib.suppress(OSError):
            future.result().close()


async def connect(host: str, port: int, *, timeout: Optional[float] = None,
                  library: Optional[PathLike] = None) -> AsyncConnection:
    """Probes the host and connects to host:port in a thread: an open AsyncConnection. The arguments are
    checked first, as vantoril.connect checks them. A cancelled connect's connection, once made, is
    closed."""
    check_address(host, port, names=True)
    future = asyncio.get_running_loop().run_in_executor(
        None, functools.partial(_connect, host, port, timeout=timeout, library=library))
    try:
        return AsyncConnection(await asyncio.shield(future))
    except asyncio.CancelledError:
        future.add_done_callback(_close_when_done)
        raise
