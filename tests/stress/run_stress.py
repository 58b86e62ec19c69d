#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Runs one stress program with the scripted peer, its stdout (the probe's ping lines) in a file.

  run_stress.py [--isolated] --stdout FILE --with-peer with_peer.py --target=NAME --emulator=WORDS PROGRAM

The target's options (tests/support/target.py) say how the program starts: under Wine, under qemu-user,
or directly.

--isolated runs it in a network namespace that this script makes and removes: only a loopback device,
a resolver on 127.0.0.1 where nothing listens and a hosts file of its own, so that host strings that
are not addresses are looked up without any traffic leaving the namespace. Under Wine, wineserver
makes the sockets, so it runs there too, with a Wine prefix made for this run. The program sees
VANTORIL_ISOLATED_NETNS=1 there. Without root the program runs in place and skips what needs the
namespace. The namespace, the prefix and its wineserver go when the run ends, also when this runner
is stopped or killed.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

PYTHON = "/usr/bin/python3"
RUN_SECONDS = 280
BOOT_SECONDS = 120


def command_of(args, target):
    return [PYTHON, args.with_peer] + target.command(args.program)


def run_plain(args, target, env):
    with open(args.stdout, "wb") as out:
        return targets.call(command_of(args, target), stdout=out, env=env, timeout=RUN_SECONDS)


def run_isolated(args, target):
    namespace = targets.Namespace("vantoril-stress-%d" % os.getpid(), resolver=True)
    if not namespace.add():
        raise RuntimeError("ip netns add failed")
    try:
        work = targets.work_folder("vantoril-stress-")
        env = dict(target.start_wine(namespace, work, boot_seconds=BOOT_SECONDS), VANTORIL_ISOLATED_NETNS="1")
        with open(args.stdout, "wb") as out:
            return targets.call(namespace.inside(command_of(args, target)), stdout=out, env=env,
                                timeout=RUN_SECONDS)
    finally:
        namespace.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isolated", action="store_true")
    parser.add_argument("--stdout", required=True)
    parser.add_argument("--with-peer", required=True)
    targets.Target.add_arguments(parser)
    parser.add_argument("program")
    args = parser.parse_args()
    target = targets.Target.from_args(args)
    if not args.isolated or os.geteuid() != 0 or shutil.which("ip") is None:
        if args.isolated:
            print("run_stress: not root: running in place; cases that need the namespace skip", file=sys.stderr)
        return run_plain(args, target, dict(os.environ))
    return run_isolated(args, target)


if __name__ == "__main__":
    sys.exit(main())
