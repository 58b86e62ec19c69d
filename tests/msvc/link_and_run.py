#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Builds msvc_client.c as an MSVC-ABI program against Vantoril.lib, with the default flags of clang and
lld-link, and runs it under Wine against the echo peer (run this under with_peer.py).

usage: link_and_run.py --target=ARCH --emulator=WORDS INCLUDE_DIR VANTORIL_LIB VANTORIL_DLL

The target's options (tests/support/target.py) name the architecture (x86, x64) and how its programs
start (under Wine).
"""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from msvc_tools import TRIPLES, kernel32_lib  # noqa: E402

sys.path.insert(0, os.path.join(here, "..", "support"))
import target as targets  # noqa: E402


def run(command, cwd):
    print("==", " ".join(command), flush=True)
    subprocess.run(command, cwd=cwd, check=True, stdin=subprocess.DEVNULL, timeout=120)


def main():
    target, (include_dir, vantoril_lib, vantoril_dll) = targets.Target.split_argv(sys.argv[1:])
    arch = target.name
    work = tempfile.mkdtemp(prefix="vantoril-msvc-")
    try:
        run(["clang", f"--target={TRIPLES[arch]}", "-ffreestanding", "-nostdlib", "-O2", "-Wall", "-Wextra",
             "-Werror", f"-I{include_dir}", "-c", os.path.join(here, "msvc_client.c"), "-o", "client.obj"], work)
        kernel32_lib(arch, work)
        run(["lld-link", "client.obj", vantoril_lib, "kernel32.lib", "/out:client.exe"], work)
        shutil.copy(vantoril_dll, work)
        # Output to a file: Wine's services may hold a pipe open after the program ends.
        with open(os.path.join(work, "out.txt"), "wb") as out:
            code = targets.run(target.command(os.path.join(work, "client.exe")), cwd=work, stdout=out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120).returncode
        with open(os.path.join(work, "out.txt"), "rb") as out:
            text = out.read().decode("utf-8", "replace")
        print(text)
        if code != 0 or "consumer: ok" not in text:
            raise SystemExit(f"the client failed (exit code {code})")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
