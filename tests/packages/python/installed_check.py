# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The installed package, run from an application's folder with no setting: the library is the one
inside the package, 1 MiB echoes intact, a refusal and a time-out raise Python's own classes, a port out
of range raises ValueError, the probe's lines reach the logger named vantoril, asyncio echoes, the type
hints' marker is there, and a library that cannot load names the places looked in and VANTORIL_LIBRARY.

usage: python3 installed_check.py ECHO_PORT CLOSED_PORT SILENT_PORT VENV
"""
import asyncio
import errno
import logging
import os
import subprocess
import sys

import vantoril
import vantoril.aio

ECHO_PORT, CLOSED_PORT, SILENT_PORT = (int(port) for port in sys.argv[1:4])
VENV = os.path.realpath(sys.argv[4])


def expect_error(kind, action):
    try:
        action()
    except kind as error:
        return error
    raise AssertionError(f"no {kind.__name__} from {action}")


def library_inside_the_package():
    found = os.path.realpath(vantoril.candidates()[0])
    package = os.path.dirname(os.path.realpath(vantoril.__file__))
    assert found == os.path.join(package, "libVantoril.so.1") and found.startswith(VENV + os.sep), found


def echo_one_mib():
    sent = bytes((i * 131 + 17) & 0xFF for i in range(1 << 20))
    with vantoril.connect("127.0.0.1", ECHO_PORT, timeout=20.0) as connection:
        connection.send(sent)
        assert connection.receive_exactly(len(sent)) == sent, "the echoed bytes differ"


def refused():
    error = expect_error(ConnectionRefusedError, lambda: vantoril.connect("127.0.0.1", CLOSED_PORT))
    assert isinstance(error, vantoril.RefusedError) and error.errno == errno.ECONNREFUSED, error


def time_out():
    with vantoril.connect("127.0.0.1", SILENT_PORT, timeout=0.2) as connection:
        error = expect_error(TimeoutError, lambda: connection.receive(10))
        assert isinstance(error, vantoril.ReceiveTimeoutError), error


def port_out_of_range():
    expect_error(ValueError, lambda: vantoril.connect("127.0.0.1", 72636))


def lines_to_the_logger():
    class Kept(logging.Handler):
        def __init__(self):
            super().__init__()
            self.lines = []

        def emit(self, record):
            self.lines.append((record.name, record.levelno, record.getMessage()))

    kept = Kept()
    logging.getLogger("vantoril").addHandler(kept)
    logging.getLogger("vantoril").setLevel(logging.INFO)
    vantoril.set_output("log")
    try:
        vantoril.connect("127.0.0.1", ECHO_PORT).close()
    finally:
        vantoril.set_output(vantoril.STDOUT)
    assert kept.lines[:1] == [("vantoril", logging.INFO, "Pinging 127.0.0.1 with 32 bytes of data:")], kept.lines


def asyncio_echo():
    async def main():
        async with await vantoril.aio.connect("127.0.0.1", ECHO_PORT, timeout=20.0) as connection:
            await connection.send(b"through asyncio")
            assert await connection.receive_exactly(15) == b"through asyncio"
    asyncio.run(main())


def typed():
    assert os.path.isfile(os.path.join(os.path.dirname(vantoril.__file__), "py.typed"))


def load_failure_names_the_way_out():
    # In a process of its own: the package keeps the library it loaded.
    missing = os.path.join(VENV, "no-such-library.so")
    result = subprocess.run([sys.executable, "-c", "import vantoril; vantoril.Connection()"], capture_output=True,
                            text=True, env=dict(os.environ, VANTORIL_LIBRARY=missing))
    assert result.returncode != 0 and f"VANTORIL_LIBRARY={missing}" in result.stderr, result.stderr


CASES = [library_inside_the_package, echo_one_mib, refused, time_out, port_out_of_range, lines_to_the_logger,
         asyncio_echo, typed, load_failure_names_the_way_out]

if __name__ == "__main__":
    for case in CASES:
        case()
        print(f"case {case.__name__}: ok", flush=True)
    print("installed package: ok")
