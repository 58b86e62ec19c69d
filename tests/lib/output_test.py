#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The library's standard output in a C program that uses it: the probe's lines with plain line feeds,
no line about Winsock, a pipe or file written out at exit, descriptor 0 never a handle.

    output_test.py --target=NAME --emulator=WORDS connect_client
    (run under with_peer.py, which gives VANTORIL_PEER_PORT)
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

PINGED = (r"\nPinging 127\.0\.0\.1 with 32 bytes of data:\n"
          r"\nReply from 127\.0\.0\.1: bytes=32 time=\d+ms TTL=64\n")
# Without raw or ping sockets: the socket error line, and the connection goes on.
REFUSED = r"socket\(\) error:13\n"


def main():
    target, (client,) = targets.Target.split_argv(sys.argv[1:])
    port = os.environ["VANTORIL_PEER_PORT"]
    failures = []
    for case, extra in (("stdout a pipe", []), ("standard input closed", ["closed-stdin"])):
        run = targets.run(target.command(client, port, *extra), capture_output=True, timeout=60)
        output = run.stdout.decode("latin-1")
        if run.returncode != 0:
            failures.append("%s: exit %d, %r" % (case, run.returncode, run.stderr))
        if not re.fullmatch("(%s)|(%s)" % (PINGED, REFUSED), output):
            failures.append("%s: output %r" % (case, output))
        if "Winsock" in output or "\r" in output:
            failures.append("%s: output %r" % (case, output))
        print("%s: %r %r" % (case, output, run.stderr.decode()))
    for failure in failures:
        print("FAIL " + failure)
    print("output: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
