#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The library's text as a Linux application meets it: a reader that has gone, closed standard
descriptors, a daemon's steps, exec and fork, a fork while another thread is blocked in a probe's write.
Each case runs output_client (which loads the library with dlopen) and judges its exit status and what
reached standard output.

    output_cases_test.py --target=NAME --emulator=WORDS output_client libVantoril.so
                                                              (under with_peer.py: VANTORIL_PEER_PORT)
The target's options (tests/support/target.py) say how the client starts: directly or under qemu-user.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

from output_test import PINGED, REFUSED  # noqa: E402  (the probe's lines as the plain client sees them)

ONE_PROBE = "(?:%s|%s)" % (PINGED, REFUSED)


class Case:
    def __init__(self, target, client, library, port):
        self.command = target.command(client, library, port)
        self.failures = []

    def check(self, name, condition, detail):
        print("%s: %s %s" % (name, "ok" if condition else "FAIL", detail))
        if not condition:
            self.failures.append(name)

    def run(self, *args, **options):
        return subprocess.run(self.command + list(args), capture_output=True, timeout=120, **options)


def broken_pipe(case):
    """The reader is gone before the first line: no SIGPIPE, and every connect succeeds."""
    client = subprocess.Popen(case.command + ["broken-pipe"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    client.stdout.close()
    _, errors = client.communicate(timeout=120)
    case.check("broken pipe", client.returncode == 0, "exit %d %r" % (client.returncode, errors))


def closed_standard(case):
    run = case.run("closed-standard")
    case.check("descriptors 0-2 closed", run.returncode == 0, "exit %d" % run.returncode)


def data_file(case):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data")
        run = case.run("data-file", path)
        with open(path, "rb") as data:
            held = data.read()
    case.check("data file after closing from 3", run.returncode == 0 and held == b"application\nafter unload\n",
               "exit %d, file %r, %r" % (run.returncode, held, run.stderr))
    case.check("data file: the lines on standard output", re.fullmatch(ONE_PROBE, run.stdout.decode("latin-1")),
               repr(run.stdout))


def daemon(case):
    """The child has put 0-2 on /dev/null: the pipe ends with the parent, not with the child's life."""
    client = subprocess.Popen(case.command + ["daemon"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    exited = []
    waiter = threading.Thread(target=lambda: exited.append((client.wait(), time.monotonic())))
    waiter.start()
    client.stdout.read()
    at_end = time.monotonic()
    waiter.join()
    code, at_exit = exited[0]
    case.check("daemon's pipe", code == 0 and at_end - at_exit < 1.0,
               "exit %d, end of file %.3f s after the parent's exit" % (code, at_end - at_exit))
    time.sleep(3.5)  # the child's life, so that it is gone when the test ends


def exec_after_connect(case):
    run = case.run("exec")
    output = run.stdout.decode("latin-1")
    case.check("exec after connect", run.returncode == 0 and re.fullmatch(ONE_PROBE + "exec'd program\n", output),
               "exit %d, %r" % (run.returncode, output))


def fork_after_connect(case):
    run = case.run("fork")
    output = run.stdout.decode("latin-1")
    case.check("fork after connect", run.returncode == 0 and re.fullmatch(ONE_PROBE, output),
               "exit %d, %r" % (run.returncode, output))


def fork_in_probe(case):
    """Nobody reads the pipe until the client has ended: its connecting thread blocks in a write."""
    client = subprocess.Popen(case.command + ["fork-in-probe"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        code = client.wait(timeout=90)
    except subprocess.TimeoutExpired:
        client.kill()
        code = client.wait()
    client.stdout.read()
    errors = client.stderr.read()
    case.check("fork while a thread is inside a probe", code == 0, "exit %d %r" % (code, errors))


def main():
    target, (client, library) = targets.Target.split_argv(sys.argv[1:])
    # The exec case starts the client again: through the emulator, for another architecture's client.
    if target.emulator:
        os.environ["VANTORIL_EXEC_EMULATOR"] = " ".join(target.emulator)
    case = Case(target, client, library, os.environ["VANTORIL_PEER_PORT"])
    for play in (broken_pipe, closed_standard, data_file, daemon, exec_after_connect, fork_after_connect,
                 fork_in_probe):
        play(case)
    print("output cases: %s" % ("failed: " + ", ".join(case.failures) if case.failures else "passed"))
    return 1 if case.failures else 0


if __name__ == "__main__":
    sys.exit(main())
