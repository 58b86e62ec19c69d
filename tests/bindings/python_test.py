#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The Python binding against a built library and the echo peer (tests/support/peer.py):
    python3 python_test.py LIBRARY        with VANTORIL_PEER_PORT and VANTORIL_CLOSED_PORT set
Prints one line per case and "binding test: ok" at the end; any failure raises. A case that cannot run
here (too little memory, no network namespaces) prints why and is skipped.
"""
import asyncio
import ctypes
import errno
import faulthandler
import gc
import mmap
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from unittest import mock

import vantoril
import vantoril.aio
from vantoril import _connection, _output

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import target as targets  # noqa: E402

LIBRARY = sys.argv[1]
PORT = int(os.environ["VANTORIL_PEER_PORT"])
CLOSED_PORT = int(os.environ["VANTORIL_CLOSED_PORT"])
TIMEOUT_CODES = {10060} if sys.platform == "win32" else {errno.EAGAIN, errno.EWOULDBLOCK}
REFUSED_CODE = 10061 if sys.platform == "win32" else errno.ECONNREFUSED
RESET_CODE = 10054 if sys.platform == "win32" else errno.ECONNRESET
# A case that would wait without a bound (a time-out never applied) fails after this many seconds.
CASE_SECONDS_AT_MOST = 60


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


def reset_then_broken_pipe():
    """After the peer's reset, the send that learns of it raises ResetError, and the next one EPIPE."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with vantoril.connect("127.0.0.1", listener.getsockname()[1], library=LIBRARY) as connection:
            peer, _ = listener.accept()
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()
            time.sleep(0.2)  # the RST has arrived
            expect_error(vantoril.ResetError, lambda: connection.send(b"x"))
            error = expect_error(BrokenPipeError, lambda: connection.send(b"y"))
            assert isinstance(error, vantoril.BrokenConnectionError) and error.errno == errno.EPIPE, error


def takes_names():
    return _connection.loaded(LIBRARY).connect_within is not None


def arguments_checked_before_the_probe():
    """Ports outside 0-65535 and hosts that are neither dotted IPv4 nor a host name raise at once, printing
    nothing; so does every name where the library has no QBL_ConnectWithin (where it has, names are tried
    in a namespace of the test's own only: here one would reach the machine's resolver)."""
    lines = []
    vantoril.set_output(lines.append)
    try:
        for port in (-1, 65536, 72636, -58436):
            expect_error(ValueError, lambda: vantoril.connect("127.0.0.1", port, library=LIBRARY))
        # Forms that the C resolver would read as addresses of its own (0x7f.1 is 127.0.0.1, 010.0.0.1 is
        # 8.0.0.1), and what is no name.
        hosts = ["1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "010.0.0.1", "0x7f.1", "0x7f000001", "1.2.3.4 ", "",
                 "::1", "host.123", "under_score.test", "-dash.test", "a" * 64 + ".test", "dot..test", "\u00fcni.test"]
        if not takes_names():
            hosts += ["no.such.host.test", "localhost"]
        for host in hosts:
            expect_error(ValueError, lambda: vantoril.connect(host, PORT, library=LIBRARY))
        expect_error(TypeError, lambda: vantoril.connect(b"127.0.0.1", PORT, library=LIBRARY))
        expect_error(TypeError, lambda: vantoril.connect("127.0.0.1", True, library=LIBRARY))
    finally:
        vantoril.set_output(vantoril.STDOUT)
    assert lines == [], f"the probe ran: {lines}"


# --- output ------------------------------------------------------------------------------------------

def child(mode):
    result = subprocess.run([sys.executable, os.path.join(HERE, "python_output_child.py"), LIBRARY, mode, str(PORT)],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, (mode, result)
    return result.stdout, result.stderr.decode()


def probe_lines(where):
    return [f"{where} Pinging 127.0.0.1 with 32 bytes of data:", f"{where} Reply from 127.0.0.1: bytes=32 time=0ms TTL=64"]


def same_text(first, second):
    """Equal but for the measured round trips."""
    def plain(text):
        return re.sub(rb"time=\d+ms", b"time=Nms", text)
    return plain(first) == plain(second)


def output_default():
    raw, _ = child("raw")
    default, _ = child("default")
    assert raw.startswith(b"\nPinging 127.0.0.1") and same_text(raw, default), (raw, default)


def output_nowhere():
    assert child("nowhere") == (b"", ""), child("nowhere")


def output_to_loggers():
    """One call per line, blank lines left out, nothing on stdout, every line there although the process
    exits right after its connect."""
    for mode, where in (("log", "vantoril INFO"), ("logger", "app INFO"), ("slow", "slow -")):
        stdout, stderr = child(mode)
        lines = re.sub(r"time=\d+ms", "time=0ms", stderr).splitlines()
        assert stdout == b"" and lines == probe_lines(where), (mode, stdout, stderr)


def output_changed_between_connects():
    stdout, stderr = child("callable")
    lines = re.sub(r"time=\d+ms", "time=0ms", stderr).splitlines()
    assert stdout == b"" and lines == probe_lines("first -") + probe_lines("second -"), (stdout, stderr)


# --- the socket handed on, asyncio --------------------------------------------------------------------

def selector_on_fileno():
    with opened(b"SEND 10 CLOSE\n") as connection, selectors.DefaultSelector() as selector:
        selector.register(connection.fileno(), selectors.EVENT_READ)
        assert selector.select(10), "the connection never became readable"
        assert connection.receive_exactly(10) == bytes((i * 31 + 7) & 0xFF for i in range(10))


def throwaway_certificate(folder):
    key, certificate = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60)
    return key, certificate


def tls_over_the_socket():
    """ssl over the connection's socket to Python's own TLS server: the handshake checks the certificate,
    and data goes both ways; then the README's example (examples/tls.py) against the same server."""
    if shutil.which("openssl") is None:
        print("(skipped: no openssl to make a certificate)")
        return
    with tempfile.TemporaryDirectory() as folder, socket.socket() as listener:
        key, certificate = throwaway_certificate(folder)
        server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_context.load_cert_chain(certificate, key)
        listener.bind(("127.0.0.1", 0))
        listener.listen(2)
        listener.settimeout(20)
        port = listener.getsockname()[1]

        def serve():
            for _ in range(2):
                peer, _ = listener.accept()
                peer.settimeout(20)
                with server_context.wrap_socket(peer, server_side=True) as tls:
                    tls.sendall(b"pong:" + tls.recv(100))

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        client_context = ssl.create_default_context(cafile=certificate)
        with vantoril.connect("127.0.0.1", port, library=LIBRARY) as connection:
            with client_context.wrap_socket(connection.socket(), server_hostname="127.0.0.1") as tls:
                tls.settimeout(20)
                tls.sendall(b"ping")
                assert tls.recv(100) == b"pong:ping"
        example = os.path.join(HERE, "..", "..", "bindings", "python", "examples", "tls.py")
        result = subprocess.run([sys.executable, example, "127.0.0.1", str(port), certificate], capture_output=True,
                                timeout=60, env=dict(os.environ, VANTORIL_LIBRARY=LIBRARY))
        assert result.returncode == 0 and result.stdout.endswith(b"reply: pong:hello over TLS\n"), result
        server.join(20)


def asyncio_echo_eight_tasks():
    """Eight connections echo at once; the loop keeps serving a timer while a receive waits; a cancelled
    receive ends; a port out of range raises before any probe."""
    async def echo(number):
        sent = bytes((i * 7 + number) & 0xFF for i in range(256 << 10))
        async with await vantoril.aio.connect("127.0.0.1", PORT, timeout=20.0, library=LIBRARY) as connection:
            await connection.send(b"ECHO\n")
            await connection.send(sent)
            assert await connection.receive_exactly(len(sent)) == sent, f"task {number}: the echo differs"

    async def silent_receive_with_a_timer():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1
        ticker = asyncio.ensure_future(tick())
        async with await vantoril.aio.connect("127.0.0.1", PORT, timeout=0.5, library=LIBRARY) as connection:
            await connection.send(b"SILENT\n")
            before = ticks
            try:
                await connection.receive(10)
            except vantoril.ReceiveTimeoutError:
                pass
            else:
                raise AssertionError("no time-out")
            during = ticks - before
        ticker.cancel()
        # A receive that blocked the loop would let the 10 ms timer fire once at most while it waited 0.5 s.
        assert during >= 3, f"the timer fired {during} times during a 0.5 s receive"

    async def cancelled_receive():
        async with await vantoril.aio.connect("127.0.0.1", PORT, library=LIBRARY) as connection:
            await connection.send(b"SILENT\n")
            waiting = asyncio.ensure_future(connection.receive(10))
            await asyncio.sleep(0.2)
            waiting.cancel()
            try:
                await waiting
            except asyncio.CancelledError:
                pass

    async def main():
        await asyncio.gather(*(echo(number) for number in range(8)))
        await silent_receive_with_a_timer()
        await asyncio.wait_for(cancelled_receive(), 10)
        try:
            await vantoril.aio.connect("127.0.0.1", 72636, library=LIBRARY)
        except ValueError:
            pass
        else:
            raise AssertionError("port 72636 taken")

    asyncio.run(main())


def asyncio_stream_over_the_socket():
    async def main():
        with opened(b"ECHO\n") as connection:
            reader, writer = await asyncio.open_connection(sock=connection.socket())
            writer.write(b"through asyncio's streams")
            await writer.drain()
            assert await reader.readexactly(25) == b"through asyncio's streams"
            writer.close()
            await writer.wait_closed()
    asyncio.run(main())


# --- long sends ---------------------------------------------------------------------------------------

def memory_available():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


class CountingPeer:
    """Reads everything sent to it, counting, and checks the marked bytes at their offsets."""

    def __init__(self, marks):
        self.marks, self.count, self.wrong = marks, 0, []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        peer, _ = self.listener.accept()
        buffer = bytearray(8 << 20)
        with peer:
            while True:
                size = peer.recv_into(buffer)
                if not size:
                    break
                for offset, value in self.marks.items():
                    if self.count <= offset < self.count + size and buffer[offset - self.count] != value:
                        self.wrong.append((offset, buffer[offset - self.count]))
                self.count += size
        self.listener.close()


def long_sends():
    """Over 2 GiB and over 4 GiB in one send: every byte arrives, in order across the pieces. The buffer is
    anonymous memory whose untouched pages all map one zero page, and the binding sends from it without a
    copy: the process's peak memory barely grows."""
    for size in ((1 << 31) + 7, (1 << 32) + 5):
        if memory_available() < size + (1 << 30):
            print(f"(skipped a send of {size} bytes: {memory_available() >> 20} MiB available, the binding "
                  "would need the buffer's size if it copied)")
            continue
        buffer = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        marks = {0: 1, (1 << 31) - 2: 2, (1 << 31) - 1: 3, 1 << 31: 4, size - 1: 5}
        for offset, value in marks.items():
            buffer[offset] = value
        peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        peer = CountingPeer(marks)
        with vantoril.connect("127.0.0.1", peer.port, library=LIBRARY) as connection:
            connection.send(buffer)
        peer.thread.join(120)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - peak_before
        buffer.close()
        assert peer.count == size and not peer.wrong, (size, peer.count, peer.wrong)
        assert grown < (256 << 20), f"the peak memory grew by {grown >> 20} MiB: the buffer was copied"


# --- connect failures by kind -------------------------------------------------------------------------

def slow_host_refused():
    """A host whose three replies each take 1.5 s: the probe refuses it, and says so (ETIME), in a pair of
    network namespaces with a scripted ICMP peer (tests/support/icmp_responder.py)."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("(skipped: network namespaces need root and iproute2)")
        return
    tag = str(os.getpid())
    client, peer = targets.Namespace("vantoril-py-c" + tag, resolver=True), targets.Namespace("vantoril-py-p" + tag)
    try:
        if not (client.add() and peer.add()):
            print("(skipped: cannot make network namespaces here)")
            return
        for step in (["ip", "-n", client.name, "link", "add", "vc0", "type", "veth", "peer", "name", "vp0", "netns",
                      peer.name],
                     ["ip", "-n", client.name, "addr", "add", "198.18.0.1/15", "dev", "vc0"],
                     ["ip", "-n", peer.name, "addr", "add", "198.18.0.2/15", "dev", "vp0"],
                     ["ip", "-n", client.name, "link", "set", "vc0", "up"],
                     ["ip", "-n", peer.name, "link", "set", "vp0", "up"],
                     ["ip", "netns", "exec", peer.name, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"]):
            subprocess.run(step, check=True, capture_output=True, timeout=30)
        script = '[[{"after": 1500}], [{"after": 1500}], [{"after": 1500}]]'
        responder_program = os.path.join(HERE, "..", "support", "icmp_responder.py")
        with tempfile.TemporaryDirectory() as folder:
            responder = targets.popen(peer.inside([sys.executable, responder_program, script, os.path.join(folder, "log"),
                                                   "40"]),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            try:
                assert responder.stdout.readline().strip() == b"ready", "the responder did not start"
                code = ("import errno, vantoril, sys\n"
                        "try:\n"
                        f"    vantoril.connect('198.18.0.2', 7, library={LIBRARY!r})\n"
                        "except vantoril.SlowHostError as error:\n"
                        "    assert isinstance(error, vantoril.ProbeRefusedError) and error.errno == errno.ETIME, error\n"
                        "    print('refused as slow')\n")
                result = targets.run(client.inside([sys.executable, "-c", code]), capture_output=True, timeout=60)
                assert result.returncode == 0 and result.stdout.endswith(b"refused as slow\n"), result
                assert result.stdout.count(b"Reply from 198.18.0.2") == 3, result.stdout
            finally:
                targets.finish(responder)
    finally:
        client.remove()
        peer.remove()


SWITCHED_OFF = targets.SWITCHED_OFF


def connect_deadline_and_names():
    """Where the library has QBL_ConnectWithin, in a network namespace of the test's own: a switched-off host
    (a permanent neighbour entry for an address nobody has: echo requests and SYNs that nobody answers) costs
    the probe's 5 s and then the time-out, ConnectTimeoutError; a name from the namespace's own hosts file
    connects; a name not in it is HostNotFoundError (the namespace's resolver is 127.0.0.1, where nothing
    answers)."""
    if not takes_names():
        print("(skipped: the library has no QBL_ConnectWithin)")
        return
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("(skipped: network namespaces need root and iproute2)")
        return
    namespace = targets.switched_off_namespace(f"vantoril-py-d{os.getpid()}", ["echo.vantoril.test"])
    if namespace is None:
        print("(skipped: cannot make a network namespace here)")
        return
    try:
        code = f"""
import socket, threading, time, vantoril
vantoril.set_output(None)
listener = socket.create_server(("127.0.0.1", 0))
def echo():
    peer, _ = listener.accept()
    with peer:
        peer.sendall(peer.recv(100))
threading.Thread(target=echo, daemon=True).start()
start = time.monotonic()
try:
    vantoril.connect({SWITCHED_OFF!r}, 7, timeout=1.0, library={LIBRARY!r})
except vantoril.ConnectTimeoutError as error:
    print("switched off", error.errno, round(time.monotonic() - start, 1))
with vantoril.connect("echo.vantoril.test", listener.getsockname()[1], timeout=5.0, library={LIBRARY!r}) as c:
    c.send(b"by name")
    print("by name:", c.receive_exactly(7).decode())
try:
    vantoril.connect("missing.vantoril.test", 7, library={LIBRARY!r})
except vantoril.HostNotFoundError:
    print("not found")
"""
        result = targets.run(namespace.inside([sys.executable, "-c", code]), capture_output=True, text=True,
                             timeout=60)
        lines = result.stdout.splitlines()
        assert result.returncode == 0 and len(lines) == 3, result
        verdict, code_left, seconds = lines[0].rsplit(" ", 2)
        # The probe's 5 s wait, then the deadline's 1 s, and a margin.
        assert verdict == "switched off" and int(code_left) == errno.ETIMEDOUT and float(seconds) < 8, lines[0]
        assert lines[1:] == ["by name: by name", "not found"], lines
    finally:
        namespace.remove()


def closed_connection():
    with opened(b"ECHO\n") as connection:
        pass
    assert not connection.connected
    error = expect_error(vantoril.ClosedError, lambda: connection.send(b"x"))
    assert isinstance(error, ValueError) and error.errno == errno.EBADF, repr(error)
    connection.close()


# --- a connection's life: closing, cancelling, exiting --------------------------------------------------

ROUNDS = 200
SECRET_BYTES = 32
# A pending call on a closed connection must end within this many seconds.
WOKEN_SECONDS = 2.0


class SecretPeer:
    """A listener on 127.0.0.1 that sends each connection it accepts a secret of its own at once."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=16)
        self.port = self.listener.getsockname()[1]
        self.secrets = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for number in range(ROUNDS):
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            secret = f"secret {number:04d} ".encode() + os.urandom(SECRET_BYTES).hex().encode()
            secret = secret[:SECRET_BYTES]
            self.secrets.append(secret)
            with peer:
                peer.sendall(secret)

    def close(self):
        self.listener.close()


class Signals:
    """SIGUSR1 with a handler that does nothing: a signal as a collector or the application sends one, which
    interrupts the system call that the thread is blocked in (Linux; elsewhere none is sent)."""

    def __init__(self):
        self.count = 0
        self.linux = sys.platform.startswith("linux")
        if self.linux:
            self.previous = signal.signal(signal.SIGUSR1, self._handle)
            self._libc = ctypes.CDLL(None, use_errno=True)

    def _handle(self, number, frame):
        self.count += 1

    def send(self, thread_ids, times=2):
        if not self.linux:
            return
        for _ in range(times):
            for thread_id in thread_ids:
                self._libc.tgkill(os.getpid(), thread_id, signal.SIGUSR1)  # a thread that has ended: ESRCH
            time.sleep(0.0005)

    def restore(self):
        if self.linux:
            signal.signal(signal.SIGUSR1, self.previous)


def other_threads():
    if not sys.platform.startswith("linux"):
        return []
    return [int(tid) for tid in os.listdir("/proc/self/task") if int(tid) != threading.main_thread().native_id]


def check_closed_error(error):
    assert isinstance(error, vantoril.ClosedError) and error.errno == errno.EBADF, repr(error)


def close_during_a_pending_call():
    """A receive waits on connection A in a thread; another thread closes A, connects B to a peer that sends
    a secret at once, and signals the waiting thread meanwhile: the receive ends within 2 s with ClosedError
    and never hands over B's bytes, and B reads its secret whole. (On Linux a close alone wakes no receive,
    B gets A's old number, and a receive resumed after a signal would read B.)"""
    secrets, signals = SecretPeer(), Signals()
    vantoril.set_output(None)
    try:
        for number in range(ROUNDS):
            a = opened(b"SILENT\n")
            outcome = {}

            def pending(a=a, outcome=outcome, number=number):
                try:
                    outcome["got"] = a.receive_exactly(SECRET_BYTES) if number % 2 else a.receive(64)
                except BaseException as error:
                    outcome["error"] = error
            waiting = threading.Thread(target=pending, daemon=True)
            waiting.start()
            time.sleep((number % 4) * 0.002)  # from before the receive has started to well inside it
            signals.send([waiting.native_id])
            a.close()
            b = vantoril.connect("127.0.0.1", secrets.port, timeout=10.0, library=LIBRARY)
            signals.send([waiting.native_id], 3)
            waiting.join(WOKEN_SECONDS)
            assert not waiting.is_alive(), f"round {number}: the receive still waits {WOKEN_SECONDS} s after the close"
            assert "got" not in outcome, f"round {number}: the closed connection's receive got {outcome['got']!r}"
            check_closed_error(outcome["error"])
            assert b.receive_exactly(SECRET_BYTES) == secrets.secrets[number], f"round {number}: B's secret differs"
            b.close()
        assert signals.count > 0 or not signals.linux, "no signal arrived"
    finally:
        signals.restore()
        secrets.close()
        vantoril.set_output(vantoril.STDOUT)


def asyncio_close_during_a_pending_call():
    """The same with asyncio: a task's receive on A, another task closes A and connects B."""
    secrets, signals = SecretPeer(), Signals()
    vantoril.set_output(None)

    async def one_round(number):
        a = await vantoril.aio.connect("127.0.0.1", PORT, library=LIBRARY)
        await a.send(b"SILENT\n")
        pending = asyncio.ensure_future(a.receive_exactly(SECRET_BYTES) if number % 2 else a.receive(64))
        await asyncio.sleep((number % 4) * 0.002)
        signals.send(other_threads())
        await a.close()
        b = await vantoril.aio.connect("127.0.0.1", secrets.port, timeout=10.0, library=LIBRARY)
        signals.send(other_threads(), 3)
        done, _ = await asyncio.wait([pending], timeout=WOKEN_SECONDS)
        assert done, f"round {number}: the receive still waits {WOKEN_SECONDS} s after the close"
        error = pending.exception()
        assert error is not None, f"round {number}: the closed connection's receive got {pending.result()!r}"
        check_closed_error(error)
        assert await b.receive_exactly(SECRET_BYTES) == secrets.secrets[number], f"round {number}: B's secret differs"
        await b.close()

    async def main():
        for number in range(ROUNDS):
            await one_round(number)
    try:
        asyncio.run(main())
    finally:
        signals.restore()
        secrets.close()
        vantoril.set_output(vantoril.STDOUT)


def asyncio_cancelled_calls():
    """A cancelled receive_exactly raises CancelledError, closes its connection (another receive waiting on
    it ends with ClosedError) and leaves no "Future exception was never retrieved" behind; a connect
    cancelled while its TCP connect waits closes the connection it makes after all (its peer sees the
    close)."""
    unretrieved = []

    async def cancelled_receive():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: unretrieved.append(context))
        connection = await vantoril.aio.connect("127.0.0.1", PORT, library=LIBRARY)
        await connection.send(b"SILENT\n")
        first = asyncio.ensure_future(connection.receive_exactly(10))
        second = asyncio.ensure_future(connection.receive(10))
        await asyncio.sleep(0.2)
        first.cancel()
        try:
            await first
        except asyncio.CancelledError:
            pass
        else:
            raise AssertionError("the cancelled receive returned")
        done, _ = await asyncio.wait([second], timeout=WOKEN_SECONDS)
        assert done and isinstance(second.exception(), vantoril.ClosedError), (done, second)
        assert not connection.connection.connected, "the cancelled receive left its connection open"
        await asyncio.sleep(0.2)  # the cancelled call's thread has returned
        gc.collect()

    async def cancelled_connect():
        # The accept queue of a listener with a backlog of 0 takes one connection; the next one's SYN is
        # dropped until the queue has room, and sent again after a second.
        with socket.create_server(("127.0.0.1", 0), backlog=0) as listener:
            port = listener.getsockname()[1]
            with socket.create_connection(("127.0.0.1", port)) as filler:
                # Each connection made is kept here, as an application or a collecting runtime (PyPy) may
                # keep it: only the binding's own close ends it, not the object's end.
                made = []

                def connect_and_keep(*args, **options):
                    made.append(connect(*args, **options))
                    return made[-1]
                connect = vantoril.aio._connect
                with mock.patch.object(vantoril.aio, "_connect", connect_and_keep):
                    connecting = asyncio.ensure_future(vantoril.aio.connect("127.0.0.1", port, library=LIBRARY))
                    await asyncio.sleep(0.3)
                    connecting.cancel()
                    try:
                        await connecting
                    except asyncio.CancelledError:
                        pass
                    else:
                        raise AssertionError("the connect finished before its cancellation: no SYN was held")
                listener.settimeout(10)
                # Off the loop, which must go on to run the cancelled connect's clean-up.
                closed = await asyncio.get_running_loop().run_in_executor(None, closed_by_client, listener, filler)
                for connection in made:
                    connection.close()
                assert closed, "the cancelled connect's connection was not closed"

    def closed_by_client(listener, filler):
        accepted = [listener.accept()[0] for _ in range(2)]
        try:
            made = next(peer for peer in accepted if peer.getpeername() != filler.getsockname())
            made.settimeout(5)
            return made.recv(1) == b""
        finally:
            for peer in accepted:
                peer.close()

    asyncio.run(cancelled_receive())
    asyncio.run(cancelled_connect())
    assert not unretrieved, unretrieved


def exit_child(mode, stdout=subprocess.DEVNULL):
    """Runs python_exit_child.py: the seconds from its "exiting" to its end, and its stderr after it."""
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "python_exit_child.py"), LIBRARY, mode, str(PORT)],
                             stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
    try:
        line = child.stderr.readline()
        start = time.monotonic()
        assert line == b"exiting\n", (mode, line + child.stderr.read())
        code = child.wait(timeout=20)
        seconds = time.monotonic() - start
        rest = child.stderr.read().decode()
        assert code == 0, (mode, code, rest)
        return seconds, rest
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stderr.close()


def exit_within_two_seconds():
    """A program exits within 2 s, timed from outside, with a receive pending in a thread, in a pool's worker
    or in an asyncio task, and with its output going to a callable blocked on a full pipe (which the
    binding says once on stderr)."""
    for mode in ("thread", "pool", "asyncio"):
        seconds, rest = exit_child(mode)
        assert seconds < 2, f"{mode}: the exit took {seconds:.1f} s"
    read_end, write_end = os.pipe()
    try:
        seconds, rest = exit_child("full-pipe", stdout=write_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert seconds < 2, f"full pipe: the exit took {seconds:.1f} s"
    assert rest.count("vantoril: ") == 1 and "dropped" in rest, rest


def unfinished_line_at_a_change():
    """The probe ends its "Reply from" line with the next message, so a change of the output can come between
    them: the old pipe then ends with the line unfinished, and its sink still gets it."""
    first, second, unfinished = [], [], "Reply from 127.0.0.1: bytes=32 time=1234ms TTL=64"
    vantoril.set_output(first.append)
    try:
        vantoril.connect("127.0.0.1", PORT, library=LIBRARY).close()  # the library now writes into the pipe
        # As the library would write it: its own write to the descriptor it was given.
        os.write(_output.ROUTING.write_fd, b"\n" + unfinished.encode())
        vantoril.set_output(second.append)
        assert first[-1:] == [unfinished] and not second, (first, second)
    finally:
        vantoril.set_output(vantoril.STDOUT)


CASES = [("echo 1 MiB", echo_one_mib), ("time-out", time_out), ("time-out before connect", time_out_before_connect),
         ("peer close", peer_close), ("stale error code", stale_error_code), ("refused", refused),
         ("reset", reset), ("closed connection", closed_connection),
         ("reset, then a broken pipe", reset_then_broken_pipe),
         ("arguments checked before the probe", arguments_checked_before_the_probe),
         ("output by default", output_default), ("output nowhere", output_nowhere),
         ("output to loggers", output_to_loggers), ("output changed between connects", output_changed_between_connects),
         ("selector on fileno", selector_on_fileno), ("TLS over the socket", tls_over_the_socket),
         ("asyncio, eight tasks", asyncio_echo_eight_tasks), ("asyncio streams over the socket", asyncio_stream_over_the_socket),
         ("sends over 2 and 4 GiB", long_sends), ("slow host refused", slow_host_refused),
         ("a connect's deadline and host names", connect_deadline_and_names),
         ("close during a pending call", close_during_a_pending_call),
         ("asyncio: close during a pending call", asyncio_close_during_a_pending_call),
         ("asyncio: cancelled calls", asyncio_cancelled_calls), ("exit within 2 s", exit_within_two_seconds),
         ("an unfinished line at a change of the output", unfinished_line_at_a_change)]

if __name__ == "__main__":
    for name, case in CASES:
        faulthandler.dump_traceback_later(CASE_SECONDS_AT_MOST, exit=True)
        case()
        faulthandler.cancel_dump_traceback_later()
        print(f"case {name}: ok", flush=True)
    print("binding test: ok")
