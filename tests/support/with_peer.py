#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Runs a command with the scripted TCP peer (peer.py) listening on 127.0.0.1.

    with_peer.py [--target=NAME --emulator=WORDS] COMMAND [ARGS...]

With the target's options (see target.py) the command is a program of that target, started through its
emulator; without them it runs as it is (a test runner that starts the target's programs itself).
The command sees VANTORIL_PEER_PORT (the peer) and VANTORIL_CLOSED_PORT (a port on which nothing
listens). The peer is stopped when the command ends, whatever its outcome, and when this runner is
stopped.
"""
import os
import socket
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import target as targets  # noqa: E402


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    target, command = targets.Target.split_argv(sys.argv[1:])
    if target is not None:
        command = target.command(*command)
    peer = targets.popen([sys.executable, os.path.join(here, "peer.py")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    try:
        port = peer.stdout.readline().strip()
        env = dict(os.environ, VANTORIL_PEER_PORT=port, VANTORIL_CLOSED_PORT=str(closed_port()))
        return targets.call(command, env=env)
    finally:
        peer.stdin.close()
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        targets.finish(peer)


if __name__ == "__main__":
    sys.exit(main())
