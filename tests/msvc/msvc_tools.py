# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""What an MSVC-ABI build needs here besides clang and lld-link: the target triples, and an import
library for the few kernel32 functions a test client declares (there is no Windows SDK on this machine).
"""
import os
import subprocess

TRIPLES = {"x86": "i686-pc-windows-msvc", "x64": "x86_64-pc-windows-msvc"}

# Name and argument bytes: x86 imports are decorated stdcall symbols bound to the plain export names.
KERNEL32 = [("GetStdHandle", 4), ("WriteFile", 20), ("GetEnvironmentVariableA", 12), ("ExitProcess", 4)]


def kernel32_lib(arch, folder):
    """Writes folder/kernel32.lib; llvm-dlltool -k imports _Name@N by the name Name."""
    decorate = arch == "x86"
    lines = ['LIBRARY "KERNEL32.dll"', "EXPORTS"]
    lines += [f"    {name}@{size}" if decorate else f"    {name}" for name, size in KERNEL32]
    with open(os.path.join(folder, "kernel32.def"), "w") as definition:
        definition.write("\n".join(lines) + "\n")
    machine = "i386" if arch == "x86" else "i386:x86-64"
    subprocess.run(["llvm-dlltool", "-m", machine, "-k", "-d", "kernel32.def", "-l", "kernel32.lib"],
                   cwd=folder, check=True, timeout=60)
    return os.path.join(folder, "kernel32.lib")
