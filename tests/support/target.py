#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""How a test starts a program of the target under test, and how it leaves nothing behind.

Every runner takes the two options that the build tree gives it (VANTORIL_TARGET_RUN in the top
CMakeLists.txt, also written to TREE/target-run.args):

  --target=NAME     x86 or x64 (the DLLs, under Wine), linux, linux-arm64 or linux-armhf
  --emulator=WORDS  the tree's emulator as shell words: scripts/wine-run, qemu-aarch64 -L /usr/...,
                    or nothing: the program runs directly

    target = Target.from_args(args)          # or Target.split_argv(sys.argv[1:])
    run(target.command(program, "arg"), stdout=...)     # like subprocess.run

Clean-up: `protect()` (called by from_args) makes SIGTERM, SIGINT and SIGHUP end the runner through its
`finally` blocks and `with` exits, as a normal end does. What outlives a runner killed outright (ctest's
time-out sends SIGKILL to the test's process tree: a namespace, a Wine prefix, a wineserver, which is a
daemon, stay) is registered with a guardian process outside that tree, which undoes whatever is still
registered when the runner is gone. Programs started by `run` and `popen` get a process group of their
own, which is killed when the runner leaves, however it leaves.

As a program: target.py @TREE/target-run.args PROGRAM [ARGS...] runs a program of that tree's target;
target.py --in-namespace NAME -- COMMAND... runs a command in a network namespace of its own (run-bench).
"""
import argparse
import atexit
import itertools
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WINDOWS_TARGETS = ("x86", "x64")
STEP_SECONDS = 30


# --- what a clean-up step does (the runner and the guardian share it) -------------------------------

def carry_out(step):
    """Does one clean-up step; every failure is ignored, since what it removes may be gone already."""
    kind = step["kind"]
    try:
        if kind == "group":
            end_group(step["pgid"], grace=2.0)
        elif kind == "command":
            subprocess.run(step["command"], env=step.get("env"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=STEP_SECONDS)
        elif kind == "netns":
            remove_netns(step["name"])
        elif kind == "tree":
            shutil.rmtree(step["path"], ignore_errors=True)
        elif kind == "empty-dir":
            os.rmdir(step["path"])
    except (OSError, subprocess.SubprocessError):
        pass


def end_group(pgid, grace):
    """SIGTERM to a process group, then SIGKILL to what is left of it after `grace` seconds."""
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        try:
            # The leader may be this process's own child: reaped, it no longer counts as in the group.
            os.waitpid(pgid, os.WNOHANG)
        except ChildProcessError:
            pass
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def remove_netns(name):
    """Ends whatever still runs in a namespace of ours (a test started it), then removes the namespace."""
    pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True,
                          timeout=STEP_SECONDS).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=STEP_SECONDS)


# --- the guardian -----------------------------------------------------------------------------------

class Guard:
    """The clean-up steps still to do, in the runner and, through a pipe, in the guardian.

    push() registers a step and returns its token; done(token) does it now and forgets it. At the
    runner's end (exit or a signal that protect() handles) what is left is done in reverse order; if the
    runner dies without that, the guardian sees its pipe close and does the same."""

    def __init__(self):
        self.steps = {}
        self.tokens = itertools.count(1)
        self.pipe = None

    def start_guardian(self):
        if self.pipe is not None:
            return
        read_end, write_end = os.pipe()
        # The guardian forks again at once and its first process ends: the one left is no descendant of
        # the runner, so a kill of the runner's process tree does not reach it. Its standard streams are
        # /dev/null, so that it holds no test output pipe open.
        starter = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--guardian"], stdin=read_end,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(read_end)
        starter.wait(timeout=STEP_SECONDS)
        self.pipe = os.fdopen(write_end, "w", buffering=1)
        for token, step in sorted(self.steps.items()):
            self.tell("push", token, step)

    def tell(self, *message):
        if self.pipe is not None:
            try:
                self.pipe.write(json.dumps(message) + "\n")
            except OSError:
                pass

    def push(self, **step):
        token = next(self.tokens)
        self.steps[token] = step
        self.tell("push", token, step)
        return token

    def forget(self, token):
        if self.steps.pop(token, None) is not None:
            self.tell("pop", token)

    def done(self, token):
        step = self.steps.get(token)
        if step is not None:
            carry_out(step)
            self.forget(token)

    def finish(self):
        for token in sorted(self.steps, reverse=True):
            self.done(token)


GUARD = Guard()


def guardian():
    """The guardian's own loop: steps come and go on standard input; at its end, do what is left."""
    if os.fork() != 0:
        os._exit(0)
    # Not the runner's terminal's business either: ^C on the terminal is for the runner to handle.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    steps = {}
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message[0] == "push":
            steps[message[1]] = message[2]
        elif message[0] == "pop":
            steps.pop(message[1], None)
    for token in sorted(steps, reverse=True):
        carry_out(steps[token])


class Stopped(SystemExit):
    """The runner was asked to stop (SIGTERM, SIGINT, SIGHUP)."""


def protect():
    """Makes a stop request end the runner through its clean-up, and cleans up at every end."""
    if getattr(protect, "done", False):
        return
    protect.done = True

    def stop(number, _frame):
        # A second request while the clean-up runs is not allowed to cut it short.
        for other in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(other, signal.SIG_IGN)
        raise Stopped(128 + number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop)
    atexit.register(GUARD.finish)


# --- starting programs ------------------------------------------------------------------------------

def popen(command, **kwargs):
    """subprocess.Popen in a process group of its own, which is ended when the runner leaves."""
    GUARD.start_guardian()
    process = subprocess.Popen(command, start_new_session=True, **kwargs)
    process.guard_token = GUARD.push(kind="group", pgid=process.pid)
    return process


def signal_group(pgid, number):
    try:
        os.killpg(pgid, number)
    except (ProcessLookupError, PermissionError):
        pass


def finish(process, grace=5.0):
    """Ends a process that popen started (SIGTERM to its group, SIGKILL after `grace` seconds), and
    whatever is left of its group once it has ended. Once only: a later call would signal a group number
    that may have been given to another process since."""
    if getattr(process, "finished", False):
        return
    if process.poll() is None:
        signal_group(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            signal_group(process.pid, signal.SIGKILL)
            process.wait()
    signal_group(process.pid, signal.SIGKILL)
    process.finished = True
    GUARD.forget(getattr(process, "guard_token", None))


def run(command, timeout=None, check=False, input=None, capture_output=False, **kwargs):
    """subprocess.run, with the program in a process group of its own that is ended with it (a time-out
    ends the whole group, not only the first process)."""
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    if capture_output:
        kwargs.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process = popen(command, **kwargs)
    try:
        stdout, stderr = process.communicate(input, timeout=timeout)
    finally:
        finish(process)
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    if check:
        result.check_returncode()
    return result


def call(command, timeout=None, **kwargs):
    return run(command, timeout=timeout, **kwargs).returncode


class Target:
    def __init__(self, name, emulator=()):
        self.name = name
        self.emulator = list(emulator)
        self.windows = name in WINDOWS_TARGETS
        # The Windows targets run under Wine here.
        self.wine = self.windows

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--target", required=True, help="x86, x64, linux, linux-arm64, linux-armhf")
        parser.add_argument("--emulator", default="", help="the tree's emulator as shell words")

    @classmethod
    def from_args(cls, args):
        protect()
        return cls(args.target, shlex.split(args.emulator))

    @classmethod
    def split_argv(cls, argv):
        """Takes --target=... and --emulator=... from the front of argv; yields the target (or None if
        there are none) and the rest."""
        options = {}
        rest = list(argv)
        while rest and rest[0].split("=", 1)[0] in ("--target", "--emulator") and "=" in rest[0]:
            key, value = rest.pop(0)[2:].split("=", 1)
            options[key] = value
        if "target" not in options:
            protect()
            return None, rest
        options.setdefault("emulator", "")
        return cls.from_args(argparse.Namespace(**options)), rest

    def command(self, program, *arguments):
        """The command line that starts a program of the target."""
        return self.emulator + [program] + list(arguments)

    # Wine makes the sockets in wineserver, so a Wine program in a namespace needs a wineserver of its
    # own there, with a prefix that no other server uses.
    def start_wine(self, namespace, work, boot_seconds=180):
        """For Wine targets: a prefix under `work` and its wineserver inside `namespace`, stopped when
        the runner leaves. Yields the environment the target's programs run with there."""
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if not self.wine:
            return env
        prefix = os.path.join(work, "wineprefix")
        env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(prefix)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        GUARD.start_guardian()
        # Undone before the namespace is: the server is told to stop, then waited for.
        namespace.tokens.append(GUARD.push(kind="command", command=["wineserver", "-w"], env=env))
        namespace.tokens.append(GUARD.push(kind="command", command=namespace.inside(["wineserver", "-k"]),
                                           env=env))
        started = subprocess.run(namespace.inside(["wineserver", "-p"]), timeout=STEP_SECONDS,
                                 **quiet).returncode
        if started != 0:
            raise RuntimeError("wineserver -p in the namespace exited with %d" % started)
        with open(os.path.join(work, "wineboot.log"), "wb") as log:
            run(namespace.inside(["wineboot", "-i"]), env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                timeout=boot_seconds)
        return env


class Namespace:
    """A network namespace of the runner's own, with its loopback up; with `resolver`, name lookups in it
    go to 127.0.0.1 (where nothing listens) and its hosts file names only this machine. Removed, with
    everything running in it, when the runner leaves or on remove()."""

    def __init__(self, name, resolver=False):
        self.name = name
        self.resolver = resolver
        self.etc = "/etc/netns/" + name
        self.tokens = []

    def inside(self, command):
        return ["ip", "netns", "exec", self.name] + list(command)

    def add(self):
        GUARD.start_guardian()
        if subprocess.call(["ip", "netns", "add", self.name], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            return False
        self.tokens.append(GUARD.push(kind="netns", name=self.name))
        if self.resolver:
            if not os.path.isdir("/etc/netns"):
                os.makedirs("/etc/netns", exist_ok=True)
                # Last, and only if no other namespace's files are there by then.
                self.tokens.insert(0, GUARD.push(kind="empty-dir", path="/etc/netns"))
            os.makedirs(self.etc, exist_ok=True)
            self.tokens.append(GUARD.push(kind="tree", path=self.etc))
            with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
            with open(os.path.join(self.etc, "hosts"), "w") as f:
                # Wine's first start looks the machine's own name up.
                f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % socket.gethostname())
        if subprocess.call(self.inside(["ip", "link", "set", "lo", "up"])) != 0:
            raise RuntimeError("the loopback of namespace %s did not come up" % self.name)
        return True

    def remove(self):
        for token in reversed(self.tokens):
            GUARD.done(token)
        self.tokens = []


# A TCP listener on 127.0.0.1 for `python3 -c`: prints its port, then accepts and closes each
# connection (at most 1000, within 60 s of quiet).
ACCEPT_AND_CLOSE = r"""
import socket
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(128)
listener.settimeout(60)
print(listener.getsockname()[1], flush=True)
try:
    for _ in range(1000):
        listener.accept()[0].close()
except OSError:
    pass
"""

# An address that nobody has. With a permanent neighbour entry for it, echo requests and SYNs to it go out
# and nothing ever answers, as for a switched-off host (without the entry ARP fails after about 3 s with
# EHOSTUNREACH instead).
SWITCHED_OFF = "198.18.77.2"


def switch_off(namespace, device):
    """Makes SWITCHED_OFF a switched-off host behind `device` of the namespace named; True when it did."""
    return call(["ip", "-n", namespace, "neigh", "add", SWITCHED_OFF, "lladdr", "02:00:00:00:00:77", "dev", device,
                 "nud", "permanent"], timeout=30, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL) == 0


def switched_off_namespace(name, names=()):
    """A namespace of its own resolver (see Namespace) with a veth pair whose far end leads to SWITCHED_OFF,
    and `names` for 127.0.0.1 in its hosts file; None when no namespace can be made here."""
    namespace = Namespace(name, resolver=True)
    if not namespace.add():
        return None
    for step in (["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                 ["addr", "add", "198.18.77.1/24", "dev", "v0"], ["link", "set", "v0", "up"],
                 ["link", "set", "v1", "up"]):
        run(["ip", "-n", namespace.name] + step, check=True, capture_output=True, timeout=30)
    if not switch_off(namespace.name, "v0"):
        raise RuntimeError("cannot add the switched-off host's neighbour entry in " + namespace.name)
    with open(os.path.join(namespace.etc, "hosts"), "a") as hosts:
        hosts.writelines("127.0.0.1 %s\n" % host for host in names)
    return namespace


def work_folder(prefix):
    """A temporary folder, removed when the runner leaves."""
    GUARD.start_guardian()
    path = tempfile.mkdtemp(prefix=prefix)
    GUARD.push(kind="tree", path=path)
    return path


def run_in_namespace(name, command):
    """Runs a command in a network namespace made for it (its loopback, name lookups that stay inside)
    and removed after it with whatever still runs there, however it ends. VANTORIL_NETNS names the
    namespace for the command; it is empty when none could be made, and the command then runs in the
    machine's network."""
    protect()
    namespace = Namespace(name, resolver=True)
    made = namespace.add()
    env = dict(os.environ, VANTORIL_NETNS=name if made else "")
    try:
        return call(namespace.inside(command) if made else command, env=env)
    finally:
        namespace.remove()


def main():
    if sys.argv[1:] == ["--guardian"]:
        guardian()
        return 0
    if sys.argv[1:2] == ["--in-namespace"] and len(sys.argv) > 4 and sys.argv[3] == "--":
        return run_in_namespace(sys.argv[2], sys.argv[4:])
    parser = argparse.ArgumentParser(fromfile_prefix_chars="@", description="Runs a program of a target.")
    Target.add_arguments(parser)
    parser.add_argument("program")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    target = Target.from_args(args)
    return call(target.command(args.program, *args.arguments))


if __name__ == "__main__":
    sys.exit(main())
