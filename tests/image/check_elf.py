#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Checks the shared object's image as the loader maps it: stripped and at most 18 KiB (x86-64), text and
read-only data in one segment (the smallest layout) with no segment both writable and executable, RELRO
with every binding made at load, no text relocations, no dynamic relocation that names one of the
library's own functions (its calls of its exports are bound inside it, not through the PLT or GOT), and
a stack that is not executable.

    check_elf.py libVantoril.so
"""
import os
import re
import subprocess
import sys

# A change that takes the file over pays for it elsewhere, or raises the ceiling on purpose. Raised from
# four pages (16 KiB) with QBL_ConnectWithin, whose code took the text segment past the point where the
# data segment, which RELRO ends at a page boundary, must start a page later in the file.
SIZE_AT_MOST = 18432


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True, check=True,
                          timeout=30).stdout


def segments(path):
    """(type, flags) of every program header."""
    found = []
    for line in readelf("-l", path).splitlines():
        fields = line.split()
        if fields and re.fullmatch(r"[A-Z_]+", fields[0]) and len(fields) >= 7 and fields[1].startswith("0x"):
            # Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg... Align: the flags are the letters.
            found.append((fields[0], "".join(f for f in fields[6:-1] if re.fullmatch(r"[RWE]+", f))))
    return found


def main():
    path = sys.argv[1]
    failures = []
    headers = segments(path)
    loads = [flags for kind, flags in headers if kind == "LOAD"]
    if loads != ["RE", "RW"]:
        failures.append("LOAD segments %s, wanted one R E and one RW" % loads)
    if any("W" in flags and "E" in flags for _, flags in headers):
        failures.append("a segment is both writable and executable: %s" % headers)
    if "GNU_RELRO" not in [kind for kind, _ in headers]:
        failures.append("no GNU_RELRO")
    stack = [flags for kind, flags in headers if kind == "GNU_STACK"]
    if stack != ["RW"]:
        failures.append("GNU_STACK %s, wanted RW" % stack)
    dynamic = readelf("-d", path)
    if "BIND_NOW" not in dynamic and not re.search(r"FLAGS_1.*\bNOW\b", dynamic):
        failures.append("bindings are not made at load (no BIND_NOW)")
    if "TEXTREL" in dynamic:
        failures.append("text relocations")
    own = [line.split()[-3] for line in readelf("-r", path).splitlines() if re.search(r"\bQBL_\w+ \+", line)]
    if own:
        failures.append("dynamic relocations name the library's own functions: %s" % own)
    # The ceiling counts 4 KiB pages: arm64's linker aligns its segments to 64 KiB.
    x86_64 = "X86-64" in readelf("-h", path)
    if x86_64 and os.path.getsize(path) > SIZE_AT_MOST:
        failures.append("%d bytes, over the ceiling of %d" % (os.path.getsize(path), SIZE_AT_MOST))
    sections = readelf("-S", path)
    if re.search(r"\.symtab\b", sections):
        failures.append("not stripped: a .symtab is there")
    for failure in failures:
        print("FAIL " + failure)
    print("image: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
