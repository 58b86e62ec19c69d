#!/usr/bin/python3
"""The Python binding against a built library and the echo peer (tests/support/peer.py):
    python3 python_test.py LIBRARY        with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set
Prints one line per case and "binding test: ok" at the end; any failure raises.
"""
import ctypes
import errno
import faulthandler
import os
import socket
import struct
import sys
import threading

import vantoril

LIBRARY = sys.argv[1]
PORT = int(os.environ["VANTORIL_PEER_PORT"])
CLOSED_PORT = int(os.environ["VANTORIL_CLOSED_PORT"])
TIMEOUT_CODES = {10060} if sys.platform == "win32" else {errno.EAGAIN, errno.EWOULDBLOCK}
REFUSED_CODE = 10061 if sys.platform == "win32" else errno.ECONNREFUSED
RESET_CODE = 10054 if sys.platform == "win32" else errno.ECONNRESET
# A case that would wait without a bound (a time-out never applied) fails after this many seconds.
CASE_SECONDS_AT_MOST = 30


def expect_error(kind, action):
    try:
        action()
    except kind as error:
        return error
    raise AssertionError(f"no {kind.__name__} from {action}")


def opened(command):
    connection = vantoril.connect("127.0.0.1", PORT, timeout=20.0, library=LIBRARY)
    connection.send(command)
    return connection


def echo_one_mib():
    sent = bytes((i * 131 + 17) & 0xFF for i in range(1 << 20))
    with opened(b"ECHO\n") as connection:
        connection.send(memoryview(sent))
        assert connection.receive_exactly(len(sent)) == sent, "the echoed bytes differ"


def time_out():
    with opened(b"SILENT\n") as connection:
        connection.timeout = 0.2
        assert connection.timeout == 0.2
        for receive in (lambda: connection.receive(10), lambda: connection.receive_exactly(10)):
            error = expect_error(vantoril.ReceiveTimeoutError, receive)
            assert isinstance(error, TimeoutError) and error.errno in TIMEOUT_CODES, error


def time_out_before_connect():
    """A time-out given before the connection exists bounds its receives, also one under 0.5 ms."""
    def in_constructor(seconds):
        return vantoril.Connection(LIBRARY, timeout=seconds)

    def set_before(seconds):
        connection = vantoril.Connection(LIBRARY)
        connection.timeout = seconds
        return connection

    for make in (in_constructor, set_before):
        for seconds in (0.2, 0.0004):
            with make(seconds) as connection:
                connection.connect("127.0.0.1", PORT)
                connection.send(b"SILENT\n")
                expect_error(vantoril.ReceiveTimeoutError, lambda: connection.receive(10))


def peer_close():
    with opened(b"SEND 10 CLOSE\n") as connection:
        error = expect_error(vantoril.ConnectionClosedError, lambda: connection.receive_exactly(20))
        assert error.expected == 20 and "closed" in str(error), error
        assert connection.receive(10) == b""


def stale_error_code():
    """A code left from before the call is never taken for the call's: the peer's close carries none."""
    with opened(b"SEND 10 CLOSE\n") as connection:
        if sys.platform == "win32":
            ctypes.set_last_error(10054)
        else:
            ctypes.set_errno(errno.ECONNRESET)
        expect_error(vantoril.ConnectionClosedError, lambda: connection.receive_exactly(20))


def refused():
    error = expect_error(ConnectionRefusedError,
                         lambda: vantoril.connect("127.0.0.1", CLOSED_PORT, library=LIBRARY))
    assert isinstance(error, vantoril.RefusedError) and error.errno == REFUSED_CODE, error


def reset():
    """A peer that aborts the connection (a close with a zero linger sends RST)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        def abort():
            peer, _ = listener.accept()
            peer.recv(1)
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()

        aborter = threading.Thread(target=abort, daemon=True)
        aborter.start()
        with vantoril.connect("127.0.0.1", listener.getsockname()[1], timeout=20.0, library=LIBRARY) as connection:
            connection.send(b"x")
            aborter.join(10)
            error = expect_error(ConnectionResetError, lambda: connection.receive(10))
            assert isinstance(error, vantoril.ResetError) and error.errno == RESET_CODE, error


def closed_connection():
    with opened(b"ECHO\n") as connection:
        pass
    assert not connection.connected
    expect_error(ValueError, lambda: connection.send(b"x"))
    connection.close()


CASES = [("echo 1 MiB", echo_one_mib), ("time-out", time_out), ("time-out before connect", time_out_before_connect),
         ("peer close", peer_close), ("stale error code", stale_error_code), ("refused", refused),
         ("reset", reset), ("closed connection", closed_connection)]

if __name__ == "__main__":
    for name, case in CASES:
        faulthandler.dump_traceback_later(CASE_SECONDS_AT_MOST, exit=True)
        case()
        faulthandler.cancel_dump_traceback_later()
        print(f"case {name}: ok", flush=True)
    print("binding test: ok")
