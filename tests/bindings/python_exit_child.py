#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers
"""One process of the exit tests: it leaves something that could hold its exit, prints "exiting" on
stderr and ends its main thread; the test times the exit from outside.

usage: python_exit_child.py LIBRARY MODE PORT        (PORT: the scripted peer, tests/support/peer.py)
  thread     a receive pending in an ordinary (non-daemon) thread
  pool       a receive pending in a concurrent.futures pool's worker
  asyncio    a receive pending in an asyncio task when asyncio.run's coroutine returns
  full-pipe  the library's lines go to a callable that writes them to standard output, a pipe that is
             full and that nobody reads
"""
import asyncio
import concurrent.futures
import os
import sys
import threading
import time

import vantoril
import vantoril.aio

LIBRARY, MODE, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])


def exiting():
    sys.stderr.write("exiting\n")
    sys.stderr.flush()


def silent():
    connection = vantoril.connect("127.0.0.1", PORT, library=LIBRARY)
    connection.send(b"SILENT\n")
    return connection


def wait_until_blocked(thread_id):
    """Until the thread sleeps in the kernel (its receive), 2 s at most."""
    if not sys.platform.startswith("linux"):
        time.sleep(0.2)
        return
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        with open(f"/proc/self/task/{thread_id}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "S":
                return
        time.sleep(0.01)


def fill_standard_output():
    import fcntl  # POSIX: where a pipe can be filled without blocking
    flags = fcntl.fcntl(1, fcntl.F_GETFL)
    fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(1, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        fcntl.fcntl(1, fcntl.F_SETFL, flags)


def main():
    vantoril.set_output(None)
    if MODE == "thread":
        connection = silent()
        thread = threading.Thread(target=connection.receive, args=(10,))
        thread.start()
        wait_until_blocked(thread.native_id)
    elif MODE == "pool":
        connection = silent()
        pool = concurrent.futures.ThreadPoolExecutor(1)
        pool.submit(connection.receive, 10)
        wait_until_blocked(next(t for t in threading.enumerate() if t is not threading.main_thread()).native_id)
    elif MODE == "asyncio":
        async def pending():
            connection = await vantoril.aio.connect("127.0.0.1", PORT, library=LIBRARY)
            await connection.send(b"SILENT\n")
            asyncio.ensure_future(connection.receive(10))
            await asyncio.sleep(0.2)
            exiting()
        asyncio.run(pending())
        return
    elif MODE == "full-pipe":
        fill_standard_output()
        vantoril.set_output(lambda line: os.write(1, line.encode() + b"\n"))
        vantoril.connect("127.0.0.1", PORT, library=LIBRARY).close()
    exiting()


main()
