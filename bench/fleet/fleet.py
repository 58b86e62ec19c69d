#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""A simulated fleet of attendance terminals on this machine, and the pollers that collect from it.

    fleet.py [--terminals K] [--threads T] [--rounds R] [--configs LIST] [--results FILE] [--check]
    fleet.py --target=NAME --emulator=WORDS --poller PROGRAM [...]     (one tree: the test's form)

K terminals (default 64, at most 240), each a network namespace of its own with one veth into a bridge,
and the bridge in a namespace of the run's own, as is the poller's: both ends of every link lie in
namespaces this run made, addresses in 198.18.0.0/15. Each terminal answers TCP on its port (a 16-byte
request, a reply of 1-8 KiB derived from it: terminals.py) and echo requests in one of four ways, in turn
over the fleet: its kernel at once; a responder after 50-450 ms; one after 1100-1400 ms, which the probe
must refuse; nobody (the probe waits its 5 s and passes). Every fifth terminal is switched off: nothing
answers its echo requests or its SYNs (a permanent neighbour entry in the poller's namespace for an
address that no namespace has), so the probe passes it after 5 s and the connect must give up at the
pollers' deadline (--connect-ms, default 2000): its right verdict is that time-out, within 5 s, the
deadline and a small margin. The plan says which verdict each must get. The 32-bit DLL, which has no
connect deadline, polls the fleet without its switched-off terminals, which would cost it the system's
own connect time-out of over two minutes each.

Configurations (--configs, comma-separated; default all that are built):
  linux-root      build-linux's poller as root (the library's raw ICMP socket on today's code)
  linux-user      the same as user nobody, ping sockets admitted by ping_group_range in the namespace
  x86, x64        the poller built with mingw for each DLL, under Wine (a wineserver in the namespace)
  linux-arm64     the arm64 tree under qemu-user, a small fleet (16 terminals, 1 round): correctness only
  python-threads  poller.py through the Python binding, T threads
  python-asyncio  poller.py through vantoril.aio, T tasks (skipped while the binding has no vantoril.aio)
--mix kernel makes every terminal answer echo requests at once: the probe's own cost at full speed,
which the fleet's waits hide otherwise. --control runs each configuration's poller a second time with
plain sockets on both sides ("fleet CONFIG-control: ... raw/raw R"): the ratio's noise on the machine.
Each prints its line "fleet CONFIG: ..." (poller.c says what it holds); --results also gets each
poller's detail line and the run's conditions. --check: exit 1 unless every configuration ran with no
wrong verdict and no bad reply. Needs root (namespaces); exit 77 without. Everything the run made
(namespaces, the bridge, processes, a Wine prefix and its wineserver) is removed at its end, also when
it is stopped or killed (tests/support/target.py's guardian).
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import target as targets  # noqa: E402

PORT = 7100
KINDS = ("kernel", "delay", "slow", "none", "off")
EXPECT_PASS, EXPECT_REFUSAL, EXPECT_TIMEOUT = 1, 0, 2
# The configurations whose poller cannot give the library's connect a deadline.
NO_DEADLINE_CONFIGS = ("x86",)
NOBODY = 65534
TERMINALS_PER_SERVER = 16
ARM_TERMINALS = 16
ALL_CONFIGS = ("linux-root", "linux-user", "x86", "x64", "linux-arm64", "python-threads", "python-asyncio")
TREES = {"linux-root": "build-linux", "linux-user": "build-linux", "x86": "build", "x64": "build-x64",
         "linux-arm64": "build-linux-arm64", "python-threads": "build-linux", "python-asyncio": "build-linux"}


class Skip(Exception):
    pass


def plan_of(count, tag, mix="all"):
    """The fleet's terminals, the five kinds in turn (mix "kernel": every one answered by its kernel at
    once), and the verdict each must get. A switched-off terminal has no namespace: nothing answers."""
    plan = []
    for i in range(count):
        kind = KINDS[i % len(KINDS)] if mix == "all" else "kernel"
        delay = {"delay": 50 + (i * 37) % 400, "slow": 1100 + (i * 53) % 300}.get(kind, 0)
        expected = {"slow": EXPECT_REFUSAL, "off": EXPECT_TIMEOUT}.get(kind, EXPECT_PASS)
        plan.append({"namespace": "vfl%s-t%d" % (tag, i), "address": "198.18.%d.%d" % (1 + i // 250, 1 + i % 250),
                     "port": PORT + i % 7, "icmp": "delay" if kind == "slow" else kind, "kind": kind,
                     "delay_ms": delay, "expected": expected})
    return plan


def switched_on(plan):
    return [t for t in plan if t["kind"] != "off"]


def quiet(command, **kwargs):
    return subprocess.run(command, stdin=kwargs.pop("stdin", subprocess.DEVNULL), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=120, **kwargs)


def must(command, **kwargs):
    result = quiet(command, **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command[:6]), result.stderr.decode(errors="replace").strip()))


class Fleet:
    """The namespaces, the bridge and the terminals' processes; all registered with the guardian."""

    POLLER_ADDRESS = "198.18.0.1"

    def __init__(self, count, mix):
        self.tag = "%d" % os.getpid()
        self.plan = plan_of(count, self.tag, mix)
        self.on = switched_on(self.plan)
        self.switch = targets.Namespace("vfl%s-sw" % self.tag)
        self.poller = targets.Namespace("vfl%s-p" % self.tag, resolver=True)
        self.terminals = [targets.Namespace(t["namespace"]) for t in self.on]
        self.work = targets.work_folder("vantoril-fleet-")
        os.chmod(self.work, 0o755)  # user nobody reads the plan there
        self.servers = []

    def make(self):
        if shutil.which("ip") is None:
            raise Skip("iproute2 is not installed")
        for namespace in [self.switch, self.poller] + self.terminals:
            if not namespace.add():
                raise Skip("cannot make network namespaces here")
        links = ["link add br0 type bridge", "link set br0 up",
                 "link add p0 type veth peer name eth0 netns " + self.poller.name]
        links += ["link add t%d type veth peer name eth0 netns %s" % (i, t["namespace"])
                  for i, t in enumerate(self.on)]
        ports = ["p0"] + ["t%d" % i for i in range(len(self.on))]
        links += ["link set %s master br0" % port for port in ports] + ["link set %s up" % port for port in ports]
        must(["ip", "-n", self.switch.name, "-b", "-"], stdin=self.batch(links))
        ends = [(self.poller.name, self.POLLER_ADDRESS)] + [(t["namespace"], t["address"]) for t in self.on]
        for name, address in ends:
            must(["ip", "-n", name, "-b", "-"],
                 stdin=self.batch(["addr add %s/15 dev eth0" % address, "link set eth0 up"]))
        # A switched-off terminal: its frames go out to a link-layer address that nobody has, and
        # nothing answers (without the entry, address resolution would fail after 3 s instead).
        off = ["neigh add %s lladdr 02:00:00:00:%02x:%02x dev eth0 nud permanent"
               % (t["address"], i >> 8 & 0xFF, i & 0xFF) for i, t in enumerate(self.plan) if t["kind"] == "off"]
        if off:
            must(["ip", "-n", self.poller.name, "-b", "-"], stdin=self.batch(off))
        self.set_ping_range("1 0")

    def batch(self, lines):
        path = os.path.join(self.work, "batch.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return open(path)

    def set_ping_range(self, value):
        must(self.poller.inside(["sysctl", "-qw", "net.ipv4.ping_group_range=" + value]))

    def start_terminals(self, lifetime):
        count = len(self.on)
        servers = max(1, min(8, math.ceil(count / TERMINALS_PER_SERVER)))
        for n in range(servers):
            path = os.path.join(self.work, "terminals-%d.json" % n)
            with open(path, "w") as f:
                json.dump(self.on[n::servers], f)
            server = targets.popen([sys.executable, os.path.join(HERE, "terminals.py"), path, str(lifetime)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.servers.append(server)
        for server in self.servers:
            line = server.stdout.readline().decode(errors="replace").strip()
            if line != "ready":
                raise RuntimeError("a terminals process did not start (%r)" % line)
        self.wait_until_reachable()

    WARM_UP = """
import socket, sys, time
deadline = time.monotonic() + 30
for address, port in (line.split() for line in sys.stdin):
    while True:
        try:
            socket.create_connection((address, int(port)), timeout=2).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("%s:%s does not answer" % (address, port))
            time.sleep(0.1)
"""

    def wait_until_reachable(self):
        """One TCP connection to every terminal from the poller's namespace before any poll: the
        neighbour entries are there then, and a terminal that cannot be reached stops the run here."""
        listing = "".join("%s %d\n" % (t["address"], t["port"]) for t in self.on).encode()
        result = subprocess.run(self.poller.inside([sys.executable, "-c", self.WARM_UP]), input=listing,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("the fleet is not reachable: " + result.stderr.decode(errors="replace").strip())

    def plan_file(self, terminals):
        path = os.path.join(self.work, "plan-%d-%d.txt" % (len(terminals), len(switched_on(terminals))))
        with open(path, "w") as f:
            for t in terminals:
                f.write("%s %d %d\n" % (t["address"], t["port"], t["expected"]))
        os.chmod(path, 0o644)
        return path

    def stop(self):
        for server in self.servers:
            targets.finish(server)


def conditions():
    load = open("/proc/loadavg").read().split()[:3]
    model = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    code = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True,
                          text=True).stdout.strip()
    return ("machine: %d CPUs, %s, %s; load average %s; code: %s"
            % (os.cpu_count(), model, os.uname().release, " ".join(load), code or "unknown"))


class Runner:
    def __init__(self, args, fleet):
        self.args = args
        self.fleet = fleet
        self.wine_env = None
        self.lines = []
        self.failed = []
        self.control = False  # both sides on plain sockets

    def budget(self, terminals, threads, rounds):
        """A bound for one poller run: every poll at its worst (three slow replies, or a 5 s wait and the
        connect's deadline, or without one Linux's own time-out of a connect, 127 s), both pollers, every
        round, and the start of Wine or the emulator."""
        connect_seconds = self.args.connect_ms / 1000 if self.args.connect_ms else 135
        return 180 + 2 * rounds * math.ceil(terminals / threads) * (20 + connect_seconds)

    def label(self, config):
        return config + "-control" if self.control else config

    def poller_args(self, plan, config, threads, rounds, windows=False):
        control = ["--control"] if self.control else []
        return ["--plan", ("Z:" + plan) if windows else plan, "--config", self.label(config), "--threads",
                str(threads), "--rounds", str(rounds), "--icmp", self.args.icmp, "--connect-ms",
                str(self.args.connect_ms)] + control

    def run(self, config, command, env=None, terminals=None, threads=None, rounds=None):
        config = self.label(config)
        terminals = terminals or len(self.fleet.plan)
        output = os.path.join(self.fleet.work, "probe-output-%s.txt" % config)
        with open(output, "wb") as stdout:
            result = targets.run(command, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                 timeout=self.budget(terminals, threads or self.args.threads,
                                                     rounds or self.args.rounds))
        text = result.stderr.decode(errors="replace")
        if self.args.output_dir:
            shutil.copy(output, os.path.join(self.args.output_dir, os.path.basename(output)))
        self.report(config, text, result.returncode)

    def report(self, config, text, code):
        lines = [line for line in text.splitlines() if line.strip()]
        main = [line for line in lines if line.startswith("fleet %s:" % config)]
        for line in main:
            print(line, flush=True)
        self.lines += lines
        healthy = code == 0 and len(main) == 1 and " 0 wrong verdicts, 0 bad replies," in main[0]
        if main and main[0].endswith("skipped: no vantoril.aio"):
            healthy = True
        if not healthy:
            self.failed.append(config)
            if not main:
                print("fleet %s: failed (exit %d): %s" % (config, code, " / ".join(lines[-5:])), flush=True)
            elif code != 0:
                print("fleet %s: exit %d: %s" % (config, code, " / ".join(lines[1:])), flush=True)

    def tree(self, config):
        return os.path.join(self.args.root, TREES[config])

    def linux_root(self, plan, poller):
        # A fresh namespace admits no group to ping sockets; --icmp ping as root needs root's admitted.
        if self.args.icmp == "ping":
            self.fleet.set_ping_range("0 0")
        try:
            self.run("linux-root", self.fleet.poller.inside(
                [poller] + self.poller_args(plan, "linux-root", self.args.threads, self.args.rounds)))
        finally:
            self.fleet.set_ping_range("1 0")

    def linux_user(self, plan, poller):
        # User nobody runs copies in a folder it may enter: the build tree may lie in a private one.
        runnable = targets.work_folder("vantoril-fleet-nobody-")
        os.chmod(runnable, 0o755)
        shutil.copy(poller, runnable)
        library = os.path.join(os.path.dirname(os.path.dirname(poller)), "lib")
        for name in os.listdir(library):
            if name.startswith("libVantoril.so"):
                shutil.copy(os.path.join(library, name), runnable, follow_symlinks=True)
        copy = os.path.join(runnable, os.path.basename(poller))
        os.chmod(copy, 0o755)
        self.fleet.set_ping_range("%d %d" % (NOBODY, NOBODY))
        try:
            self.run("linux-user", self.fleet.poller.inside(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "env",
                 "LD_LIBRARY_PATH=" + runnable, copy] + self.poller_args(plan, "linux-user", self.args.threads,
                                                                         self.args.rounds)))
        finally:
            self.fleet.set_ping_range("1 0")

    def wine(self, config, plan, poller, target):
        if self.wine_env is None:
            self.wine_env = target.start_wine(self.fleet.poller, self.fleet.work)
        self.run(config, self.fleet.poller.inside(
            target.command(poller, *self.poller_args(plan, config, self.args.threads, self.args.rounds,
                                                     windows=True))), env=self.wine_env)

    def arm(self, config, poller, target):
        small = self.fleet.plan[:min(ARM_TERMINALS, len(self.fleet.plan))]
        threads = min(self.args.threads, len(small))
        plan = self.fleet.plan_file(small)
        self.run(config, self.fleet.poller.inside(target.command(poller, *self.poller_args(plan, config, threads, 1))),
                 terminals=len(small), threads=threads, rounds=1)

    def python(self, config, plan):
        library = os.path.join(self.tree(config), "lib", "libVantoril.so")
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "bindings", "python"), VANTORIL_LIBRARY=library)
        mode = config.split("-", 1)[1]
        self.run(config, self.fleet.poller.inside(
            [sys.executable, os.path.join(HERE, "poller.py"), "--mode", mode] +
            self.poller_args(plan, config, self.args.threads, self.args.rounds)), env=env)


def target_of(tree):
    """The tree's target and emulator, as its target-run.args gives them."""
    with open(os.path.join(tree, "target-run.args")) as f:
        words = [line.rstrip("\n") for line in f if line.strip()]
    target, _ = targets.Target.split_argv(words)
    return target


def poller_in(tree, windows):
    return os.path.join(tree, "bin", "fleet_poller.exe" if windows else "fleet_poller")


def plan_for(runner, config, plan):
    """The plan a configuration polls: the whole fleet, or without its switched-off terminals where the
    library's connect has no deadline."""
    fleet = runner.fleet
    if config not in NO_DEADLINE_CONFIGS or len(fleet.on) == len(fleet.plan):
        return plan
    print("fleet %s: %d switched-off terminals left out: no connect deadline in this library"
          % (config, len(fleet.plan) - len(fleet.on)), flush=True)
    return fleet.plan_file(fleet.on)


def run_configs(runner, configs, whole_plan, given_poller=None, given_target=None):
    for config in configs:
        plan = plan_for(runner, config, whole_plan)
        for control in (False, True) if runner.args.control else (False,):
            runner.control = control
            run_config(runner, config, plan, given_poller, given_target)
        runner.control = False


def run_config(runner, config, plan, given_poller=None, given_target=None):
    """One configuration's poller run (or its control run)."""
    tree = runner.tree(config)
    if config.startswith("python"):
        if runner.control:
            return
        if not os.path.exists(os.path.join(tree, "lib", "libVantoril.so")):
            print("fleet %s: skipped: %s not built" % (config, TREES[config]), flush=True)
            return
        runner.python(config, plan)
        return
    windows = config in targets.WINDOWS_TARGETS
    poller = given_poller or poller_in(tree, windows)
    if not os.path.exists(poller):
        print("fleet %s: skipped: %s not built" % (config, os.path.relpath(poller, ROOT)), flush=True)
        return
    target = given_target or target_of(tree)
    if config == "linux-root":
        runner.linux_root(plan, poller)
    elif config == "linux-user":
        runner.linux_user(plan, poller)
    elif windows:
        runner.wine(config, plan, poller, target)
    else:
        runner.arm(config, poller, target)


def main():
    target, argv = targets.Target.split_argv(sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--terminals", type=int, default=64)
    parser.add_argument("--threads", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--configs", default=",".join(ALL_CONFIGS))
    parser.add_argument("--icmp", default="auto", choices=("auto", "raw", "ping"),
                        help="the hand-made probe's socket (auto: raw where allowed, else ping; ping as "
                             "root admits group 0 to ping sockets in the poller's namespace)")
    parser.add_argument("--mix", default="all", choices=("all", "kernel"),
                        help="all: the four ICMP behaviours in turn; kernel: every terminal answers at once")
    parser.add_argument("--control", action="store_true",
                        help="also run each configuration with plain sockets on both sides (raw/raw)")
    parser.add_argument("--connect-ms", type=int, default=2000,
                        help="every connect's deadline, library and raw alike (0: none, the system's own)")
    parser.add_argument("--poller", help="the poller of the one tree given with --target")
    parser.add_argument("--root", default=ROOT)
    parser.add_argument("--results", help="a file for the lines, the details and the conditions")
    parser.add_argument("--output-dir", help="a folder for the probe's lines of each configuration")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    if not 1 <= args.terminals <= 240:
        parser.error("--terminals: 1 to 240")
    if not 1 <= args.threads <= 256 or not 1 <= args.rounds <= 100:
        parser.error("--threads: 1 to 256, --rounds: 1 to 100")
    if not 0 <= args.connect_ms <= 600000:
        parser.error("--connect-ms: 0 to 600000")
    configs = [c for c in args.configs.split(",") if c]
    unknown = [c for c in configs if c not in ALL_CONFIGS]
    if unknown:
        parser.error("unknown configuration: " + ", ".join(unknown))
    if target is not None:
        # One tree's test: its own configurations only.
        own = {"linux": ["linux-root", "linux-user"], "x86": ["x86"], "x64": ["x64"]}.get(target.name,
                                                                                          [target.name])
        configs = [c for c in configs if c in own] or own
    if os.geteuid() != 0:
        print("fleet: needs root (network namespaces); skipped")
        return 77
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
    fleet = Fleet(args.terminals, args.mix)
    runner = Runner(args, fleet)
    head = conditions()
    print(head, flush=True)
    try:
        started = time.monotonic()
        fleet.make()
        fleet.start_terminals(lifetime=7200)
        print("fleet: %d terminals up in %.0f s" % (len(fleet.plan), time.monotonic() - started), flush=True)
        plan = fleet.plan_file(fleet.plan)
        run_configs(runner, configs, plan, args.poller, target)
    except Skip as reason:
        print("fleet: skipped: %s" % reason)
        return 77
    finally:
        fleet.stop()
    if args.results:
        with open(args.results, "w") as f:
            f.write(head + "\nload average at end: %s\n" % " ".join(open("/proc/loadavg").read().split()[:3]))
            f.write("\n".join(runner.lines) + "\n")
    if runner.failed:
        print("fleet: not clean: " + ", ".join(runner.failed), flush=True)
    return 1 if args.check and runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
