#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""A runner that target.py serves leaves nothing behind, however it ends.

    target_test.py --target=NAME --emulator=WORDS

Each case starts a runner (this file with --runner) that makes what the stress and ICMP runners make:
a work folder, a program in a process group of its own and, as root, a network namespace with a
resolver of its own and, for Wine targets, a Wine prefix with its wineserver inside the namespace. Once
the runner says what it made, the case ends it: SIGTERM, SIGINT, SIGKILL of its whole process tree (what
ctest's time-out does), or its own normal end. Then everything it made must be gone within a bound.
Exit status 0 when every case passes, 1 when one fails.
"""
import json
import os
import select
import signal
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import target as targets  # noqa: E402

READY_SECONDS = 240  # a Wine prefix made inside a namespace, on a slow machine
GONE_SECONDS = 60


# --- the runner under test -----------------------------------------------------------------------

def runner(argv):
    """Makes everything, reports it on stdout, then waits for its end (or ends itself: mode "end").
    The Wine prefix, the slow part, is made in mode "wait-wine" only."""
    target, (mode,) = targets.Target.split_argv(argv)
    made = {"work": targets.work_folder("vantoril-target-test-")}
    sleeper = targets.popen(["sleep", "600"], stdin=subprocess.DEVNULL)
    made["program"] = sleeper.pid
    if os.geteuid() == 0:
        namespace = targets.Namespace("vantoril-target-test-%d" % os.getpid(), resolver=True)
        if namespace.add():
            made["namespace"] = namespace.name
            made["etc"] = namespace.etc
            # A daemon in the namespace, out of the runner's process tree, as a wineserver is.
            subprocess.run(namespace.inside(["setsid", "-f", "sleep", "600"]), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            if target.wine and mode == "wait-wine":
                made["prefix"] = target.start_wine(namespace, made["work"])["WINEPREFIX"]
            made["inside"] = [int(pid) for pid in subprocess.run(["ip", "netns", "pids", namespace.name],
                                                                 capture_output=True, text=True).stdout.split()]
    print(json.dumps(made), flush=True)
    if mode == "end":
        return 0
    time.sleep(600)
    return 1


# --- the cases -----------------------------------------------------------------------------------

def descendants(pid):
    """The process tree below `pid`, as ctest's kill finds it: by parent process id."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_tree(process):
    for pid in descendants(process.pid) + [process.pid]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def namespaces():
    return subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout


def left_over(made):
    """What the runner made that is still there."""
    left = []
    if os.path.exists(made["work"]):
        left.append("work folder " + made["work"])
    if alive(made["program"]):
        left.append("program %d" % made["program"])
    if "namespace" in made and made["namespace"] in namespaces().split():
        left.append("namespace " + made["namespace"])
    if "etc" in made and os.path.exists(made["etc"]):
        left.append(made["etc"])
    for pid in made.get("inside", []):
        if alive(pid):
            left.append("process %d in the namespace" % pid)
    return left


def run_case(name, argv, mode, end):
    command = [sys.executable, os.path.abspath(__file__), "--runner"] + argv + [mode]
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    made = None
    try:
        ready, line = wait_for_line(process, READY_SECONDS)
        if not ready:
            print("FAIL %s: the runner said nothing within %d s (%r)" % (name, READY_SECONDS, line))
            return False
        made = json.loads(line)
        end(process)
        process.wait(timeout=GONE_SECONDS)
        deadline = time.monotonic() + GONE_SECONDS
        while left_over(made) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = left_over(made)
        print("%s %s: made %s; left %s" % ("ok" if not left else "FAIL", name, sorted(made), left), flush=True)
        return not left
    finally:
        if process.poll() is None:
            kill_tree(process)
            process.wait()


def wait_for_line(process, seconds):
    """Reads the runner's one line within `seconds`."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    if not ready:
        return False, ""
    line = process.stdout.readline()
    return bool(line.strip()), line


def main():
    if sys.argv[1:2] == ["--runner"]:
        return runner(sys.argv[2:])
    argv = sys.argv[1:]
    cases = [
        ("its normal end", "end", lambda process: None),
        ("SIGTERM", "wait-wine", lambda process: process.send_signal(signal.SIGTERM)),
        ("SIGKILL of its process tree (a ctest time-out)", "wait-wine", kill_tree),
        ("SIGINT (^C)", "wait", lambda process: process.send_signal(signal.SIGINT)),
    ]
    results = [run_case(name, argv, mode, end) for name, mode, end in cases]
    print("target: %s" % ("passed" if all(results) else "failed"))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
