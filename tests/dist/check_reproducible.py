#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The release archive is byte-reproducible: scripts/dist run twice on a build tree gives the same bytes,
and so does a second, fresh build of the packaged targets from the same sources in another folder. And it
unpacks into one folder named for the release (Vantoril-<version>/), never into the current folder.

usage: check_reproducible.py CMAKE SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE|-
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile


def run(command):
    print("==", " ".join(command), flush=True)
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, timeout=600)


def differences(left, right):
    """The entries whose bytes differ, to say what is not reproducible."""
    with zipfile.ZipFile(left) as a, zipfile.ZipFile(right) as b:
        names = sorted(set(a.namelist()) | set(b.namelist()))
        return [n for n in names if n not in a.namelist() or n not in b.namelist() or a.read(n) != b.read(n)]


def release_top(source):
    text = open(os.path.join(source, "CMakeLists.txt")).read()
    return "Vantoril-" + re.search(r"project\(Vantoril VERSION ([0-9.]+)", text).group(1)


def one_folder(archive_path, top, work):
    """Every entry lies in top/, and unzip into an empty folder makes top alone, with the README in it."""
    names = zipfile.ZipFile(archive_path).namelist()
    outside = [n for n in names if not n.startswith(top + "/")]
    folder = os.path.join(work, "unpacked")
    os.makedirs(folder)
    subprocess.run(["unzip", "-q", archive_path, "-d", folder], check=True, stdin=subprocess.DEVNULL, timeout=600)
    made = sorted(os.listdir(folder))
    ok = not outside and made == [top] and os.path.isfile(os.path.join(folder, top, "README.md"))
    print(f"layout: {len(names)} entries, unpacked: {made}, "
          f"{'one folder ' + top if ok else 'NOT one folder ' + top + ': outside ' + str(outside[:5])}", flush=True)
    return ok


def same(left, right, what):
    with open(left, "rb") as a, open(right, "rb") as b:
        if a.read() == b.read():
            print(f"{what}: identical", flush=True)
            return True
    print(f"{what}: DIFFERENT in {differences(left, right) or 'the archive itself'}", flush=True)
    return False


def main():
    cmake, source, build, toolchain = sys.argv[1:5]
    dist = [sys.executable, os.path.join(source, "scripts", "dist")]
    work = tempfile.mkdtemp(prefix="vantoril-reproducible-")
    try:
        first, second, fresh = (os.path.join(work, f"{name}.zip") for name in ("first", "second", "fresh"))
        run(dist + ["--out", first, build])
        run(dist + ["--out", second, build])
        tree = os.path.join(work, "tree")
        configure = [cmake, "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release", "-DVANTORIL_TESTS=OFF"]
        if toolchain != "-":
            configure.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        run(configure)
        run([cmake, "--build", tree, "-j4"])
        run(dist + ["--out", fresh, tree])
        ok = same(first, second, "two runs on one tree") & same(first, fresh, "a fresh build in another folder")
        ok &= one_folder(first, release_top(source), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
