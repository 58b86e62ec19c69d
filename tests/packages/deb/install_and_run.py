#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The Debian packages, built, unpacked into a throwaway root and used from there.

usage: install_and_run.py [--arch ARCH] SOURCE_DIR CMAKE [DEBS_DIR]

Without DEBS_DIR the packages are built first (scripts/package-deb, lintian included). Each .deb is
unpacked with dpkg -x into one temporary root; the example that libvantoril-dev carries is built there
with `pkg-config --cflags --libs vantoril` and with find_package(Vantoril), and each build, and qblcat of
vantoril-tools, runs against a plain echo server on 127.0.0.1: 1 MiB echoed, the receive time-out, a
refused connect with ECONNREFUSED. Each package's copyright file is DEP-5 with the MIT (Expat) licence
in full, and the maintainer is the project, at an address that names no one. A foreign ARCH (arm64,
armhf) cross-builds the packages and the example with its cross compiler and runs them under qemu-user;
README.Debian's quick starts, which name the native compiler, run in the native case only.
"""
import errno
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist"))
from check_licences import deb_problems  # noqa: E402
from plain_echo import refusing_port, start_echo_server  # noqa: E402

MEBIBYTE = 1 << 20
EXAMPLES = "usr/share/doc/libvantoril-dev/examples"
README = "usr/share/doc/libvantoril-dev/README.Debian"


def step(what, command, **options):
    print(f"== {what}: {' '.join(command)}", flush=True)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=300, **options)
    output = result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")
    print(output, flush=True)
    return result.returncode, output


def must(what, command, **options):
    code, output = step(what, command, **options)
    if code != 0:
        raise SystemExit(f"{what} failed with exit code {code}")
    return output


class Target:
    """The Debian architecture the packages are for, its compiler and how its programs start."""

    QEMU = {"arm64": "qemu-aarch64", "armhf": "qemu-arm"}

    def __init__(self, arch):
        def query(variable):
            command = ["dpkg-architecture", "-qDEB_HOST_" + variable] + (["-a", arch] if arch else [])
            return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()
        self.arch, self.multiarch, gnu_type = query("ARCH"), query("MULTIARCH"), query("GNU_TYPE")
        self.native = arch is None or arch == subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                             text=True, check=True).stdout.strip()
        self.compiler = "cc" if self.native else f"{gnu_type}-gcc"
        self.runner = [] if self.native else [self.QEMU[self.arch], "-L", f"/usr/{gnu_type}"]
        processor = {"arm64": "aarch64", "armhf": "arm"}.get(self.arch, "")
        self.cmake_options = [] if self.native else [
            "-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}", f"-DCMAKE_C_COMPILER={self.compiler}"]


def unpack(debs, root):
    names = sorted(os.path.basename(d).split("_")[0] for d in debs)
    if names != ["libvantoril-dev", "libvantoril1", "vantoril-tools"]:
        raise SystemExit(f"packages: {names}")
    for deb in debs:
        must(f"unpack {os.path.basename(deb)}", ["dpkg", "-x", deb, root])


def check_layout(root, libdir):
    files = [f"{libdir}/libVantoril.so.1.0.5", f"{libdir}/pkgconfig/vantoril.pc",
             f"{libdir}/cmake/Vantoril/VantorilConfig.cmake", "usr/include/Vantoril.h", "usr/bin/qblcat",
             "usr/share/man/man1/qblcat.1.gz", f"{EXAMPLES}/echo.c", f"{EXAMPLES}/CMakeLists.txt", README]
    links = {f"{libdir}/libVantoril.so.1": "libVantoril.so.1.0.5", f"{libdir}/libVantoril.so": "libVantoril.so.1"}
    missing = [f for f in files if not os.path.isfile(os.path.join(root, f))]
    wrong = [f for f, target in links.items()
             if not os.path.islink(os.path.join(root, f)) or os.readlink(os.path.join(root, f)) != target]
    if missing or wrong:
        raise SystemExit(f"missing {missing}, not links as they should be {wrong}")


# No person and no address that could reach someone: the project at a reserved, never-resolving domain.
MAINTAINER = "The Vantoril developers <developers@vantoril.invalid>"


def check_licence(debs, failures):
    for deb in debs:
        problems = deb_problems(deb)
        maintainer = subprocess.run(["dpkg-deb", "-f", deb, "Maintainer"], capture_output=True, text=True,
                                    check=True).stdout.strip()
        if maintainer != MAINTAINER:
            problems.append(f"{os.path.basename(deb)}: Maintainer is {maintainer!r}")
        print(f"{os.path.basename(deb)}: licence and maintainer {'ok' if not problems else problems}", flush=True)
        failures += problems


def expect(what, output, texts, failures):
    absent = [t for t in texts if t not in output]
    print(f"{what}: {'ok' if not absent else 'FAILED, no ' + repr(absent)}", flush=True)
    if absent:
        failures.append(what)


def run_example(what, program, environment, echo_port, refused_port, failures):
    code, output = step(f"{what}: 1 MiB", program + ["127.0.0.1", str(echo_port), str(MEBIBYTE)], env=environment)
    expect(f"{what}: 1 MiB echoed, then the time-out", output + f"exit {code}",
           [f"echoed {MEBIBYTE} bytes, intact", "time-out: nothing more within 300 ms", "exit 0"], failures)
    code, output = step(f"{what}: refused", program + ["127.0.0.1", str(refused_port), "10"], env=environment)
    expect(f"{what}: a refused connect", output + f"exit {code}",
           [f"connect failed: error {errno.ECONNREFUSED}", "exit 1"], failures)


def run_readme(root, environment, echo_port, refused_port, work, failures):
    """README.Debian's quick starts as written, with the throwaway root standing in for /."""
    text = open(os.path.join(root, README)).read()
    blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
    if len(blocks) != 2:
        raise SystemExit(f"README.Debian has {len(blocks)} shell blocks, not the two quick starts")
    for name, block in zip(("README pkg-config", "README CMake"), blocks):
        script = block.replace("/usr/", f"{root}/usr/")
        if "cmake -S" in script:
            script = script.replace("cmake -S", f"cmake -DCMAKE_PREFIX_PATH={root}/usr -S")
        for port, texts in ((echo_port, [f"echoed {MEBIBYTE} bytes, intact", "time-out: nothing more within 300 ms"]),
                            (refused_port, [f"connect failed: error {errno.ECONNREFUSED}"])):
            folder = tempfile.mkdtemp(dir=work)
            code, output = step(name, ["bash", "-eu", "-c", script.replace("7000", str(port))], cwd=folder,
                                env=environment)
            expect(f"{name} against port {port}", output, texts, failures)


def check_system_flags(environment, failures):
    """Installed in /, the flags are -lVantoril alone: no -I/usr/include (which breaks #include_next in
    C++), no -L of the system's library folder."""
    flags = must("pkg-config as installed", ["pkg-config", "--cflags", "--libs", "vantoril"], env=environment).split()
    if flags != ["-lVantoril"]:
        failures.append(f"pkg-config names the system's own folders: {flags}")


def main():
    arguments = sys.argv[1:]
    arch = None
    if arguments[:1] == ["--arch"]:
        arch, arguments = arguments[1], arguments[2:]
    source, cmake = arguments[:2]
    target = Target(arch)
    work = tempfile.mkdtemp(prefix="vantoril-deb-test-")
    server = start_echo_server()
    refused = refusing_port()
    failures = []
    try:
        debs_dir = arguments[2] if len(arguments) > 2 else os.path.join(work, "debs")
        if len(arguments) <= 2:
            must("build the packages", [sys.executable, os.path.join(source, "scripts", "package-deb"), "--arch",
                                         target.arch, "--out", debs_dir])
        root = os.path.join(work, "root")
        debs = sorted(glob.glob(os.path.join(debs_dir, f"*_{target.arch}.deb")))
        unpack(debs, root)
        check_licence(debs, failures)
        libdir = f"usr/lib/{target.multiarch}"
        check_layout(root, libdir)
        echo_port, refused_port = server.getsockname()[1], refused.getsockname()[1]
        # Only the root is searched: pkg-config's own folders and the system's libraries hold no Vantoril.
        # vantoril.pc names /usr, which pkg-config leaves out of the flags as the system's own folders;
        # in the root, the sysroot is put before them and they are kept.
        pc_folder = os.path.join(root, libdir, "pkgconfig")
        if target.native:  # the build machine's pkg-config knows the system folders of its own architecture
            check_system_flags(dict(os.environ, PKG_CONFIG_LIBDIR=pc_folder), failures)
        environment = dict(os.environ, PKG_CONFIG_LIBDIR=pc_folder, PKG_CONFIG_SYSROOT_DIR=root,
                           PKG_CONFIG_ALLOW_SYSTEM_CFLAGS="1", PKG_CONFIG_ALLOW_SYSTEM_LIBS="1",
                           LD_LIBRARY_PATH=os.path.join(root, libdir))
        examples = os.path.join(root, EXAMPLES)

        flags = must("pkg-config", ["pkg-config", "--cflags", "--libs", "vantoril"], env=environment).split()
        program = os.path.join(work, "echo-pkg-config")
        must("build with pkg-config", [target.compiler, "-std=c99", "-Wall", "-Wextra", "-Werror",
                                       os.path.join(examples, "echo.c"), "-o", program] + flags)
        run_example("pkg-config build", target.runner + [program], environment, echo_port, refused_port, failures)

        tree = os.path.join(work, "cmake-build")
        must("configure with find_package", [cmake, "-S", examples, "-B", tree, f"-DCMAKE_PREFIX_PATH={root}/usr"]
             + target.cmake_options)
        must("build with find_package", [cmake, "--build", tree])
        run_example("find_package build", target.runner + [os.path.join(tree, "echo")], environment, echo_port,
                    refused_port, failures)

        if target.native:
            run_readme(root, environment, echo_port, refused_port, work, failures)

        qblcat = target.runner + [os.path.join(root, "usr", "bin", "qblcat")]
        received = os.path.join(work, "received")
        expect("qblcat --version", must("qblcat --version", qblcat + ["--version"], env=environment),
               ["qblcat 1.0.5"], failures)
        code, output = step("qblcat", qblcat + ["127.0.0.1", str(echo_port), "-s", "hello", "-n", "5", "-o",
                                                received], env=environment)
        expect("qblcat echo into a file", output + f"exit {code}", ["received 5 bytes", "exit 0"], failures)
        if not os.path.isfile(received) or open(received, "rb").read() != b"hello":
            failures.append("qblcat -o wrote no echo")
    finally:
        server.close()
        refused.close()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: " + ", ".join(failures) if failures else "all ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
