#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The system calls that one connect makes (probe, connect, the client's one request, disconnect),
counted with `strace -c -f` against a table, with the library's text on a pipe, on /dev/null and
discarded by QBL_SetOutput(-1), and of a connect that the host refuses (text discarded). With the text on
/dev/null a connect and disconnect make at most 16, the request included.

The client and a listener run in a network namespace of the test's own, so that no other program's ICMP
traffic reaches the probe's raw socket. Each count is the difference between a run of 1 + RUNS connects
and a run of one (which also carries the loader's and the first call's work), divided by RUNS.

    syscalls_test.py --target=linux --emulator= syscalls_client
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

RUNS = 20

# Probe, connect, the client's request (QBL_Send: one send, a sendto) and disconnect (whose getsockopt
# tells that the caller's handle is a socket); the close after the probe and the disconnect's. The
# probe's socket is the ping socket when the namespace admits the caller's group (its two options, the
# time to live and the address beside each datagram; one receive after one poll, the kernel having
# matched the reply to it), and else the raw fallback: the raw socket and its two options (the
# echo-reply filter, which keeps the request itself away, and the larger buffer), then the same one
# receive. The refused ping socket is asked for once in two seconds, by the first connect of each run:
# none of the others.
PROBE = {
    "ping socket": {"socket": 2, "setsockopt": 2, "sendto": 1, "poll": 1, "recvmsg": 1},
    "raw fallback": {"socket": 2, "setsockopt": 2, "sendto": 1, "poll": 1, "recvmsg": 1},
}
CONNECT = {"close": 2, "connect": 1, "getsockopt": 1, "sendto": 1}
# The probe's two messages: "Pinging ...", and its last line (here the reply) with the closing line
# feed. On a pipe each write has SIGPIPE held around it; a file or device is written plainly after an
# lseek that tells it is no pipe; discarded text makes no call.
OUTPUT = {
    "pipe": {"write": 2, "rt_sigprocmask": 4},
    "/dev/null": {"write": 2, "lseek": 2},
    "discarded": {},
}
# Refused: the close after the failed connect asks nothing (the library knows it is a socket), and there
# is nothing to send or disconnect.
REFUSED = {"close": 2, "connect": 1}
# With the text on /dev/null, connect + request + disconnect.
AT_MOST_ON_DEV_NULL = 16
# The ping_group_range that admits root's group, and the one a new namespace starts with (nobody).
GROUPS = {"ping socket": "0 0", "raw fallback": "1 0"}
NOTHING_LISTENS = "1"

def summed(*tables):
    """The calls of several steps together."""
    total = {}
    for table in tables:
        for name, calls in table.items():
            total[name] = total.get(name, 0) + calls
    return total


def counts(path):
    """{syscall: calls} from strace -c's table."""
    found = {}
    with open(path) as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                found[fields[-1]] = int(fields[3])
    return found


def traced(namespace, client, port, mode, connects, work):
    output = os.path.join(work, "%s-%d" % (mode.strip("/").replace("/", "-"), connects))
    command = namespace.inside(["strace", "-f", "-c", "-o", output, client, port,
                                mode if mode in ("discarded", "refused") else "stdout", str(connects)])
    if mode == "/dev/null":
        run = targets.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    else:
        run = targets.run(command, capture_output=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError("%s, %d connects: exit %d %r" % (mode, connects, run.returncode, run.stderr))
    return counts(output)


def main():
    target, (client,) = targets.Target.split_argv(sys.argv[1:])
    if target.emulator or shutil.which("strace") is None:
        print("syscalls: needs strace and a native client")
        return 1
    namespace = targets.Namespace("vantoril-sys-%d" % os.getpid())
    if not namespace.add():
        print("syscalls: no network namespace")
        return 1
    work = targets.work_folder("vantoril-sys-")
    listener = targets.popen(namespace.inside([sys.executable, "-c", targets.ACCEPT_AND_CLOSE]), stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        port = listener.stdout.readline().strip()
        for kind, probe in PROBE.items():
            subprocess.run(namespace.inside(["sysctl", "-q", "-w", "net.ipv4.ping_group_range=" + GROUPS[kind]]),
                           check=True)
            cases = [(mode, port, summed(probe, CONNECT, output)) for mode, output in OUTPUT.items()]
            for mode, at, expected in cases + [("refused", NOTHING_LISTENS, summed(probe, REFUSED))]:
                once = traced(namespace, client, at, mode, 1, work)
                many = traced(namespace, client, at, mode, 1 + RUNS, work)
                measured = {name: round((many.get(name, 0) - once.get(name, 0)) / RUNS)
                            for name in set(once) | set(many)}
                measured = {name: calls for name, calls in measured.items() if calls != 0}
                verdict = "ok" if measured == expected else "FAIL"
                case = "%s, %s" % (kind, mode)
                print("%s: %s %d calls per connect %s" % (case, verdict, sum(measured.values()),
                                                          sorted(measured.items())))
                if measured != expected:
                    failures.append(case)
                    print("  expected %d: %s" % (sum(expected.values()), sorted(expected.items())))
                if mode == "/dev/null" and sum(expected.values()) > AT_MOST_ON_DEV_NULL:
                    failures.append(case + ": the table allows more than %d" % AT_MOST_ON_DEV_NULL)
    finally:
        targets.finish(listener)
        namespace.remove()
    print("syscalls: %s" % ("failed: " + ", ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
