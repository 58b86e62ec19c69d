#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Checks the shared object as the dynamic linker sees it: exactly the eight functions (the six,
QBL_ConnectWithin and QBL_SetOutput) defined and exported, the soname libVantoril.so.1, no libraries needed beyond the C
library and its loader, and no C library symbol newer than glibc 2.17 (the wheels' manylinux tag, and
the oldest systems that load it).

    check_exports.py libVantoril.so
"""
import os
import re
import subprocess
import sys

# The newest glibc symbol version each architecture's library may need, which is what its wheel's
# manylinux tag says: 2.17 (manylinux2014: clock_gettime in libc on x86-64, the first aarch64 glibc);
# armhf's fcntl is versioned 2.28 (Debian 10, Raspberry Pi OS buster).
GLIBC_AT_MOST = {"ld-linux-armhf.so.3": (2, 28)}
GLIBC_DEFAULT = (2, 17)
EXPORTS = {"QBL_Connect", "QBL_ConnectWithin", "QBL_Disconnect", "QBL_SetTimeout", "QBL_Send", "QBL_Recv",
           "QBL_RecvExpectSizeData", "QBL_SetOutput"}


def readelf(*args):
    return subprocess.run(["readelf", "-W"] + list(args), capture_output=True, text=True, check=True,
                          timeout=30).stdout


def main():
    path = sys.argv[1]
    failures = []
    defined = {}
    for line in readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        # The ARM linkers put local section symbols (.init, .data) in the table too: no exports.
        if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND" and fields[4] != "LOCAL":
            defined[fields[7]] = (fields[3], fields[4], fields[5])
    if set(defined) != EXPORTS:
        failures.append("defined dynamic symbols %s" % sorted(defined))
    for name, (kind, bind, visibility) in defined.items():
        if (kind, bind, visibility) != ("FUNC", "GLOBAL", "DEFAULT"):
            failures.append("%s is %s %s %s" % (name, kind, bind, visibility))
    dynamic = readelf("-d", path)
    soname = re.findall(r"\(SONAME\).*\[(.*)\]", dynamic)
    if soname != ["libVantoril.so.1"]:
        failures.append("soname %r" % soname)
    needed = set(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic))
    if not needed <= {"libc.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "ld-linux-armhf.so.3"}:
        failures.append("needs %s" % sorted(needed))
    versions = {tuple(int(part) for part in version.split("."))
                for version in re.findall(r"@GLIBC_([0-9.]+)", readelf("--dyn-syms", path))}
    at_most = max([GLIBC_AT_MOST.get(name, GLIBC_DEFAULT) for name in needed] or [GLIBC_DEFAULT])
    if not versions or max(versions) > at_most:
        failures.append("needs glibc %s" % ".".join(map(str, max(versions, default=()))))
    link = os.path.join(os.path.dirname(path), "libVantoril.so")
    if os.path.realpath(link) != os.path.realpath(path):
        failures.append("libVantoril.so does not lead to %s" % path)
    for failure in failures:
        print("FAIL " + failure)
    print("exports: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
