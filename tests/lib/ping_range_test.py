#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""A change of net.ipv4.ping_group_range reaches a running process within the time that the library
remembers a refused ping socket (2 s), in both directions, and the refusal is remembered meanwhile.

One client process connects again and again (every PAUSE_MS) in a network namespace of the test's own,
traced by `strace -f -ttt -e trace=socket`; the namespace starts admitting no group (root falls back to
the raw socket), the test admits root's group part-way through and withdraws it later. From the trace:
before the change the ping socket was asked for at most once in every two seconds while every connect
opened a raw socket; after it, a ping socket within 2 s (plus the pause and a margin for a loaded
machine); after the withdrawal, raw sockets again from the next connect on (a refusal is seen at once).

    ping_range_test.py --target=linux --emulator= syscalls_client
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

REFUSAL_KEPT_S = 2.0
PAUSE_MS = 50
MARGIN_S = 0.5
ADMIT_AFTER_S = 2.5     # after the client's first connect
WITHDRAW_AFTER_S = 4.0  # after the admission
RUN_S = 8.0             # the client's connects: about this long, however slow they are
CONNECTS = int(RUN_S * 1000 / PAUSE_MS)
ADMITTED, NOBODY = "0 0", "1 0"

# 1700000000.123456 socket(AF_INET, SOCK_DGRAM|SOCK_CLOEXEC, IPPROTO_ICMP) = 4
SOCKET_LINE = re.compile(r"^(?:\d+\s+)?(\d+\.\d+) socket\(AF_INET, (SOCK_\w+)\|SOCK_CLOEXEC, IPPROTO_ICMP\) = (-?\d+)")


def icmp_sockets(path):
    """[(time, "ping" or "raw", opened)] in the order of the trace."""
    found = []
    with open(path) as trace:
        for line in trace:
            match = SOCKET_LINE.match(line)
            if match:
                kind = "ping" if match.group(2) == "SOCK_DGRAM" else "raw"
                found.append((float(match.group(1)), kind, int(match.group(3)) >= 0))
    return found


def wait_for_first_connect(path, client, limit_s=20):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and client.poll() is None:
        if os.path.exists(path) and any(kind == "raw" for _, kind, _ in icmp_sockets(path)):
            return time.time()
        time.sleep(0.02)
    raise RuntimeError("the client made no probe")


def set_range(namespace, value):
    subprocess.run(namespace.inside(["sysctl", "-q", "-w", "net.ipv4.ping_group_range=" + value]), check=True,
                   timeout=30)
    return time.time()


def judge(sockets, admitted_at, withdrawn_at):
    """The failures that the trace shows."""
    failures = []
    before = [s for s in sockets if s[0] < admitted_at]
    asked = [s for s in before if s[1] == "ping"]
    raw = [s for s in before if s[1] == "raw" and s[2]]
    span = before[-1][0] - before[0][0] if before else 0.0
    if len(raw) < 10:
        failures.append("only %d raw sockets before the admission" % len(raw))
    if any(opened for _, _, opened in asked):
        failures.append("a ping socket was opened before root's group was admitted")
    if len(asked) > 1 + span / REFUSAL_KEPT_S:
        failures.append("the ping socket was asked for %d times in %.1f s: the refusal is not remembered"
                        % (len(asked), span))
    opened = [s for s in sockets if admitted_at <= s[0] < withdrawn_at and s[1] == "ping" and s[2]]
    bound = REFUSAL_KEPT_S + PAUSE_MS / 1000 + MARGIN_S
    if not opened:
        failures.append("no ping socket in the %.1f s after the admission" % (withdrawn_at - admitted_at))
    elif opened[0][0] - admitted_at > bound:
        failures.append("the first ping socket came %.2f s after the admission (at most %.1f s)"
                        % (opened[0][0] - admitted_at, bound))
    after = [s for s in sockets if s[0] >= withdrawn_at + PAUSE_MS / 1000 + MARGIN_S]
    if len([s for s in after if s[1] == "raw" and s[2]]) < 5 or any(s[1] == "ping" and s[2] for s in after):
        failures.append("after the withdrawal: %r, not raw sockets alone" % after[:4])
    return failures


def main():
    target, (client,) = targets.Target.split_argv(sys.argv[1:])
    if target.emulator or shutil.which("strace") is None or os.geteuid() != 0:
        print("ping range: needs root, strace and a native client; skipped")
        return 77
    namespace = targets.Namespace("vantoril-ping-%d" % os.getpid())
    if not namespace.add():
        print("ping range: no network namespace; skipped")
        return 77
    work = targets.work_folder("vantoril-ping-")
    trace = os.path.join(work, "trace")
    listener = targets.popen(namespace.inside([sys.executable, "-c", targets.ACCEPT_AND_CLOSE]), stdout=subprocess.PIPE, text=True)
    traced = None
    try:
        port = listener.stdout.readline().strip()
        set_range(namespace, NOBODY)
        traced = targets.popen(namespace.inside(
            ["strace", "-f", "-ttt", "-e", "trace=socket", "-o", trace, client, port, "discarded", str(CONNECTS),
             str(PAUSE_MS)]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = wait_for_first_connect(trace, traced)
        time.sleep(max(0.0, first + ADMIT_AFTER_S - time.time()))
        admitted_at = set_range(namespace, ADMITTED)
        time.sleep(WITHDRAW_AFTER_S)
        withdrawn_at = set_range(namespace, NOBODY)
        _, errors = traced.communicate(timeout=RUN_S * 4 + 30)
        if traced.returncode != 0:
            print("ping range: the client failed (exit %d): %r" % (traced.returncode, errors[-300:]))
            return 1
        sockets = icmp_sockets(trace)
        print("ping range: %d ICMP sockets asked for, admitted at +%.2f s, withdrawn at +%.2f s"
              % (len(sockets), admitted_at - first, withdrawn_at - first))
        opened = [s for s in sockets if s[0] >= admitted_at and s[1] == "ping" and s[2]]
        if opened:
            print("ping range: the first ping socket %.2f s after the admission" % (opened[0][0] - admitted_at))
        failures = judge(sockets, admitted_at, withdrawn_at)
    finally:
        if traced is not None:
            targets.finish(traced)
        targets.finish(listener)
        namespace.remove()
    for failure in failures:
        print("ping range: FAIL: " + failure)
    print("ping range: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
