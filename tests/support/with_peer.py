#!/usr/bin/python3
"""Runs a command with the scripted TCP peer (peer.py) listening on 127.0.0.1.

The command sees VANTORIL_PEER_PORT (the peer) and VANTORIL_CLOSED_PORT (a port on which nothing
listens). The peer is stopped when the command ends, whatever its outcome.
"""
import os
import socket
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    peer = subprocess.Popen([sys.executable, os.path.join(here, "peer.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = peer.stdout.readline().strip()
        env = dict(os.environ, VANTORIL_PEER_PORT=port, VANTORIL_CLOSED_PORT=str(closed_port()))
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        peer.stdin.close()
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            peer.kill()


if __name__ == "__main__":
    sys.exit(main())
