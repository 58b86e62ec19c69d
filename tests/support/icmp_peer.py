# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The scripted ICMP peer and what the tests of the probe against real ICMP share: a client and a peer
network namespace with the responder (icmp_responder.py) on the peer's side, the answers it is scripted
with, a probe program's run and the patterns of its lines, and the skip and the results of a test.

    import icmp_peer as icmp
    net = icmp.Namespaces(target)
    net.make()
    responder, log = net.start_responder([[icmp.reply_after(1500)]] * 3)

Used by tests/icmp, the bindings' tests, tests/lib and tools/. Every wait is bounded; the namespaces and
the responders go with the test (tests/support/target.py), also when it is stopped or killed.
"""
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

import target as targets

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PROBE_TIMEOUT = 60  # three waits of 5 s at most, plus Wine's start


# --- a test's verdict -------------------------------------------------------------------------------

class Skip(Exception):
    """This machine cannot run the case (no root, no namespaces, no tshark): the test exits 77, saying why."""


class Results:
    """The failed checks of a run, each printed with its case as it fails."""

    def __init__(self):
        self.failures = 0

    def check(self, case, condition, message):
        if not condition:
            self.failures += 1
            print("FAIL %s: %s" % (case, message), flush=True)
        return condition


# --- the probe's run and its lines ------------------------------------------------------------------

# Line ends and the code of a refused socket as the platform writes them: Windows' text mode and
# WSAEACCES under Wine, a plain line feed and EACCES natively. Windows' until use_target says otherwise.
NL = r"\r\n"
REFUSED = "10013"
# What a refusal by the probe leaves as the error code: none of a failed call for a slow host (0 on
# Windows, ETIME natively), the resolver's for a host not found (WSAHOST_NOT_FOUND, or WSATRY_AGAIN when
# no name server answers, as in the test's namespace; ENXIO natively).
SLOW_HOST = 0
NOT_FOUND = (11001, 11002)


def use_target(target):
    """The line ends and codes above as `target`'s library leaves them. Read them as icmp.NL and so on:
    a name imported before this call would keep Windows' values."""
    global NL, REFUSED, SLOW_HOST, NOT_FOUND
    if not target.windows:
        NL, REFUSED, SLOW_HOST, NOT_FOUND = r"\n", "13", 62, (6,)


def pinging(address):
    return NL + r"Pinging %s with 32 bytes of data:" % re.escape(address) + NL


def reply(address, ttl):
    return NL + r"Reply from %s: bytes=32 time=(-?\d+)ms TTL=%d" % (re.escape(address), ttl)


def time_out():
    return NL + r"Request time out"


FAST = (0, 999)
ABOUT_1500 = (1480, 3000)  # scripted 1500 ms; the tick is taken before the send and after the receive


def run_probe(command, host, probes=1, env=None, threads=0):
    """Runs the probe; yields its exit code, its standard output as text and the seconds it took."""
    code, output, elapsed, _ = run_probe_reporting(command, host, probes, env, threads)
    return code, output, elapsed


def run_probe_reporting(command, host, probes=1, env=None, threads=0):
    """As run_probe, and also yields the error code that a refusal left (None when none was reported)."""
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        extra = [str(threads)] if threads else []
        try:
            code = targets.run(command + [host, str(probes)] + extra, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=errors, env=env, timeout=PROBE_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            code = "timed out"
        elapsed = time.monotonic() - started
        output.seek(0)
        errors.seek(0)
        reported = re.search(r"refused with error (-?\d+)", errors.read().decode("latin-1"))
        return code, output.read().decode("latin-1"), elapsed, int(reported.group(1)) if reported else None


def expect_lines(results, case, output, pattern, times):
    """Checks the whole output against `pattern` and each measured round trip against its range."""
    match = re.fullmatch(pattern, output)
    if not results.check(case, match is not None, "output %r does not match %r" % (output, pattern)):
        return
    for measured, (low, high) in zip(match.groups(), times):
        results.check(case, low <= int(measured) <= high,
                      "round trip %s ms outside %d..%d" % (measured, low, high))


def require_root():
    if os.geteuid() != 0:
        raise Skip("raw ICMP sockets and namespaces need root (the socket is refused otherwise)")


def skip_if_refused(output):
    if output.startswith("socket() error:" + REFUSED):
        raise Skip("the raw ICMP socket was refused (%s)" % REFUSED)


def wait_for_line(stream, text, seconds):
    """Reads `stream` until `text` shows up or `seconds` pass; unbuffered, so nothing read is missed."""
    deadline = time.monotonic() + seconds
    seen = b""
    while text.encode() not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return text.encode() in seen, seen.decode("latin-1")


# --- the peer's namespaces --------------------------------------------------------------------------

CLIENT_ADDRESS = "198.18.0.1"
PEER_ADDRESS = "198.18.0.2"
STRAY_ADDRESS = "198.18.0.3"  # also on the peer's side: the sender of datagrams that are not the host's


def command_ok(command, timeout=30):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode == 0


class Namespaces:
    """A client and a peer namespace joined by a veth pair, with a Wine prefix of the client's own for
    Wine targets (target.py removes them all, also when the test is stopped or killed)."""

    def __init__(self, target):
        self.target = target
        tag = "%d" % os.getpid()
        self.client = targets.Namespace("vantoril-icmp-c" + tag, resolver=True)
        self.peer = targets.Namespace("vantoril-icmp-p" + tag)
        self.work = targets.work_folder("vantoril-icmp-")
        self.responders = []
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}

    def in_client(self, command):
        return self.client.inside(command)

    def make(self):
        if shutil.which("ip") is None:
            raise Skip("iproute2 is not installed")
        # Name lookups stay in the client's namespace: a resolver on 127.0.0.1 where nothing listens,
        # and the names that Wine looks up when it starts.
        for namespace in (self.client, self.peer):
            if not namespace.add():
                raise Skip("cannot make network namespaces here")
        client, peer = self.client.name, self.peer.name
        steps = [
            ["ip", "-n", client, "link", "add", "vc0", "type", "veth", "peer", "name", "vp0",
             "netns", peer],
            ["ip", "-n", client, "addr", "add", CLIENT_ADDRESS + "/15", "dev", "vc0"],
            ["ip", "-n", peer, "addr", "add", PEER_ADDRESS + "/15", "dev", "vp0"],
            ["ip", "-n", peer, "addr", "add", STRAY_ADDRESS + "/15", "dev", "vp0"],
            ["ip", "-n", client, "link", "set", "vc0", "up"],
            ["ip", "-n", peer, "link", "set", "vp0", "up"],
            # The responder answers, not the peer's kernel.
            ["ip", "netns", "exec", peer, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"],
        ]
        for step in steps:
            if not command_ok(step):
                raise RuntimeError("namespace set-up failed: " + " ".join(step))
        # For Wine: wineserver makes the sockets, so it must run in the client's namespace before any
        # Wine program.
        self.env = self.target.start_wine(self.client, self.work)

    def start_responder(self, script):
        log = os.path.join(self.work, "requests-%d.jsonl" % len(self.responders))
        responder = targets.popen(
            self.peer.inside([PYTHON, os.path.join(HERE, "icmp_responder.py"), json.dumps(script), log, "45"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.responders.append(responder)
        ready, seen = wait_for_line(responder.stdout, "ready", 15)
        if not ready:
            raise RuntimeError("responder did not start: %r" % seen)
        return responder, log

    @staticmethod
    def stop(process):
        targets.finish(process, grace=5)

    def remove(self):
        for responder in self.responders:
            self.stop(responder)
        self.client.remove()
        self.peer.remove()


# --- the peer's scripts (icmp_responder.py says what each answer does) ------------------------------

def reply_after(milliseconds, **more):
    return dict(kind="reply", after=milliseconds, **more)


# Datagrams that are not the host's reply to one of the probe's requests, within the first 200 ms.
FOREIGN = [
    reply_after(20, identifier_plus=0x100, **{"from": STRAY_ADDRESS}),
    reply_after(40, identifier_plus=0x100),
    reply_after(60, sequence_plus=1),
    reply_after(80, **{"from": STRAY_ADDRESS, "ttl": 77}),
    dict(kind="unreachable", after=100, ttl=55),
    dict(kind="short", after=120),
    reply_after(140, sequence_plus=0x100, tick_plus=2**32 - 3000),
]
# Replies to another probe every 250 ms for 6 s: past the attempt's deadline.
FOREIGN_FLOOD = [reply_after(250 * i, identifier_plus=0x200, sequence_plus=0x200) for i in range(1, 25)]
