#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The fleet's poller in Python: poller.c's rounds through the Python binding, beside the same poller on
Python's own sockets with a hand-made probe (the library's rules), round by round in alternating order.

    poller.py --mode threads|asyncio --plan FILE --config NAME [--threads T] [--rounds R]
              [--icmp raw|ping|auto] [--connect-ms MS]

threads: T threads with vantoril.Connection against T threads with socket and the probe below.
asyncio: T tasks with vantoril.aio against T tasks with asyncio's streams and the same probe on a
non-blocking ICMP socket. Prints poller.c's line on stderr (and its detail line); the library's probe
lines go to standard output. The plan's verdicts are poller.c's: 1 the probe passes, 0 it refuses, 2 the
connect times out (a switched-off terminal: within the probe's 5 s, the deadline and a margin). The raw
poller's connects have the deadline of --connect-ms; the library's have the binding's connect, which
takes none yet (fleet.py gives this poller no switched-off terminals).
"""
import argparse
import asyncio
import concurrent.futures
import errno
import itertools
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from icmp_responder import checksum  # noqa: E402  (the Internet checksum, as the scripted responder sums it)
from terminals import REQUEST_BYTES, reply  # noqa: E402  (the reply a request asks for)

ATTEMPTS = 3
WAIT_SECONDS = 5.0
SLOW_MS = 1000
RECEIVE_TIMEOUT = 10.0
REFUSED, PASSED, TIMED_OUT = 0, 1, 2
VERDICT_MARGIN_SECONDS = 1.0
TIMEOUT_CODES = (errno.ETIMEDOUT, 10060)
connect_seconds = 2.0
PATTERN = bytes(range(0x20, 0x40))
echo_numbers = itertools.count(1)
serials = itertools.count(1)
numbers_lock = threading.Lock()


def next_of(counter):
    with numbers_lock:
        return next(counter)


def request_for(index):
    serial = next_of(serials)
    return b"VFLT" + struct.pack("<III", index, serial, (serial * 2654435761 ^ 0x5BD1E995) & 0xFFFFFFFF)


def tick_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def echo_request():
    number = next_of(echo_numbers) & 0xFFFF
    body = struct.pack("<BBHHHII", 8, 0, 0, number, number, 0, tick_ms()) + PATTERN
    return number, body[:2] + struct.pack("!H", checksum(body)) + body[4:]


def open_icmp(kinds):
    """A raw ICMP socket (datagrams with their IPv4 header), or a ping socket; raw first with auto."""
    error = None
    for kind in kinds:
        try:
            return socket.socket(socket.AF_INET, socket.SOCK_RAW if kind == "raw" else socket.SOCK_DGRAM,
                                 socket.IPPROTO_ICMP), kind
        except OSError as failure:
            error = failure
    raise error


def reply_tick(kind, datagram, sender, address, sent):
    """The echoed tick when the datagram is this probe's reply (sound echo reply from the host with one
    of its numbers), else None."""
    header = (datagram[0] & 0x0F) * 4 if kind == "raw" and datagram else 0
    message = datagram[header:]
    if sender != address or len(message) < 16 or message[0] != 0 or message[1] != 0 or checksum(message) != 0:
        return None
    identifier, sequence = struct.unpack("<HH", message[4:8])
    if sequence in sent and (kind == "ping" or identifier == sequence):
        return struct.unpack("<I", message[12:16])[0]
    return None


def verdict(round_trip):
    return round_trip is None or round_trip <= SLOW_MS


def probe_blocking(address, kinds):
    sock, kind = open_icmp(kinds)
    sent, round_trip = [], None
    with sock:
        for _ in range(ATTEMPTS):
            number, message = echo_request()
            sent.append(number)
            sock.sendto(message, (address, 0))
            deadline = time.monotonic() + WAIT_SECONDS
            answered = False
            while not answered:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                sock.settimeout(left)
                try:
                    datagram, (sender, _) = sock.recvfrom(1024)
                except socket.timeout:
                    break
                tick = reply_tick(kind, datagram, sender, address, sent)
                if tick is not None:
                    round_trip = (tick_ms() - tick) & 0xFFFFFFFF
                    answered = True
            if not answered or round_trip < SLOW_MS:
                break
    return verdict(round_trip)


async def probe_async(address, kinds):
    loop = asyncio.get_running_loop()
    sock, kind = open_icmp(kinds)
    sock.setblocking(False)
    sent, round_trip = [], None
    with sock:
        for _ in range(ATTEMPTS):
            number, message = echo_request()
            sent.append(number)
            await loop.sock_sendto(sock, message, (address, 0))
            deadline = loop.time() + WAIT_SECONDS
            answered = False
            while not answered:
                left = deadline - loop.time()
                if left <= 0:
                    break
                try:
                    datagram, (sender, _) = await asyncio.wait_for(loop.sock_recvfrom(sock, 1024), left)
                except asyncio.TimeoutError:
                    break
                tick = reply_tick(kind, datagram, sender, address, sent)
                if tick is not None:
                    round_trip = (tick_ms() - tick) & 0xFFFFFFFF
                    answered = True
            if not answered or round_trip < SLOW_MS:
                break
    return verdict(round_trip)


class Tally:
    def __init__(self):
        self.wrong = self.bad = self.polls = 0
        self.elapsed = 0.0
        self.times = []
        self.lock = threading.Lock()

    def count(self, expected, verdict, bad, seconds):
        if verdict == TIMED_OUT and seconds > WAIT_SECONDS + connect_seconds + VERDICT_MARGIN_SECONDS:
            verdict = REFUSED  # a time-out, but late
        with self.lock:
            self.wrong += verdict != expected
            self.bad += bad
            self.polls += 1
            self.times.append(seconds * 1000)


# --- threads ------------------------------------------------------------------------------------------

def library_failure(error):
    return TIMED_OUT if error.args and error.args[0] in TIMEOUT_CODES else REFUSED


def poll_library_blocking(vantoril, terminal, index):
    address, port, _ = terminal
    try:
        connection = vantoril.connect(address, port, timeout=RECEIVE_TIMEOUT)
    except vantoril.VantorilError as error:
        return library_failure(error), False
    with connection:
        request = request_for(index)
        try:
            connection.send(request)
            return PASSED, connection.receive_exactly(len(reply(request))) != reply(request)
        except vantoril.VantorilError:
            return PASSED, True


def poll_raw_blocking(kinds, terminal, index):
    address, port, _ = terminal
    if not probe_blocking(address, kinds):
        return REFUSED, False
    try:
        sock = socket.create_connection((address, port), timeout=connect_seconds or None)
    except socket.timeout:
        return TIMED_OUT, False
    except OSError:
        return REFUSED, False
    sock.settimeout(RECEIVE_TIMEOUT)
    with sock:
        request = request_for(index)
        expected = reply(request)
        try:
            sock.sendall(request)
            received = b""
            while len(received) < len(expected):
                piece = sock.recv(len(expected) - len(received))
                if not piece:
                    break
                received += piece
            return PASSED, received != expected
        except OSError:
            return PASSED, True


def round_threads(poll, plan, order, threads, tally):
    slots = iter(order)
    slots_lock = threading.Lock()

    def work():
        while True:
            with slots_lock:
                index = next(slots, None)
            if index is None:
                return
            start = time.monotonic()
            verdict, bad = poll(plan[index], index)
            tally.count(plan[index][2], verdict, bad, time.monotonic() - start)

    start = time.monotonic()
    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    tally.elapsed += time.monotonic() - start


# --- asyncio ------------------------------------------------------------------------------------------

async def poll_library_async(aio, vantoril, terminal, index):
    address, port, _ = terminal
    try:
        connection = await aio.connect(address, port, timeout=RECEIVE_TIMEOUT)
    except vantoril.VantorilError as error:
        return library_failure(error), False
    async with connection:
        request = request_for(index)
        try:
            await connection.send(request)
            return PASSED, await connection.receive_exactly(len(reply(request))) != reply(request)
        except vantoril.VantorilError:
            return PASSED, True


async def poll_raw_async(kinds, terminal, index):
    address, port, _ = terminal
    if not await probe_async(address, kinds):
        return REFUSED, False
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), connect_seconds or None)
    except asyncio.TimeoutError:
        return TIMED_OUT, False
    except OSError:
        return REFUSED, False
    request = request_for(index)
    expected = reply(request)
    try:
        writer.write(request)
        await writer.drain()
        received = await asyncio.wait_for(reader.readexactly(len(expected)), RECEIVE_TIMEOUT)
        return PASSED, received != expected
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return PASSED, True
    finally:
        writer.close()


async def round_tasks(poll, plan, order, tasks, tally):
    # vantoril.aio runs each call on the loop's default executor: one thread per task, as the binding's
    # README advises, so that its calls wait side by side as the raw poller's do.
    asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(tasks))
    slots = iter(order)

    async def work():
        for index in slots:
            start = time.monotonic()
            verdict, bad = await poll(plan[index], index)
            tally.count(plan[index][2], verdict, bad, time.monotonic() - start)

    start = time.monotonic()
    await asyncio.gather(*(work() for _ in range(tasks)))
    tally.elapsed += time.monotonic() - start


# --- the run ------------------------------------------------------------------------------------------

def percentile(times, fraction):
    ordered = sorted(times)
    return ordered[int(fraction * (len(ordered) - 1) + 0.5)] if ordered else 0.0


def read_plan(path):
    plan = []
    with open(path) as f:
        for line in f:
            address, port, expected = line.split()
            plan.append((address, int(port), int(expected)))
    return plan


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("threads", "asyncio"), required=True)
    parser.add_argument("--plan", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--threads", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--icmp", default="auto", choices=("auto", "raw", "ping"))
    parser.add_argument("--connect-ms", type=int, default=2000)
    args = parser.parse_args()
    global connect_seconds
    connect_seconds = args.connect_ms / 1000
    kinds = {"auto": ("raw", "ping"), "raw": ("raw",), "ping": ("ping",)}[args.icmp]
    import vantoril
    aio = None
    if args.mode == "asyncio":
        try:
            import vantoril.aio as aio
        except ImportError:
            print("fleet %s: skipped: no vantoril.aio" % args.config, file=sys.stderr)
            return 0
    plan = read_plan(args.plan)
    library, raw = Tally(), Tally()
    for round_number in range(args.rounds):
        order = list(range(len(plan)))
        random.Random(round_number).shuffle(order)
        if args.mode == "threads":
            steps = [(lambda t, i: poll_library_blocking(vantoril, t, i), library),
                     (lambda t, i: poll_raw_blocking(kinds, t, i), raw)]
        else:
            steps = [(lambda t, i: poll_library_async(aio, vantoril, t, i), library),
                     (lambda t, i: poll_raw_async(kinds, t, i), raw)]
        if round_number % 2:
            steps.reverse()
        for poll, tally in steps:
            if args.mode == "threads":
                round_threads(poll, plan, order, args.threads, tally)
            else:
                asyncio.run(round_tasks(poll, plan, order, args.threads, tally))
    sys.stdout.flush()
    ratio = (library.polls / library.elapsed) / (raw.polls / raw.elapsed)
    print("fleet %s: %d terminals, %d threads, %d polls, %d wrong verdicts, %d bad replies, library/raw %.2f, "
          "p50 %.1f ms, p99 %.1f ms" % (args.config, len(plan), args.threads, library.polls, library.wrong,
                                        library.bad, ratio, percentile(library.times, 0.5),
                                        percentile(library.times, 0.99)), file=sys.stderr)
    print("fleet %s detail: library %.1f polls/s, raw %.1f polls/s (raw: %d wrong verdicts, %d bad replies)"
          % (args.config, library.polls / library.elapsed, raw.polls / raw.elapsed, raw.wrong, raw.bad),
          file=sys.stderr)
    return 2 if raw.wrong or raw.bad else 0


if __name__ == "__main__":
    sys.exit(main())
