#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Checks Vantoril.lib against the DLL it imports from: one by-name import per exported name (but the
lookup-only aliases), the import symbol __imp_<name> bound to exactly that name, each import's ordinal
hint the DLL's ordinal of that name, and nothing else.

usage: check_implib.py VANTORIL_DLL VANTORIL_LIB
"""
import re
import struct
import subprocess
import sys

import pefile


def exported_ordinals(dll):
    """{name: ordinal} of the DLL's named exports."""
    image = pefile.PE(dll, fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    return {entry.name.decode(): entry.ordinal for entry in image.DIRECTORY_ENTRY_EXPORT.symbols if entry.name}


def ordinal_hints(lib):
    """{symbol: ordinal hint} of the short import objects in the library, read from the archive itself:
    llvm-readobj does not show the hint. A short import object starts with the signatures 0 and 0xFFFF;
    its hint is the 16-bit field at offset 16, its symbol the string after the 20-byte header."""
    data = open(lib, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit(f"{lib} is not an archive")
    hints = {}
    position = 8
    while position + 60 <= len(data):
        size = int(data[position + 48:position + 58])
        body = data[position + 60:position + 60 + size]
        if body[:4] == b"\0\0\xff\xff":
            hint = struct.unpack_from("<H", body, 16)[0]
            hints[body[20:].split(b"\0")[0].decode()] = hint
        position += 60 + size + (size & 1)
    return hints


def linked_names(exported):
    """What the import library holds: every exported name but the decorated aliases of plain ones (the
    64-bit DLL's _QBL_Connect@8 beside QBL_Connect), which are there for lookups only."""
    def alias(name):
        return re.fullmatch(r"_(\w+)@\d+", name) and re.fullmatch(r"_(\w+)@\d+", name).group(1) in exported
    return sorted(name for name in exported if not alias(name))


def imports_of(lib):
    """(dll, name type, import symbol, export name) of each short import object in the library."""
    text = subprocess.run(["llvm-readobj", "--coff-imports", lib], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    found = []
    for block in text.split("\nFile: ")[1:]:
        if "COFF-import-file" not in block:
            continue
        dll = block.splitlines()[0].strip()
        name_type = re.search(r"Name type: (\S+)", block).group(1)
        symbols = re.findall(r"Symbol: (\S+)", block)
        imp = next(s for s in symbols if s.startswith("__imp_"))
        found.append((dll, name_type, imp, imp[len("__imp_"):]))
    return found


def main():
    dll, lib = sys.argv[1:3]
    ordinals = exported_ordinals(dll)
    names = sorted(ordinals)
    imports = imports_of(lib)
    hints = ordinal_hints(lib)
    failures = []
    for module, name_type, imp, name in imports:
        print(f"{imp} -> {module}!{name} ({name_type}, hint {hints.get(name)})")
        if module != "Vantoril.dll" or name_type != "name":
            failures.append(f"{imp}: imported from {module} by {name_type}, not from Vantoril.dll by name")
        # The loader tries the hint first: a wrong one costs a search, and names a wrong ordinal to any
        # tool that imports by it.
        if name in ordinals and hints.get(name) != ordinals[name]:
            failures.append(f"{imp}: ordinal hint {hints.get(name)}, the DLL exports {name} at {ordinals[name]}")
    imported = sorted(name for _, _, _, name in imports)
    if imported != linked_names(names):
        failures.append(f"imports {imported}, the DLL exports {names}")
    # What an x86 client of the header links to, spelled out.
    if "_QBL_Connect@8" in linked_names(names) and ("Vantoril.dll", "name", "__imp__QBL_Connect@8", "_QBL_Connect@8") \
            not in imports:
        failures.append("__imp__QBL_Connect@8 does not import _QBL_Connect@8 by name")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
