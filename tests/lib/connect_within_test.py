#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""QBL_ConnectWithin of the built library (the shared object, natively or under qemu-user, or the 64-bit
DLL under Wine), in network namespaces of the test's own:

    connect_within_test.py --client connect_within_client --target=NAME --emulator=WORDS

The client namespace has a veth link into a peer namespace, and a permanent neighbour entry for
198.18.77.2, an address that nobody has: echo requests and SYNs to it go out and nothing ever answers, as
with a terminal that is switched off. Its resolver is 127.0.0.1 (where nothing listens) and its hosts file
names answering.vantoril.test as 127.0.0.2, where a listener of the test's own echoes what it gets. Cases:
the switched-off host with a deadline (the time-out code, after the probe's 5 s and the deadline), and
without one (0: still waiting well past the deadline a test would give), a refused port, the answering
peer by address and by the hosts file's name (a blocking socket that carries the echo), and a name that
does not resolve. Needs root (exit 77 without it).
"""
import argparse
import errno
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "icmp"))
import icmp_probe_test as icmp  # noqa: E402
import target as targets  # noqa: E402

SKIP = 77
RUN_SECONDS = 60
SWITCHED_OFF = targets.SWITCHED_OFF
ANSWERING_NAME = "answering.vantoril.test"
ANSWERING_ADDRESS = "127.0.0.2"
PORT = 7007
REFUSED_PORT = 9
DEADLINE_MS = 1500
# A probe of a host that answers no echo request waits 5 s; what a run may take beyond the probe and the
# deadline (the clock's steps under Wine, an emulator's pace).
PROBE_MS = 5000
MARGIN_MS = 2500

LISTENER = """
import socket, sys, threading, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], int(sys.argv[2])))
server.listen(8)
server.settimeout(1)
print("ready", flush=True)
def echo(connection):
    with connection:
        connection.settimeout(10)
        try:
            while True:
                data = connection.recv(4096)
                if not data:
                    return
                connection.sendall(data)
        except OSError:
            return
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    try:
        connection, _ = server.accept()
    except socket.timeout:
        continue
    threading.Thread(target=echo, args=(connection,), daemon=True).start()
"""


def codes(windows):
    if windows:
        return dict(timed_out=10060, refused=10061, not_found=11002)
    return dict(timed_out=errno.ETIMEDOUT, refused=errno.ECONNREFUSED, not_found=errno.ENXIO)


def start_listener(net):
    listener = targets.popen(net.in_client([icmp.PYTHON, "-c", LISTENER, ANSWERING_ADDRESS, str(PORT), "240"]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, seen = icmp.wait_for_line(listener.stdout, "ready", 15)
    if not ready:
        raise RuntimeError("listener did not start: %r" % seen)
    return listener


def run_client(net, command, host, port, timeout_ms):
    """(the library's lines, [result, error, elapsed ms, blocking, echoed]) of one call."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = targets.run(net.in_client(command + [host, str(port), str(timeout_ms)]), stdin=subprocess.DEVNULL,
                           stdout=out, stderr=err, env=net.env, timeout=RUN_SECONDS)
        out.seek(0)
        err.seek(0)
        fields = err.read().decode("latin-1").split()
        lines = out.read().decode("latin-1").replace("\r\n", "\n")
    if done.returncode != 0 or len(fields) != 5:
        return lines, ["exit %d" % done.returncode] + fields
    return lines, [int(field) for field in fields]


def still_waiting_after(net, command, host, port, seconds):
    """Whether a call without a deadline is still waiting after `seconds`; it is ended either way."""
    client = targets.popen(net.in_client(command + [host, str(port), "0"]), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=net.env)
    try:
        client.wait(timeout=seconds)
        return False
    except subprocess.TimeoutExpired:
        return True
    finally:
        targets.finish(client, grace=2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    targets.Target.add_arguments(parser)
    args = parser.parse_args()
    target = targets.Target.from_args(args)
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    command = target.command(args.client)
    code = codes(target.windows)
    net = icmp.Namespaces(target)
    failures = []

    def check(name, problems):
        print("%s: %s" % (name, "ok" if not problems else "FAILED: " + "; ".join(problems)), flush=True)
        if problems:
            failures.append(name)

    try:
        net.make()
        if not targets.switch_off(net.client.name, "vc0"):
            raise RuntimeError("the switched-off host's neighbour entry could not be made")
        with open(os.path.join(net.client.etc, "hosts"), "a") as hosts:
            hosts.write("%s %s\n" % (ANSWERING_ADDRESS, ANSWERING_NAME))
        listener = start_listener(net)

        lines, (result, error, elapsed, *_) = run_client(net, command, SWITCHED_OFF, 80, DEADLINE_MS)
        problems = []
        if (result, error) != (0, code["timed_out"]):
            problems.append("result %d, error %d; wanted 0, %d" % (result, error, code["timed_out"]))
        # The deadline counts from the connect's start, after the probe's 5 s; the clock steps by up to
        # 16 ms under Wine.
        if not PROBE_MS + DEADLINE_MS - 50 <= elapsed <= PROBE_MS + DEADLINE_MS + MARGIN_MS:
            problems.append("took %d ms, wanted %d ms and a margin" % (elapsed, PROBE_MS + DEADLINE_MS))
        if "Request time out" not in lines:
            problems.append("no time-out line in %r" % lines)
        check("switched-off host, %d ms deadline" % DEADLINE_MS, problems)

        waiting = still_waiting_after(net, command, SWITCHED_OFF, 80, (PROBE_MS + DEADLINE_MS + MARGIN_MS) / 1000)
        check("switched-off host, 0: no deadline", [] if waiting else ["the call ended before its connect could"])

        _, (result, error, *_) = run_client(net, command, "127.0.0.1", REFUSED_PORT, 2000)
        check("refused port", [] if (result, error) == (0, code["refused"]) else
              ["result %d, error %d; wanted 0, %d" % (result, error, code["refused"])])

        for name, host, timeout_ms in (("answering peer", ANSWERING_ADDRESS, 2000),
                                       ("answering peer, 0: no deadline", ANSWERING_ADDRESS, 0),
                                       ("answering peer by the hosts file's name", ANSWERING_NAME, 2000)):
            lines, (result, error, _, blocking, echoed) = run_client(net, command, host, PORT, timeout_ms)
            problems = []
            if result <= 0 or (blocking, echoed) != (1, 1):
                problems.append("result %d, error %d, blocking %d, echoed %d" % (result, error, blocking, echoed))
            if "Reply from %s" % ANSWERING_ADDRESS not in lines and "socket() error" not in lines:
                problems.append("no probe lines for %s in %r" % (ANSWERING_ADDRESS, lines))
            check(name, problems)

        _, (result, error, *_) = run_client(net, command, "no.such.host.test", PORT, 2000)
        check("name that does not resolve", [] if (result, error) == (0, code["not_found"]) else
              ["result %d, error %d; wanted 0, %d" % (result, error, code["not_found"])])
        net.stop(listener)
    except icmp.Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    finally:
        net.remove()
    print("connect within: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
