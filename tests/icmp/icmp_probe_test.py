#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The probe against real ICMP, run through probe_host (the library's probe objects with the real socket
layer), under Wine, natively or under qemu-user, as the target's options say (tests/support/target.py).

    icmp_probe_test.py SUITE --probe probe_host.exe --target=x86 --emulator=scripts/wine-run
    icmp_probe_test.py SUITE --probe probe_host --target=linux

SUITE:
  loopback   probes of 127.0.0.1 and localhost, in the Wine prefix of the environment
  wire       the requests on lo as tshark dissects them
  namespace  the scripted ICMP responder (tests/support/icmp_peer.py) in a pair of network namespaces
             that this test makes and removes, with a Wine prefix of its own made inside the client's
             namespace: the raw socket (Linux: as root, ping sockets refused)
  ping       (Linux) the same traffic through a ping socket as root
  unprivileged (Linux) the probe as a user without privilege in the client namespace, whose
             ping_group_range first admits that user's group (ICMP datagram socket), then nobody

Exit status 0 when every case passes, 1 when one fails, 77 (skip) when raw sockets, tshark or network
namespaces are not available here. Every wait is bounded and everything started is stopped, also when
the test is stopped or killed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import icmp_peer as icmp  # noqa: E402  (its line ends and codes, set for the target by main, as icmp.NL etc.)
import target as targets  # noqa: E402
from icmp_peer import (ABOUT_1500, FAST, FOREIGN, FOREIGN_FLOOD, PEER_ADDRESS, PROBE_TIMEOUT, PYTHON,  # noqa: E402
                       STRAY_ADDRESS, Namespaces, Results, Skip, command_ok, expect_lines, pinging, reply,
                       reply_after, require_root, run_probe, run_probe_reporting, skip_if_refused, time_out,
                       wait_for_line)

SKIP = 77

PATTERN_HEX = bytes(range(0x20, 0x40)).hex()


def probe_command(args):
    return args.target.command(args.probe)


# --- loopback ---------------------------------------------------------------------------------------

def loopback(args, results):
    require_root()
    command = probe_command(args)
    # On loopback the raw socket reads the probe's own request first, then the kernel's reply (TTL 64).
    code, output, _ = run_probe(command, "127.0.0.1")
    skip_if_refused(output)
    results.check("dotted", code == 1, "result %r" % code)
    expect_lines(results, "dotted", output, pinging("127.0.0.1") + reply("127.0.0.1", 64) + icmp.NL, [FAST])

    code, output, _ = run_probe(command, "localhost")
    results.check("name", code == 1, "result %r" % code)
    expect_lines(results, "name", output, pinging("127.0.0.1") + reply("127.0.0.1", 64) + icmp.NL, [FAST])

    # A short dotted form: the pinging line shows the address as inet_ntoa writes it. (Digits and dots
    # only, so the resolver takes it as an address and asks no server.)
    code, output, _ = run_probe(command, "127.1")
    results.check("short dotted", code == 1, "result %r" % code)
    expect_lines(results, "short dotted", output, pinging("127.0.0.1") + reply("127.0.0.1", 64) + icmp.NL,
                 [FAST])

    code, output, _ = run_probe(command, "127.0.0.1", probes=2)
    results.check("two probes", code == 1, "result %r" % code)
    one = pinging("127.0.0.1") + reply("127.0.0.1", 64) + icmp.NL
    expect_lines(results, "two probes", output, one + one, [FAST, FAST])

    # Another process pings 127.0.0.1 at a high rate: its requests and the kernel's replies reach the
    # probe's raw socket too, and carry ticks that would say anything; the probe reads its own reply.
    # As fast as one process sends; paced for a target under emulation (see FLOODER).
    paced = "1" if args.target.emulator and not args.target.windows else "0"
    flooder = subprocess.Popen([PYTHON, "-c", FLOODER, "30", paced], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        started, seen = wait_for_line(flooder.stdout, "flooding", 15)
        results.check("flooded loopback", started, "the flooder did not start: %r" % seen)
        code, output, _ = run_probe(command, "127.0.0.1", probes=3)
    finally:
        flooder.terminate()
        flooder.wait(timeout=10)
    results.check("flooded loopback", code == 1, "result %r, output %r" % (code, output))
    expect_lines(results, "flooded loopback", output, 3 * one, 3 * [FAST])


# Echo requests to 127.0.0.1 for argv[1] seconds at most, with identifiers of 0x8000 and above and a send tick
# field that counts in large steps: as fast as one process sends them, or with argv[2] "1" at 5,000 a second
# (bursts of 50 every 10 ms), for a probe under qemu-user. That one drains its socket more slowly than the
# flood fills it, and once the raw socket's receive buffer is full the kernel drops the host's reply with
# the rest, which no reading of the datagrams could help.
FLOODER = r"""
import socket, struct, sys, time
def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("flooding", flush=True)
end = time.monotonic() + float(sys.argv[1])
n = 0
burst = time.monotonic()
while time.monotonic() < end:
    for _ in range(50):
        n += 1
        body = struct.pack("<HH4sI", 0x8000 | n & 0x7FFF, n & 0xFFFF, bytes(4), n * 2654435761 % 2**32) + bytes(32)
        message = b"\x08\x00\x00\x00" + body
        raw.sendto(message[:2] + struct.pack("!H", checksum(message)) + message[4:], ("127.0.0.1", 0))
    if sys.argv[2] == "1":
        burst += 0.01
        time.sleep(max(0.0, burst - time.monotonic()))
"""


# --- wire -------------------------------------------------------------------------------------------

TSHARK_FIELDS = ["icmp.type", "icmp.code", "icmp.checksum.status", "icmp.ident", "icmp.ident_le",
                 "icmp.seq", "icmp.seq_le", "ip.len", "ip.hdr_len", "data.data"]


def capture_requests(args, results, case, address, probes, threads):
    """Runs the probe on `threads` threads (0: the main one) while tshark captures on lo; yields the
    echo requests as tshark dissects them."""
    # Each probe here is answered at once: one request and the kernel's reply.
    packets = 2 * probes * max(threads, 1)
    with tempfile.TemporaryDirectory() as work:
        capture = os.path.join(work, "probe.pcap")
        tshark = targets.popen(["tshark", "-i", "lo", "-f", "icmp and host " + address,
                                "-a", "duration:30", "-c", str(packets), "-F", "pcap", "-w", capture, "-q"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # "Capturing on" comes before the capture runs; dumpcap's start is reported after it.
            started, seen = wait_for_line(tshark.stderr, "Capture started", 20)
            if not started:
                raise Skip("tshark cannot capture on lo: " + seen.strip())
            time.sleep(0.5)
            code, output, _ = run_probe(probe_command(args), address, probes=probes, threads=threads)
            skip_if_refused(output)
            results.check(case, code == 1, "result %r, output %r" % (code, output))
            tshark.wait(timeout=40)
        finally:
            targets.finish(tshark, grace=10)
        dissected = subprocess.run(["tshark", "-r", capture, "-Y", "icmp.type == 8", "-T", "fields",
                                    "-E", "separator=,"] + sum([["-e", f] for f in TSHARK_FIELDS], []),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return [dict(zip(TSHARK_FIELDS, line.split(","))) for line in dissected.stdout.splitlines()]


def check_well_formed(results, case, request):
    results.check(case, (request["icmp.type"], request["icmp.code"]) == ("8", "0"), "type and code")
    results.check(case, request["icmp.checksum.status"] == "1", "checksum not correct: %r" % request)
    results.check(case, int(request["ip.len"]) - int(request["ip.hdr_len"]) == 48, "ICMP length")
    results.check(case, request["icmp.ident_le"] == request["icmp.seq_le"], "identifier != sequence")
    data = request["data.data"]  # bytes 8-47 of the message
    results.check(case, data[:8] == "00000000", "zero field %r" % data[:8])
    results.check(case, data[16:] == PATTERN_HEX, "pattern %r" % data[16:])


def wire(args, results):
    require_root()
    if shutil.which("tshark") is None:
        raise Skip("tshark is not installed")
    # Addresses of our own in 127.0.0.0/8, so that nobody else's pings are captured.
    base = "127.77.%d.%%d" % (os.getpid() >> 8 & 0xFF)
    in_a_row = capture_requests(args, results, "wire", base % (os.getpid() & 0xFE | 1), probes=2, threads=0)
    if results.check("wire", len(in_a_row) == 2, "requests captured: %r" % in_a_row):
        for number, request in enumerate(in_a_row, 1):
            case = "wire request %d" % number
            check_well_formed(results, case, request)
            # The counter goes out least significant byte first: n in a little-endian reading, 256 n in
            # network order; identifier and sequence number alike.
            for field in ("icmp.ident", "icmp.seq"):
                results.check(case, request[field + "_le"] == str(number), "%s_le %r" % (field, request))
                results.check(case, request[field] == str(256 * number), "%s %r" % (field, request))

    # 32 threads probing at once (two probes each) build their requests in the one record in turn and
    # send them outside its lock: each request still goes out whole, by the record's rules, and the
    # counters of the process run on without a gap or a repeat, each request's send tick no earlier
    # than that of the request numbered before it (both are taken in the same turn of the lock).
    threads, each = 32, 2
    at_once = capture_requests(args, results, "wire threads", base % (os.getpid() & 0xFC | 2), probes=each,
                               threads=threads)
    if results.check("wire threads", len(at_once) == threads * each, "requests captured: %d of %d"
                     % (len(at_once), threads * each)):
        for request in at_once:
            check_well_formed(results, "wire threads", request)
        by_number = sorted(at_once, key=lambda request: int(request["icmp.ident_le"]))
        identifiers = [int(request["icmp.ident_le"]) for request in by_number]
        results.check("wire threads", identifiers == list(range(1, threads * each + 1)),
                      "identifiers %r" % identifiers)
        ticks = [int.from_bytes(bytes.fromhex(request["data.data"][8:16]), "little") for request in by_number]
        in_order = all((later - earlier) % 2**32 < 2**31 for earlier, later in zip(ticks, ticks[1:]))
        results.check("wire threads", in_order, "send ticks out of the counters' order: %r" % ticks)


# --- namespace --------------------------------------------------------------------------------------

# The same traffic for every path (the raw sockets of both DLLs and of the Linux fallback, the ping socket
# as root and without privilege), with the same lines and verdict: name, script (one list of answers per
# request), result, output pattern, round-trip ranges, requests the responder must see. Built when
# called: the patterns take the line end that main set.
def traffic_cases():
    then_prompt = reply_after(300, ttl=63)
    prompt_lines = pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 63) + icmp.NL
    silent_lines = pinging(PEER_ADDRESS) + time_out() + icmp.NL
    two_seconds_ago = 2**32 - 2000
    return [
        ("slow reply then none", [[reply_after(1500)]], 0,
         pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 64) + time_out() + icmp.NL, [ABOUT_1500], 2),
        ("no reply at all", [], 1, silent_lines, [], 1),
        ("three slow replies and no fourth request",
         [[reply_after(1500)], [reply_after(1500)], [reply_after(1500)]], 0,
         pinging(PEER_ADDRESS) + 3 * reply(PEER_ADDRESS, 64) + icmp.NL, 3 * [ABOUT_1500], 3),
        # Replies to requests never sent, from the host and from another address, an error message and
        # the probe's words from another address; the host's own reply comes last, slowly; then only
        # foreign ones until the second attempt's deadline.
        ("foreign replies, then the host's late one", [FOREIGN + [reply_after(1500)], FOREIGN + FOREIGN_FLOOD], 0,
         pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 64) + time_out() + icmp.NL, [ABOUT_1500], 2),
        ("foreign replies, then the host's prompt one", [FOREIGN + [then_prompt]], 1, prompt_lines, [FAST], 1),
        ("foreign replies only", [FOREIGN + FOREIGN_FLOOD], 1, silent_lines, [], 1),
        # A 28-byte datagram holds no whole echo.
        ("short datagram", [[dict(kind="short", ttl=99)]], 1, silent_lines, [], 1),
        # 40 bytes of options fill datagram bytes 32-35: the echo is read where the ICMP message begins.
        ("IPv4 options before the reply", [[dict(kind="options", ttl=99)]], 1,
         pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 99) + icmp.NL, [FAST], 1),
        ("IPv4 options and a long payload, then the reply", [[reply_after(20, options=True, pad=242), then_prompt]],
         1, prompt_lines, [FAST], 1),
        # An error about the host is no reply: such a host is judged as one that did not answer.
        ("an error message is no reply", [[dict(kind="unreachable", ttl=55, shift=1500)]], 1, silent_lines, [], 1),
        # The probe's words with another tick: a host that altered it, or a reply to an earlier process's
        # request delivered again (every process counts from 1). Neither echoes this probe's request.
        ("an altered tick, then the reply", [[reply_after(0, tick_plus=100), then_prompt]], 1, prompt_lines,
         [FAST], 1),
        ("an earlier process's reply delivered again, then the reply",
         [[reply_after(0, tick_plus=2**32 - 1251), then_prompt]], 1, prompt_lines, [FAST], 1),
        ("cut short to 40 bytes, then the reply", [[reply_after(20, cut_to=40), then_prompt]], 1, prompt_lines,
         [FAST], 1),
        ("a damaged copy first, then the reply", [[reply_after(20, damaged=True), then_prompt]], 1, prompt_lines,
         [FAST], 1),
        # Damaged and 2 s old: counted, they would refuse the host as slow; padded past the buffer too.
        ("damaged old replies only", [[reply_after(0, damaged=True, tick_plus=two_seconds_ago)]], 1, silent_lines,
         [], 1),
        ("damaged old replies padded past the buffer only",
         [[reply_after(0, damaged=True, pad=1000, tick_plus=two_seconds_ago),
           reply_after(100, damaged=True, pad=1000, tick_plus=two_seconds_ago)]], 1, silent_lines, [], 1),
        ("foreign datagrams longer than the buffer, then the reply",
         [[reply_after(20, identifier_plus=0x100, pad=1000), reply_after(40, pad=1000, **{"from": STRAY_ADDRESS}),
           reply_after(60, sequence_plus=1, pad=400), then_prompt]], 1, prompt_lines, [FAST], 1),
        # Longer than the request: no whole echo, and no line for it, whether or not its checksum is right.
        ("the reply padded past the buffer only", [[reply_after(20, pad=400, ttl=63)]], 1, silent_lines, [], 1),
        ("padded past the buffer and damaged, then the reply", [[reply_after(20, pad=400, damaged=True), then_prompt]],
         1, prompt_lines, [FAST], 1),
        ("padded within the buffer, then the reply", [[reply_after(20, pad=16), then_prompt]], 1, prompt_lines,
         [FAST], 1),
    ]


def check_requests(results, case, requests, expected, kernel_identifier=False):
    results.check(case, len(requests) == expected,
                  "responder saw %d requests, not %d" % (len(requests), expected))
    for number, request in enumerate(requests, 1):
        counter = "%02x00" % number  # a fresh process: the counters start at 1
        wanted = {"length": 48, "type": 8, "code": 0, "checksum_ok": True, "identifier": counter,
                  "sequence": counter, "zero_field": "00000000", "pattern_ok": True, "to": PEER_ADDRESS}
        if kernel_identifier:
            # A ping socket's identifier is the kernel's choice.
            wanted["identifier"] = request.get("identifier")
        results.check(case, request == wanted, "request %d: %r" % (number, request))


def set_group_range(net, low, high):
    """Which groups the client namespace admits to ping sockets."""
    if not command_ok(net.in_client(["sysctl", "-qw", "net.ipv4.ping_group_range=%d %d" % (low, high)])):
        raise RuntimeError("cannot set ping_group_range in the client namespace")


def run_traffic(results, net, command, path, kernel_identifier):
    """Every case of the traffic table through one path, with its lines, verdict, requests and the error
    code that a refusal leaves."""
    for name, script, result, pattern, times, requests in traffic_cases():
        name = "%s, %s" % (path, name)
        responder, log = net.start_responder(script)
        code, output, elapsed, error = run_probe_reporting(command, PEER_ADDRESS, env=net.env)
        net.stop(responder)
        skip_if_refused(output)
        results.check(name, code == result, "result %r, not %d (output %r)" % (code, result, output))
        expect_lines(results, name, output, pattern, times)
        if result == 0:
            results.check(name, error == icmp.SLOW_HOST, "a slow host left error %r, not %d" % (error, icmp.SLOW_HOST))
        with open(log) as f:
            check_requests(results, name, [json.loads(line) for line in f], requests, kernel_identifier)
        if name.endswith(("no reply at all", "foreign replies only")):
            # One wait of 5 s, not retried.
            results.check(name, 4.9 <= elapsed < 10, "took %.1f s" % elapsed)
        print("ran %s (%.1f s): %r" % (name, elapsed, output), flush=True)


def two_processes_at_once(results, net, command, path):
    """Two processes probe the host at once, and both count from 1, so their requests carry the same
    words: the first one's request is answered after 2.5 s, the second one's at once. The first must not
    take the second's reply (its words, another tick) for its own: it measures its own slow reply,
    sends a second request that nobody answers and refuses the host, while the second passes."""
    name = path + ", two processes probing one host at once"
    responder, _ = net.start_responder([[reply_after(2500)], [reply_after(10)]])
    with tempfile.TemporaryFile() as first_output:
        first = targets.popen(command + [PEER_ADDRESS], stdin=subprocess.DEVNULL, stdout=first_output,
                              stderr=subprocess.DEVNULL, env=net.env)
        try:
            time.sleep(1.0)
            code, output, _ = run_probe(command, PEER_ADDRESS, env=net.env)
            first_code = first.wait(timeout=PROBE_TIMEOUT)
        finally:
            targets.finish(first)
            net.stop(responder)
        first_output.seek(0)
        first_text = first_output.read().decode("latin-1")
    results.check(name, code == 1, "the second process: result %r (output %r)" % (code, output))
    expect_lines(results, name, output, pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 64) + icmp.NL, [FAST])
    results.check(name, first_code == 0, "the first process: result %r (output %r)" % (first_code, first_text))
    expect_lines(results, name, first_text, pinging(PEER_ADDRESS) + reply(PEER_ADDRESS, 64) + time_out() + icmp.NL,
                 [(2480, 4000)])
    print("ran %s: %r and %r" % (name, first_text, output), flush=True)


def namespace(args, results):
    """The raw socket: the DLLs' always, the Linux library's as root where ping sockets are refused (a new
    namespace admits no group to them)."""
    require_root()
    net = Namespaces(args.target)
    try:
        net.make()
        command = net.in_client(probe_command(args))
        run_traffic(results, net, command, "raw socket", kernel_identifier=False)
        two_processes_at_once(results, net, command, "raw socket")
        responder, _ = net.start_responder([])
        code, output, _, error = run_probe_reporting(command, "no.such.host.test", env=net.env)
        net.stop(responder)
        case = "host not found"
        results.check(case, code == 0, "result %r (output %r)" % (code, output))
        expect_lines(results, case, output, r"Host not found: no\.such\.host\.test" + icmp.NL, [])
        results.check(case, error in icmp.NOT_FOUND, "error %r, not one of %r" % (error, icmp.NOT_FOUND))
        if args.native:
            # A timer's signals every 20 ms interrupt the wait again and again: it still ends after 5 s.
            responder, log = net.start_responder([])
            env = dict(net.env, VANTORIL_SIGNAL_EVERY_MS="20")
            code, output, elapsed = run_probe(command, PEER_ADDRESS, env=env)
            net.stop(responder)
            case = "no reply while signals arrive"
            results.check(case, code == 1, "result %r (output %r)" % (code, output))
            expect_lines(results, case, output, pinging(PEER_ADDRESS) + time_out() + icmp.NL, [])
            results.check(case, 4.9 <= elapsed < 10, "took %.1f s" % elapsed)
            print("ran %s (%.1f s): %r" % (case, elapsed, output), flush=True)
    finally:
        net.remove()


def ping(args, results):
    """Root with ping sockets admitted: the same traffic, the same lines."""
    require_root()
    if not args.native:
        raise Skip("the ping socket is the native library's")
    net = Namespaces(args.target)
    try:
        net.make()
        command = net.in_client(probe_command(args))
        set_group_range(net, 0, 2**31 - 1)
        run_traffic(results, net, command, "root, ping socket", kernel_identifier=True)
        two_processes_at_once(results, net, command, "root, ping socket")
    finally:
        net.remove()


# --- unprivileged (native) --------------------------------------------------------------------------

NOBODY = 65534


AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--inh-caps=-all",
             "--bounding-set=-all"]


def runnable_copies(args):
    """The arguments with the programs copied to a folder that user nobody may enter (as `folder`): the
    build tree may lie in a private one (a clone in a mktemp folder), which an emulator, opening the
    program as that user, could not read."""
    runnable = tempfile.mkdtemp(prefix="vantoril-nobody-")
    os.chmod(runnable, 0o755)
    args = argparse.Namespace(**vars(args))
    args.folder = runnable
    for option in ("probe", "socket_check"):
        if getattr(args, option):
            copy = os.path.join(runnable, os.path.basename(getattr(args, option)))
            shutil.copy(getattr(args, option), copy)
            os.chmod(copy, 0o755)
            setattr(args, option, copy)
    return args


def unprivileged(args, results):
    require_root()
    if not args.native:
        raise Skip("the unprivileged path is the native library's")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv is not installed")
    net = Namespaces(args.target)
    args = runnable_copies(args)
    runnable = args.folder
    try:
        net.make()
        as_nobody = net.in_client(AS_NOBODY + probe_command(args))

        def group_range(low, high):
            set_group_range(net, low, high)

        # Admitted: an ICMP datagram socket; the lines are those of a raw socket, the TTL the datagram's.
        group_range(NOBODY, NOBODY)
        run_traffic(results, net, as_nobody, "nobody, ping socket", kernel_identifier=True)
        two_processes_at_once(results, net, as_nobody, "nobody, ping socket")

        # A real reply through the ping socket, read field by field behind the service's header.
        if args.socket_check:
            name = "ping socket reading"
            checked = subprocess.run(
                net.in_client(AS_NOBODY + args.target.command(args.socket_check, "--gtest_filter=*PingSocket*")),
                env=dict(net.env, VANTORIL_PING_SOCKET="1"), stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=60)
            results.check(name, checked.returncode == 0 and "[  PASSED  ] 1 test" in checked.stdout,
                          "exit %d: %s" % (checked.returncode, checked.stdout[-2000:]))
            print("ran %s" % name, flush=True)

        # Admitting nobody: neither socket; the socket error line, and the probe lets the connection go on.
        group_range(1, 0)
        name = "no ICMP socket at all"
        responder, log = net.start_responder([[reply_after(0)]])
        code, output, elapsed = run_probe(as_nobody, PEER_ADDRESS, env=net.env)
        net.stop(responder)
        results.check(name, code == 1, "result %r (output %r)" % (code, output))
        results.check(name, output == "socket() error:%s\n" % icmp.REFUSED, "output %r" % output)
        with open(log) as f:
            results.check(name, f.read() == "", "a request went out")
        print("ran %s (%.1f s): %r" % (name, elapsed, output), flush=True)
    finally:
        net.remove()
        shutil.rmtree(runnable, ignore_errors=True)


# --- concurrent (native) ----------------------------------------------------------------------------

PROCESSES = 3
THREADS = 16
PROBES_EACH = 300
CONCURRENT_SECONDS = 120  # a lost reply costs its thread 5 s; 50 of them in a row would pass this


def probe_at_once(results, case, command, env, lossless=True):
    """PROCESSES programs of THREADS threads each probing 127.0.0.1 PROBES_EACH times, all at once. A
    lossless case has no time-out at all; otherwise every probe still ends in a reply or a time-out line
    and passes, and the time-outs are counted."""
    outputs = [tempfile.TemporaryFile() for _ in range(PROCESSES)]
    started = time.monotonic()
    running = [targets.popen(command + ["127.0.0.1", str(PROBES_EACH), str(THREADS)], stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.DEVNULL, env=env) for out in outputs]
    codes = []
    for process in running:
        try:
            codes.append(process.wait(timeout=max(1.0, started + CONCURRENT_SECONDS - time.monotonic())))
        except subprocess.TimeoutExpired:
            codes.append("timed out")
            targets.finish(process)
    elapsed = time.monotonic() - started
    lost = 0
    for number, (code, out) in enumerate(zip(codes, outputs), 1):
        out.seek(0)
        text = out.read().decode("latin-1")
        out.close()
        replies = text.count("Reply from 127.0.0.1: bytes=32")
        results.check(case, code == 1, "process %d: result %r" % (number, code))
        timeouts = text.count("Request time out")
        lost += timeouts
        if lossless:
            results.check(case, timeouts == 0, "process %d: %d time-outs" % (number, timeouts))
        results.check(case, replies + timeouts == THREADS * PROBES_EACH,
                      "process %d: %d reply lines and %d time-outs, not %d probes"
                      % (number, replies, timeouts, THREADS * PROBES_EACH))
    print("ran %s: %d probes in %.2f s, %d time-outs" % (case, PROCESSES * THREADS * PROBES_EACH, elapsed, lost),
          flush=True)


def concurrent(args, results):
    """Many threads of several processes probing 127.0.0.1 at once in a namespace of the test's own: as
    root with a ping socket, as root with ping sockets refused (the raw fallback), and as nobody."""
    require_root()
    if not args.native:
        raise Skip("the ping socket and its fallback are the native library's")
    net = Namespaces(args.target)
    runnable = runnable_copies(args)
    try:
        net.make()
        command = net.in_client(probe_command(args))
        set_group_range(net, 0, 2**31 - 1)
        probe_at_once(results, "root, ping socket", command, net.env)
        set_group_range(net, 1, 0)
        # Every raw socket gets a copy of every reply: on a machine with few CPUs for 48 threads the kernel
        # drops some of them now and then, which the filter and the larger buffer make rare, not impossible.
        probe_at_once(results, "root, ping sockets refused: raw socket", command, net.env, lossless=False)
        if shutil.which("setpriv") is not None:
            set_group_range(net, NOBODY, NOBODY)
            probe_at_once(results, "nobody, ping socket", net.in_client(AS_NOBODY + probe_command(runnable)),
                          net.env)
    finally:
        net.remove()
        shutil.rmtree(runnable.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("suite", choices=["loopback", "wire", "namespace", "ping", "unprivileged", "concurrent"])
    parser.add_argument("--probe", required=True)
    targets.Target.add_arguments(parser)
    parser.add_argument("--socket-check", help="the ICMP socket test program, run without privilege")
    args = parser.parse_args()
    # Stopped (ctest, ^C) or not, the test leaves through the clean-up.
    args.target = targets.Target.from_args(args)
    # The posix library: the Linux builds, natively or under qemu-user.
    args.native = not args.target.windows
    icmp.use_target(args.target)
    results = Results()
    try:
        {"loopback": loopback, "wire": wire, "namespace": namespace, "ping": ping, "unprivileged": unprivileged,
         "concurrent": concurrent}[args.suite](args, results)
    except Skip as reason:
        print("SKIP: %s" % reason, flush=True)
        return SKIP
    print("%s: %s" % (args.suite, "failed" if results.failures else "passed"), flush=True)
    return 1 if results.failures else 0


if __name__ == "__main__":
    sys.exit(main())
