#!/usr/bin/python3
"""Runs one stress program with the scripted peer, its stdout (the probe's ping lines) in a file.

  run_stress.py [--isolated] --stdout FILE --with-peer with_peer.py (--wine-run wine-run | --native) PROGRAM

The program runs under Wine through wine-run, or with --native directly.

--isolated runs it in a network namespace that this script makes and removes: only a loopback device,
a resolver on 127.0.0.1 where nothing listens and a hosts file of its own, so that host strings that
are not addresses are looked up without any traffic leaving the namespace. Under Wine, wineserver
makes the sockets, so it runs there too, with a Wine prefix made for this run. The program sees
VANTORIL_ISOLATED_NETNS=1 there. Without root the program runs in place and skips what needs the
namespace.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

PYTHON = "/usr/bin/python3"
RUN_SECONDS = 280
BOOT_SECONDS = 120


def command_of(args):
    launcher = [] if args.native else [args.wine_run]
    return [PYTHON, args.with_peer] + launcher + [args.program]


def run_plain(args, env):
    with open(args.stdout, "wb") as out:
        return subprocess.call(command_of(args), stdout=out, env=env, timeout=RUN_SECONDS)


class Namespace:
    def __init__(self, wine):
        self.wine = wine
        self.name = "vantoril-stress-%d" % os.getpid()
        self.etc = "/etc/netns/" + self.name
        self.etc_made = not os.path.isdir("/etc/netns")
        self.work = tempfile.mkdtemp(prefix="vantoril-stress-")
        self.prefix = os.path.join(self.work, "wineprefix")
        self.made = False
        self.env = dict(os.environ, VANTORIL_ISOLATED_NETNS="1")
        if wine:
            self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
            self.env.pop("DISPLAY", None)

    def inside(self, command):
        return ["ip", "netns", "exec", self.name] + command

    def quiet(self, command, **kwargs):
        return subprocess.call(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=self.env, **kwargs)

    def __enter__(self):
        if subprocess.call(["ip", "netns", "add", self.name]) != 0:
            raise RuntimeError("ip netns add failed")
        self.made = True
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % socket.gethostname())
        if subprocess.call(self.inside(["ip", "link", "set", "lo", "up"])) != 0:
            raise RuntimeError("loopback of the namespace did not come up")
        if self.wine:
            self.start_wine()
        return self

    def start_wine(self):
        os.makedirs(self.prefix)
        started = self.quiet(self.inside(["wineserver", "-p"]))
        if started != 0:
            raise RuntimeError("wineserver -p in the namespace exited with %d" % started)
        with open(os.path.join(self.work, "wineboot.log"), "wb") as log:
            subprocess.call(self.inside(["wineboot", "-i"]), stdin=subprocess.DEVNULL, stdout=log,
                            stderr=log, env=self.env, timeout=BOOT_SECONDS)

    def run(self, args):
        with open(args.stdout, "wb") as out:
            return subprocess.call(self.inside(command_of(args)), stdout=out, env=self.env, timeout=RUN_SECONDS)

    def __exit__(self, *exc):
        if os.path.isdir(self.prefix) and self.made:
            self.quiet(self.inside(["wineserver", "-k"]), timeout=30)
            self.quiet(["wineserver", "-w"], timeout=30)
        if self.made:
            pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout
            for pid in pids.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            subprocess.call(["ip", "netns", "del", self.name])
        shutil.rmtree(self.etc, ignore_errors=True)
        if self.etc_made:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isolated", action="store_true")
    parser.add_argument("--stdout", required=True)
    parser.add_argument("--with-peer", required=True)
    launcher = parser.add_mutually_exclusive_group(required=True)
    launcher.add_argument("--wine-run")
    launcher.add_argument("--native", action="store_true")
    parser.add_argument("program")
    args = parser.parse_args()
    if not args.isolated or os.geteuid() != 0 or shutil.which("ip") is None:
        if args.isolated:
            print("run_stress: not root: running in place; cases that need the namespace skip", file=sys.stderr)
        return run_plain(args, dict(os.environ))
    with Namespace(wine=not args.native) as namespace:
        return namespace.run(args)


if __name__ == "__main__":
    sys.exit(main())
