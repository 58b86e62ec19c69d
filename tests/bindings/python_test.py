#!/usr/bin/python3
"""The Python binding against a built library and the echo peer (tests/support/peer.py):
    python3 python_test.py LIBRARY        with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set
Prints one line per case and "binding test: ok" at the end; any failure raises.
"""
import errno
import os
import sys

import vantoril

LIBRARY = sys.argv[1]
PORT = int(os.environ["VANTORIL_PEER_PORT"])
CLOSED_PORT = int(os.environ["VANTORIL_CLOSED_PORT"])
TIMEOUT_CODES = {10060} if sys.platform == "win32" else {errno.EAGAIN, errno.EWOULDBLOCK}
REFUSED_CODE = 10061 if sys.platform == "win32" else errno.ECONNREFUSED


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


def peer_close():
    with opened(b"SEND 10 CLOSE\n") as connection:
        error = expect_error(vantoril.ConnectionClosedError, lambda: connection.receive_exactly(20))
        assert error.expected == 20 and "closed" in str(error), error
        assert connection.receive(10) == b""


def refused():
    error = expect_error(vantoril.VantorilError,
                         lambda: vantoril.connect("127.0.0.1", CLOSED_PORT, library=LIBRARY))
    assert not isinstance(error, TimeoutError) and error.errno == REFUSED_CODE, error


def closed_connection():
    with opened(b"ECHO\n") as connection:
        pass
    assert not connection.connected
    expect_error(ValueError, lambda: connection.send(b"x"))
    connection.close()


CASES = [("echo 1 MiB", echo_one_mib), ("time-out", time_out), ("peer close", peer_close),
         ("refused", refused), ("closed connection", closed_connection)]

if __name__ == "__main__":
    for name, case in CASES:
        case()
        print(f"case {name}: ok", flush=True)
    print("binding test: ok")
