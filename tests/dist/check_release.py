#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The whole release as make dist writes it: every file of dist/ byte-reproducible, SHA256SUMS over all
of them, the packages each target asks for, the licence in every artefact that scripts/dist makes itself
(check_licences.py; the ecosystems' packages are the test dist.licences's), every path that the user's README
names present where it says, and the README's Linux quick starts, and the x86-64 tarball's, run as
written against a plain echo server on 127.0.0.1.

usage: check_release.py SOURCE_DIR [TREE...]    (no TREE: every configured build tree of SOURCE_DIR)
"""
import errno
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_licences import release_problems  # noqa: E402
from plain_echo import refusing_port, start_echo_server  # noqa: E402

# The archive's top-level folders: a README word that starts with one of them is a path in the archive.
ARCHIVE_FOLDERS = ("include", "runtimes", "lib", "toolchains", "bin", "share", "examples", "bindings")
ARCHIVE_PATH = re.compile(r"(?<![\w/.-])(?:\$PWD/)?((?:%s)/[\w.<>/-]*)" % "|".join(ARCHIVE_FOLDERS))
RELEASE_FILE = re.compile(r"[\w.*-]+\.(?:whl|tgz|nupkg|deb|tar\.gz|zip)\b")
SYSTEM_PATH = re.compile(r"(?<![\w$])(/usr/[\w./-]+)")
# Which script makes each kind of release file.
MAKERS = {".whl": "package-python", ".tgz": "package-npm", ".nupkg": "package-nuget"}
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RIDS = {"linux-x64": "amd64", "linux-arm64": "arm64", "linux-arm": "armhf"}
# The one folder that the archive unpacks into; the README's paths are inside it.
TOP = "Vantoril-1.0.5"


def run(command, **options):
    print("==", " ".join(command), flush=True)
    return subprocess.run(command, stdin=subprocess.DEVNULL, timeout=1800, **options)


def files_of(folder):
    return sorted(os.listdir(folder))


def read(path):
    with open(path, "rb") as data:
        return data.read()


def check_reproducible(first, second, failures):
    names = sorted(set(files_of(first)) | set(files_of(second)))
    different = [n for n in names if not (os.path.isfile(os.path.join(first, n)) and os.path.isfile(os.path.join(
        second, n)) and read(os.path.join(first, n)) == read(os.path.join(second, n)))]
    print(f"two runs: {len(names)} files, {'all identical' if not different else 'DIFFERENT: ' + str(different)}")
    if different:
        failures.append(f"not reproducible: {different}")


def check_sums(dist, failures):
    listed = {}
    for line in open(os.path.join(dist, "SHA256SUMS")):
        digest, name = line.rstrip("\n").split("  ", 1)
        listed[name] = digest
    others = [n for n in files_of(dist) if n != "SHA256SUMS"]
    if sorted(listed) != others:
        failures.append(f"SHA256SUMS lists {sorted(listed)}, dist holds {others}")
    wrong = [n for n in others if n in listed and hashlib.sha256(read(os.path.join(dist, n))).hexdigest() != listed[n]]
    if wrong:
        failures.append(f"SHA256SUMS is wrong for {wrong}")


def inside(archive):
    """The archive's names within its one folder, as the README names them."""
    return [n[len(TOP) + 1:] for n in archive.namelist() if n.startswith(TOP + "/")]


def check_expected(dist, archive, failures):
    rids = sorted({n.split("/")[1] for n in inside(archive) if n.startswith("runtimes/linux-")})
    wanted = ["Vantoril-1.0.5.zip"] + [f"Vantoril-1.0.5-{rid}.tar.gz" for rid in rids]
    for rid in rids:
        wanted += [f"{p}_1.0.5_{RIDS[rid]}.deb" for p in ("libvantoril1", "libvantoril-dev", "vantoril-tools")]
    missing = [n for n in wanted if n not in files_of(dist)]
    for suffix, script in MAKERS.items():
        if not glob.glob(os.path.join(dist, "*" + suffix)):
            missing.append(f"*{suffix} of {script}")
    print(f"expected files: {'all there' if not missing else 'MISSING ' + str(missing)}")
    if missing:
        failures.append(f"missing from dist: {missing}")


def in_archive(path, names):
    pattern = re.escape(path.rstrip("/")).replace(r"\<", "<").replace(r"\>", ">")
    pattern = re.sub(r"<[\w-]+>", r"[^/]+", pattern)
    return any(re.fullmatch(pattern + r"(/.*)?", name) for name in names)


def deb_paths(dist):
    paths = set()
    for deb in glob.glob(os.path.join(dist, "*.deb")):
        listing = run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        paths.update(line.split()[5].lstrip(".").rstrip("/") for line in listing.splitlines())
    return paths


def check_readme_paths(readme, dist, archive, failures):
    names = inside(archive)
    missing = sorted({p for p in ARCHIVE_PATH.findall(readme) if not in_archive(p, names)})
    present = files_of(dist)
    for name in sorted(set(RELEASE_FILE.findall(readme))):
        if not glob.glob(os.path.join(dist, name)) and name not in present:
            missing.append(name)
    system = deb_paths(dist)
    missing += [p for p in sorted(set(SYSTEM_PATH.findall(readme))) if p.rstrip("/") not in system]
    checked = len(set(ARCHIVE_PATH.findall(readme))) + len(set(RELEASE_FILE.findall(readme)))
    print(f"README paths: {checked} checked, {'all there' if not missing else 'MISSING ' + str(missing)}")
    if missing:
        failures.append(f"README names what is not there: {missing}")


def unpack(readme, archive_path, folder, failures):
    """The README's own unpacking (unzip, so that the library's links are links), in a folder that holds
    the archive alone: it must make the release's one folder and nothing beside it."""
    os.makedirs(folder)
    shutil.copy2(archive_path, folder)
    (block,) = shell_blocks(readme, "Unpacking")
    run(["bash", "-euo", "pipefail", "-c", block], cwd=folder, check=True)
    made = sorted(set(files_of(folder)) - {os.path.basename(archive_path)})
    print(f"unpacked: {made}", flush=True)
    if made != [TOP]:
        failures.append(f"the archive unpacks into {made}, not one folder {TOP}")
    return os.path.join(folder, TOP)


def shell_blocks(readme, section):
    """The ```sh blocks of one README section."""
    text = readme.split(f"## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def run_quick_start(what, script, folder, texts, failures):
    result = run(["bash", "-euo", "pipefail", "-c", script], cwd=folder, capture_output=True, text=True)
    output = result.stdout + result.stderr + f"\nexit {result.returncode}"
    print(output, flush=True)
    absent = [t for t in texts if t not in output]
    print(f"{what}: {'ok' if not absent else 'FAILED, no ' + repr(absent)}", flush=True)
    if absent:
        failures.append(what)


def check_quick_starts(readme, archive_path, work, failures):
    folder = unpack(readme, archive_path, os.path.join(work, "unpacked"), failures)
    server, refused = start_echo_server(), refusing_port()
    try:
        port, closed = str(server.getsockname()[1]), str(refused.getsockname()[1])
        pkg_config, cmake = shell_blocks(readme, "Quick start: C on Linux")[:2]
        (qblcat,) = shell_blocks(readme, "Quick start: qblcat")
        run_quick_start("C with pkg-config", pkg_config.replace("7000", port), folder,
                        ["echoed 1048576 bytes, intact", "time-out: nothing more within 300 ms", "exit 0"], failures)
        run_quick_start("C with pkg-config, a refused connect", pkg_config.replace("7000", closed), folder,
                        [f"connect failed: error {errno.ECONNREFUSED}"], failures)
        run_quick_start("C with CMake", cmake.replace("7000", port), folder,
                        ["echoed 1048576 bytes, intact", "exit 0"], failures)
        run_quick_start("qblcat", qblcat.replace("7000", port), folder, ["received 5 bytes", "exit 0"], failures)
        if f"{TOP}/runtimes/win-x86/native/Vantoril.dll" in zipfile.ZipFile(archive_path).namelist():
            (windows,) = shell_blocks(readme, "Quick start: C on Windows")
            # Wine through the project's own prefix, as every Windows test runs.
            windows = windows.replace("wine ", os.path.join(SOURCE, "scripts", "wine-run") + " ")
            run_quick_start("C on Windows (mingw, under Wine)", windows.replace("7000", port), folder,
                            ["echoed 1048576 bytes, intact", "time-out: nothing more within 300 ms", "exit 0"],
                            failures)
            run_quick_start("C on Windows, a refused connect: the code survives the library's clean-up",
                            windows.replace("7000", closed), folder, ["connect failed: error 10061"], failures)
        reply = os.path.join(folder, "reply.bin")
        if not os.path.isfile(reply) or read(reply) != b"hello":
            failures.append("qblcat's quick start wrote no reply.bin with the echo")
    finally:
        server.close()
        refused.close()


def check_licences(dist, failures):
    """The release's own artefacts: the zip, the tarballs, the .debs."""
    problems = release_problems(dist)
    for problem in problems:
        print("  " + problem)
    if problems:
        failures.append(f"licence: {problems}")


def check_tarball_quick_start(dist, archive_path, work, failures):
    """The x86-64 tarball's README, as written: built with pkg-config and run through LD_LIBRARY_PATH,
    with the zip's example as the program."""
    tarball = os.path.join(dist, "Vantoril-1.0.5-linux-x64.tar.gz")
    if not os.path.isfile(tarball):
        return
    folder = os.path.join(work, "tarball")
    os.makedirs(folder)
    run(["tar", "-xzf", tarball, "-C", folder], check=True)
    top = os.path.join(folder, "Vantoril-1.0.5-linux-x64")
    with zipfile.ZipFile(archive_path) as archive, open(os.path.join(top, "echo.c"), "wb") as example:
        example.write(archive.read(f"{TOP}/examples/c/echo.c"))
    blocks = re.findall(r"```sh\n(.*?)```", open(os.path.join(top, "README.md")).read(), re.S)
    build = next((b for b in blocks if "pkg-config" in b), None)
    start = next((b for b in blocks if "LD_LIBRARY_PATH" in b), None)
    if build is None or start is None:
        failures.append("the tarball's README has no pkg-config build or LD_LIBRARY_PATH run")
        return
    server = start_echo_server()
    try:
        script = (build + start).replace("7000", str(server.getsockname()[1]))
        run_quick_start("tarball: pkg-config and LD_LIBRARY_PATH", script, top,
                        ["echoed 1048576 bytes, intact", "exit 0"], failures)
    finally:
        server.close()


def main():
    source, trees = sys.argv[1], sys.argv[2:]
    dist = [sys.executable, os.path.join(source, "scripts", "dist")]
    work = tempfile.mkdtemp(prefix="vantoril-release-")
    failures = []
    try:
        first, second = os.path.join(work, "first"), os.path.join(work, "second")
        for out in (first, second):
            run(dist + ["--out-dir", out] + trees, check=True)
        check_reproducible(first, second, failures)
        check_sums(first, failures)
        check_licences(first, failures)
        archive_path = os.path.join(first, "Vantoril-1.0.5.zip")
        readme = zipfile.ZipFile(archive_path).read(f"{TOP}/README.md").decode()
        with zipfile.ZipFile(archive_path) as archive:
            check_expected(first, archive, failures)
            check_readme_paths(readme, first, archive, failures)
        check_quick_starts(readme, archive_path, work, failures)
        check_tarball_quick_start(first, archive_path, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: " + "; ".join(failures) if failures else "release: all ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
