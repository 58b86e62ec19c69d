#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The error code that QBL_Connect leaves when it returns 0, from the built shared object:

    connect_errors_test.py --client connect_errno_client --target=linux --emulator=WORDS

In a client network namespace with a resolver of its own on 127.0.0.1 (where nothing listens) and a
peer namespace behind a veth pair, where the scripted ICMP responder answers slowly: a null host, a
name that does not resolve, a host refused as too slow, a probe socket that cannot be opened, and a
refused port, each with its code and the library's lines. Needs root (exit 77 without it).
"""
import argparse
import errno
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import icmp_peer as icmp  # noqa: E402
import target as targets  # noqa: E402

SKIP = 77
RUN_SECONDS = 60
SLOW = [[icmp.reply_after(1500)]] * 3
SLOW_LINES = ("\nPinging %s with 32 bytes of data:\n" % icmp.PEER_ADDRESS
              + "\nReply from %s: bytes=32 time=MSms TTL=64" % icmp.PEER_ADDRESS * 3 + "\n")


def run_client(net, command, host, port, descriptors=None):
    """Yields the library's lines, with every round trip as MS, and (result, errno) of the call."""
    extra = [str(descriptors)] if descriptors else []
    with tempfile.TemporaryFile() as out:
        done = targets.run(net.in_client(command + [host, str(port)] + extra), stdin=subprocess.DEVNULL,
                           stdout=out, capture_output=False, stderr=subprocess.PIPE, env=net.env,
                           timeout=RUN_SECONDS)
        out.seek(0)
        lines = out.read().decode("latin-1")
    fields = done.stderr.split()
    called = (int(fields[0]), int(fields[1])) if len(fields) == 2 else ("exit %d" % done.returncode, None)
    return re.sub(r"time=-?\d+ms", "time=MSms", lines), called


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
    # name, host, port, descriptors, lines, errno
    cases = [
        ("null host", "-", 9, None, "", errno.EINVAL),
        ("name not found", "no.such.host.test", 9, None, "Host not found: no.such.host.test\n", errno.ENXIO),
        ("slow host", icmp.PEER_ADDRESS, 9, None, SLOW_LINES, errno.ETIME),
        # Descriptors 0-2 only: the probe's socket cannot be opened (EMFILE).
        ("probe socket fails", "127.0.0.1", 9, 3, "socket() error:%d\n" % errno.EMFILE, errno.EPROTO),
        ("refused port", "127.0.0.1", 9, None,
         "\nPinging 127.0.0.1 with 32 bytes of data:\n\nReply from 127.0.0.1: bytes=32 time=MSms TTL=64\n",
         errno.ECONNREFUSED),
    ]
    net = icmp.Namespaces(target)
    failures = 0
    try:
        net.make()
        for name, host, port, descriptors, lines, code in cases:
            responder = None
            if name == "slow host":
                responder, _ = net.start_responder(SLOW)
            got_lines, called = run_client(net, command, host, port, descriptors)
            if responder is not None:
                net.stop(responder)
            if got_lines != lines or called != (0, code):
                failures += 1
                print("FAIL %s: %r, result and errno %r; expected %r, errno %s" % (
                    name, got_lines, called, lines, errno.errorcode[code]), flush=True)
            else:
                print("ran %s: errno %s" % (name, errno.errorcode[code]), flush=True)
    except icmp.Skip as reason:
        print("SKIP: %s" % reason)
        return SKIP
    finally:
        net.remove()
    print("connect errors: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
