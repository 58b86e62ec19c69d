# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""What the package tests share: the natives staged from the build trees as scripts/dist's merged stage
holds them, the plain echo peer and a silent one on 127.0.0.1, running a command with its output kept,
and the README's parts.
"""
import os
import re
import shutil
import socket
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PEER = os.path.join(ROOT, "tests", "support", "peer.py")


def stage_natives(entries, folder):
    """entries: RID=PATH (PATH must exist) or RID?=PATH (left out when the tree was not built); each library
    lands in folder/runtimes/<rid>/native/ under its own name, links followed."""
    staged = {}
    for entry in entries:
        rid, path = entry.split("=", 1)
        optional = rid.endswith("?")
        rid = rid.rstrip("?")
        if not os.path.isfile(path):
            if optional:
                print(f"(no {rid} library at {path}: its package is left out)")
                continue
            raise SystemExit(f"no {rid} library at {path}: build every tree first (make build)")
        native = os.path.join(folder, "runtimes", rid, "native")
        os.makedirs(native, exist_ok=True)
        shutil.copyfile(path, os.path.join(native, os.path.basename(path)))
        staged[rid] = path
    return staged


class Peers:
    """A plain echo server (tests/support/peer.py --echo), a port that refuses connects, and a listener
    that never answers (the kernel completes the connection, nobody reads)."""

    def __enter__(self):
        self._echo = subprocess.Popen([sys.executable, PEER, "--echo"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.echo_port = int(self._echo.stdout.readline())
        self._silent = socket.socket()
        self._silent.bind(("127.0.0.1", 0))
        self._silent.listen(8)
        self.silent_port = self._silent.getsockname()[1]
        # Bound but not listening: refused while held (a port merely freed could be taken meanwhile).
        self._refusing = socket.socket()
        self._refusing.bind(("127.0.0.1", 0))
        self.closed_port = self._refusing.getsockname()[1]
        return self

    def __exit__(self, *_):
        self._refusing.close()
        self._silent.close()
        self._echo.stdin.close()
        try:
            self._echo.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._echo.kill()


def run(what, command, cwd, env=None, code=0, expect=(), shell=False, timeout=300):
    """Runs a command with stdout and stderr to a file (node.exe under Wine fails on a pipe), prints and
    checks the exit code and the texts expected in the output; returns the output."""
    log = os.path.join(cwd, f".output-{os.getpid()}.txt")
    shown = command if shell else " ".join(command)
    print(f"== {what}: {shown}", flush=True)
    with open(log, "wb") as output:
        result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT, shell=shell, timeout=timeout)
    with open(log, "rb") as output:
        text = output.read().decode("utf-8", "replace")
    os.remove(log)
    print(text, flush=True)
    if result.returncode != code:
        raise SystemExit(f"{what}: exit code {result.returncode}, wanted {code}")
    for wanted in expect:
        if wanted not in text:
            raise SystemExit(f"{what}: no {wanted!r} in the output")
    return text


def code_blocks(readme, language):
    return re.findall(rf"```{language}\n(.*?)```\n", readme, re.S)


def named_paths(readme, prefix):
    """Every path in backticks that starts with prefix (placeholders such as <rid> left out)."""
    return sorted({path for path in re.findall(r"`([^`\s]+)`", readme)
                   if path.startswith(prefix) and "<" not in path})


def compare_builds(first, second):
    """Both folders hold the same files with the same bytes."""
    names = sorted(os.listdir(first))
    if names != sorted(os.listdir(second)):
        raise SystemExit(f"two builds wrote different files: {names} and {sorted(os.listdir(second))}")
    for name in names:
        with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
            if a.read() != b.read():
                raise SystemExit(f"{name} differs between two builds")
        print(f"reproducible: {name}")
