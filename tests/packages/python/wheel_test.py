#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The Python package as its users get it: scripts/package-python run twice on the natives of the build
trees (same bytes), every wheel's tag and contents, then the Linux wheel installed by pip into a fresh
venv with no index and its README's quick start run as written against a plain echo server, a closed
port and a silent peer, and a 1 MiB echo through the installed package; then the sdist built and installed by pip
in another fresh venv from the local files alone, whose wheel loads the library by the system's search
(as an installed libvantoril1 is found) or VANTORIL_LIBRARY, and once more on a plain Python (a venv of
the python3 on PATH without Debian's packages) as packaging/examples/python/install-sdist.sh does it. Every artefact says MIT (License-Expression and
the LICENSE file, core metadata 2.4) and names the Python versions tested. No Windows CPython runs here:
the Windows wheels are checked by their contents and tags.

usage: wheel_test.py RID=LIBRARY|RID?=LIBRARY...     (RID?: left out when that tree was not built)
"""
import base64
import csv
import ctypes.util
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packages_common import ROOT, Peers, code_blocks, compare_builds, named_paths, run, stage_natives  # noqa: E402

VERSION = "1.0.5"
PYTHON = "/usr/bin/python3"
# Debian's wheels of pip's tools (python3-wheel-whl gives wheel's).
DEBIAN_WHEELS = "/usr/share/python-wheels"
# rid: (platform tag, or its start and machine for Linux; the library's name in the package; the image's
# machine: PE machine field, or ELF e_machine)
WINDOWS = {"win-x86": ("win32", 0x14C), "win-x64": ("win_amd64", 0x8664)}
LINUX = {"linux-x64": ("x86_64", 5, 62), "linux-arm64": ("aarch64", 17, 183), "linux-arm": ("armv7l", 17, 40)}
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(ROOT, "LICENSE"), "rb") as licence_file:
    LICENSE = licence_file.read()
TESTED_ON = f"Programming Language :: Python :: {sys.version_info.major}.{sys.version_info.minor}"


def check_core_metadata(what, text):
    """The licence as core metadata 2.4 declares it, and the classifiers."""
    head = text.split("\n\n", 1)[0].split("\n")
    assert head[0] == "Metadata-Version: 2.4", f"{what}: {head[0]}"
    fields = [line.split(": ", 1) for line in head[1:] if ": " in line]
    def values(name):
        return [value for key, value in fields if key == name]
    assert values("License-Expression") == ["MIT"] and values("License-File") == ["LICENSE"], f"{what}: {head}"
    assert values("License") == [] and not [c for c in values("Classifier") if c.startswith("License ::")], head
    wanted = {TESTED_ON, "Programming Language :: Python :: 3", "Typing :: Typed"}
    assert wanted <= set(values("Classifier")), f"{what}: classifiers {values('Classifier')}"
    # No invented home page, person or address.
    for field in ("Home-page", "Project-URL", "Author", "Author-email", "Maintainer", "Maintainer-email"):
        assert values(field) in ([], ["UNKNOWN"]), f"{what}: {field} {values(field)}"


def glibc_minor(library):
    dump = subprocess.run(["objdump", "-T", library], capture_output=True, text=True, check=True).stdout
    return [int(minor) for minor in re.findall(r"\bGLIBC_2\.(\d+)", dump)]


def expected_wheels(staged):
    """{wheel file name: (rid, library name inside, machine)}"""
    wanted = {}
    for rid, library in staged.items():
        if rid in WINDOWS:
            tag, machine = WINDOWS[rid]
            wanted[f"vantoril-{VERSION}-py3-none-{tag}.whl"] = (rid, "Vantoril.dll", machine)
        else:
            arch, oldest, machine = LINUX[rid]
            minor = max(glibc_minor(library) + [oldest])
            wanted[f"vantoril-{VERSION}-py3-none-manylinux_2_{minor}_{arch}.whl"] = (rid, "libVantoril.so.1", machine)
    return wanted


def machine_of(image):
    if image[:2] == b"MZ":
        offset = int.from_bytes(image[0x3C:0x40], "little")
        return int.from_bytes(image[offset + 4:offset + 6], "little")
    return int.from_bytes(image[18:20], "little")


def check_record(wheel, names):
    """RECORD lists every other entry with its size and sha256, as pip checks it on install."""
    record = next(name for name in names if name.endswith(".dist-info/RECORD"))
    rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(wheel.read(record).decode()))}
    for name in names:
        if name == record:
            continue
        data = wheel.read(name)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert rows.get(name) == [f"sha256={digest}", str(len(data))], f"RECORD is wrong for {name}"


def check_wheel(path, rid, inside, machine, source, readme):
    tag = os.path.basename(path)[len(f"vantoril-{VERSION}-"):-len(".whl")]
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        metadata = wheel.read(f"vantoril-{VERSION}.dist-info/WHEEL").decode()
        assert f"Tag: {tag}\n" in metadata and "Root-Is-Purelib: false\n" in metadata, metadata
        library = wheel.read(f"vantoril/{inside}")
        with open(source, "rb") as built:
            assert library == built.read(), f"{path}: vantoril/{inside} is not the {rid} library"
        assert machine_of(library) == machine, f"{path}: the library is for machine {machine_of(library):#x}"
        natives = [name for name in names if name.endswith((".dll", ".so")) or ".so." in name]
        assert natives == [f"vantoril/{inside}"], f"{path}: natives {natives}"
        check_record(wheel, names)
        metadata = wheel.read(f"vantoril-{VERSION}.dist-info/METADATA").decode()
        check_core_metadata(path, metadata)
        assert wheel.read(f"vantoril-{VERSION}.dist-info/licenses/LICENSE") == LICENSE, f"{path}: LICENSE differs"
        described = metadata.split("\n\n", 1)[1]
        assert described.strip() == readme.strip(), f"{path}: the long description is not README.md"
        # Every package path README names for this platform is in the wheel.
        windows = rid.startswith("win")
        for named in named_paths(readme, "vantoril/"):
            if named.endswith(".dll") == windows:
                assert named in names, f"{path}: README names {named}, which the wheel lacks"
    print(f"wheel {tag}: ok ({rid}, vantoril/{inside})")


def check_sdist(path):
    with tarfile.open(path) as sdist:
        names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
        licence = sdist.extractfile(f"vantoril-{VERSION}/LICENSE")
        assert licence is not None and licence.read() == LICENSE, "the sdist's LICENSE differs"
        check_core_metadata("the sdist", sdist.extractfile(f"vantoril-{VERSION}/PKG-INFO").read().decode())
    for wanted in ("README.md", "pyproject.toml", "setup.py", "vantoril/__init__.py", "vantoril/_library.py",
                   "vantoril/_connection.py", "vantoril/_errors.py", "vantoril/_output.py", "vantoril/aio.py",
                   "vantoril/py.typed", "examples/echo.py"):
        assert wanted in names, f"the sdist lacks {wanted}"
    assert not [n for n in names if n.endswith(".dll") or ".so" in n], "the sdist carries a native library"
    print("sdist: ok")


def pip_takes(work, out, env, wheel, inside):
    """pip installs a wheel of another platform for that platform (its tag is one pip knows), with the
    library inside the package."""
    tag = wheel[len(f"vantoril-{VERSION}-py3-none-"):-len(".whl")]
    target = os.path.join(work, "for-" + tag)
    run(f"pip for {tag}", ["pip", "install", "--no-index", "--no-deps", "--only-binary=:all:", "--platform", tag,
                           "--target", target, "--quiet", wheel], out, env)
    assert os.path.isfile(os.path.join(target, "vantoril", inside)), f"pip for {tag} installed no {inside}"


def install_and_run(work, out, wheel, readme):
    venv = os.path.join(work, "venv")
    subprocess.run([PYTHON, "-m", "venv", venv], check=True)
    env = {key: value for key, value in os.environ.items()
           if key not in ("VANTORIL_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(PATH=os.path.join(venv, "bin") + os.pathsep + env.get("PATH", ""), PYTHONDONTWRITEBYTECODE="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1", PIP_ROOT_USER_ACTION="ignore")
    shell = code_blocks(readme, "sh")
    install = next(line for block in shell for line in block.splitlines() if line.startswith("pip install"))
    platform = wheel[len(f"vantoril-{VERSION}-py3-none-"):-len(".whl")]
    run("README's install", install.replace("<platform>", platform), out, env, shell=True)
    return venv, env


def run_quick_start(work, venv, env, readme):
    shell = code_blocks(readme, "sh")

    app = os.path.join(work, "app")
    os.makedirs(app)
    quick_start = code_blocks(readme, "python")[0]
    with open(os.path.join(app, "client.py"), "w") as client:
        client.write(quick_start)
    command = next(line for block in shell for line in block.splitlines() if "client.py" in line)
    assert command.endswith(" 7000"), command
    with Peers() as peers:
        def client(what, port, **checks):
            run(f"quick start, {what}", command[:-len("7000")] + str(port), app, env, shell=True, **checks)
        client("echo", peers.echo_port, expect=["echoed: hello from Python"])
        client("refused", peers.closed_port, code=1, expect=["nothing listens on"])
        client("time-out", peers.silent_port, code=1, expect=["no answer within 2 s"])
        shutil.copy(os.path.join(HERE, "installed_check.py"), app)
        run("installed package", ["python3", "installed_check.py", str(peers.echo_port), str(peers.closed_port),
                                  str(peers.silent_port), venv], app, env, expect=["installed package: ok"])


def sdist_in_a_fresh_venv(work, sdist, readme, library):
    """The README's commands for the sdist, as written: a venv that sees Debian's setuptools and wheel, pip
    from the local file alone. Its wheel carries no library: it loads libVantoril.so.1 by the system's
    search (LD_LIBRARY_PATH stands in for an installed libvantoril1 here), or the file VANTORIL_LIBRARY names."""
    folder = os.path.join(work, "from-sdist")
    os.makedirs(folder)
    shutil.copy(sdist, folder)
    env = {key: value for key, value in os.environ.items()
           if key not in ("VANTORIL_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_LIBRARY_PATH")}
    # python3 is Debian's, whose site has python3-setuptools and python3-wheel.
    env.update(PYTHONDONTWRITEBYTECODE="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1",
               PIP_ROOT_USER_ACTION="ignore", PIP_CONFIG_FILE=os.devnull,
               PATH=os.path.dirname(PYTHON) + os.pathsep + env.get("PATH", ""))
    block = next(block for block in code_blocks(readme, "sh") if "tar.gz" in block)
    run("README's sdist install", block.strip().replace("\n", " && "), folder, env, shell=True)
    python = os.path.join(folder, "venv", "bin", "python")
    check = ("import os, vantoril; package = os.path.dirname(vantoril.__file__); "
             "assert not [n for n in os.listdir(package) if '.so' in n], os.listdir(package); "
             "print('loads', vantoril.candidates()[-1]); vantoril.Connection(); print('loaded')")
    natives = os.path.join(folder, "system")
    os.makedirs(natives)
    shutil.copy(library, os.path.join(natives, "libVantoril.so.1"))
    run("sdist's package, library by the system's search", [python, "-c", check], folder,
        dict(env, LD_LIBRARY_PATH=natives), expect=["loads libVantoril.so.1", "loaded"])
    run("sdist's package, VANTORIL_LIBRARY", [python, "-c", check], folder,
        dict(env, VANTORIL_LIBRARY=os.path.join(natives, "libVantoril.so.1")), expect=["loaded"])
    if ctypes.util.find_library("Vantoril"):
        print("(libvantoril1 is installed here: the case without a library is left out)")
        return
    run("sdist's package, no library", [python, "-c", check], folder, env, code=1,
        expect=["libvantoril1", "VANTORIL_LIBRARY"])


def sdist_on_a_plain_python(work, sdist, library):
    """packaging/examples/python/install-sdist.sh as the release's README gives it: the sdist into a venv
    of the python3 on PATH without any system site, offline, the build's requirements from a folder of
    wheels (Debian's own wheels of setuptools and wheel stand in for those a user downloads)."""
    folder = os.path.join(work, "plain-python")
    wheels = os.path.join(folder, "wheels")
    os.makedirs(wheels)
    shutil.copy(sdist, folder)
    # Nothing from the machine's pip settings (a folder of links among them): the wheels folder alone.
    env = {key: value for key, value in os.environ.items() if not key.startswith("PIP_")
           and key not in ("VANTORIL_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_LIBRARY_PATH")}
    env.update(PYTHONDONTWRITEBYTECODE="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1",
               PIP_ROOT_USER_ACTION="ignore", PIP_CONFIG_FILE=os.devnull)
    plain = shutil.which("python3", path=env.get("PATH"))
    # The plain Python's own bundle of setuptools, as it comes upstream (Debian's wheel of it is patched
    # for Debian's install layout, which only Debian's Python has), and Debian's wheel of wheel.
    bundled = subprocess.run([plain, "-c", "import ensurepip, os; print(os.path.dirname(ensurepip.__file__))"],
                             capture_output=True, text=True, check=True, env=env).stdout.strip()
    print(f"plain python: {plain}", flush=True)
    for name, where in (("setuptools", os.path.join(bundled, "_bundled")), ("wheel", DEBIAN_WHEELS)):
        found = sorted(n for n in os.listdir(where) if n.startswith(name + "-") and n.endswith(".whl")) \
            if os.path.isdir(where) else []
        assert found, f"no {name} wheel in {where} (scripts/setup.sh installs python3-wheel-whl)"
        shutil.copy(os.path.join(where, found[-1]), wheels)
    script = os.path.join(ROOT, "packaging", "examples", "python", "install-sdist.sh")
    run("the sdist on a plain Python", ["sh", script, os.path.basename(sdist), "wheels"], folder, env)
    python = os.path.join(folder, "venv", "bin", "python")
    check = ("import sys, vantoril; assert not [p for p in sys.path if 'dist-packages' in p], sys.path; "
             "vantoril.Connection(); print('loaded', vantoril.__file__)")
    run("the sdist on a plain Python, VANTORIL_LIBRARY", [python, "-c", check], folder,
        dict(env, VANTORIL_LIBRARY=library), expect=["loaded " + os.path.join(folder, "venv")])


def main():
    work = tempfile.mkdtemp(prefix="vantoril-wheels-")
    try:
        natives = os.path.join(work, "natives")
        staged = stage_natives(sys.argv[1:], natives)
        outs = [os.path.join(work, f"dist{i}") for i in (1, 2)]
        for out in outs:
            run("package-python", [os.path.join(ROOT, "scripts", "package-python"), "--natives", natives,
                                   "--out", out], work)
        compare_builds(*outs)
        wanted = expected_wheels(staged)
        written = sorted(os.listdir(outs[0]))
        assert written == sorted(list(wanted) + [f"vantoril-{VERSION}.tar.gz"]), f"written: {written}"
        with open(os.path.join(ROOT, "bindings", "python", "README.md"), encoding="utf-8") as file:
            readme = file.read()
        for name, (rid, inside, machine) in sorted(wanted.items()):
            check_wheel(os.path.join(outs[0], name), rid, inside, machine, staged[rid], readme)
        check_sdist(os.path.join(outs[0], f"vantoril-{VERSION}.tar.gz"))
        linux = next(name for name, (rid, _, _) in wanted.items() if rid == "linux-x64")
        venv, env = install_and_run(work, outs[0], linux, readme)
        for name, (rid, inside, _) in sorted(wanted.items()):
            if name != linux:
                pip_takes(work, outs[0], env, name, inside)
        run_quick_start(work, venv, env, readme)
        sdist_in_a_fresh_venv(work, os.path.join(outs[0], f"vantoril-{VERSION}.tar.gz"), readme, staged["linux-x64"])
        sdist_on_a_plain_python(work, os.path.join(outs[0], f"vantoril-{VERSION}.tar.gz"), staged["linux-x64"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("packages python: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
