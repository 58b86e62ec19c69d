#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Installs a build tree into a temporary prefix, checks its layout, then configures, builds and runs a
consumer of it.

usage: install_and_consume.py [--find prefix|dir] [--pkg-config] --target=NAME --emulator=WORDS CMAKE BUILD_DIR
                              TOOLCHAIN_FILE CONSUMER_SOURCE

The target's options (tests/support/target.py) name the target (x86, x64, linux, linux-arm64,
linux-armhf) and how its programs start (under Wine, qemu-user, or directly). TOOLCHAIN_FILE is "-" for the host's own compiler, or a path, where a path
that starts with "@/" names a file inside the installed prefix (the toolchains it ships). --find says how
the consumer is told of the prefix: CMAKE_PREFIX_PATH (prefix, the default) or Vantoril_DIR (dir, for a
toolchain that re-roots every package search). --pkg-config builds the consumer's C file a second time,
with the compiler and the flags of `pkg-config --cflags --libs vantoril`. The consumer runs with the environment it was
given (with_peer.py names the echo peer there).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

COMMON = ["include/Vantoril.h", "lib/cmake/Vantoril/VantorilConfig.cmake",
          "lib/cmake/Vantoril/VantorilConfigVersion.cmake"]
LAYOUT = {
    "x86": ["runtimes/win-x86/native/Vantoril.dll", "lib/x86/Vantoril.lib", "lib/x86/libVantoril.dll.a",
            "lib/x86/Vantoril.def", "bin/x86/qblcat.exe", "bin/x86/Vantoril.dll",
            "toolchains/i686-w64-mingw32.cmake"],
    "x64": ["runtimes/win-x64/native/Vantoril.dll", "lib/x64/Vantoril.lib", "lib/x64/libVantoril.dll.a",
            "lib/x64/Vantoril.def", "bin/x64/qblcat.exe", "bin/x64/Vantoril.dll",
            "toolchains/x86_64-w64-mingw32.cmake"],
}
# Every Linux target (x86-64, and ARM when its tree is there) installs into the GNU directories, with the
# soname and development names of the shared object as links (not copies).
LINUX_TARGETS = ["linux", "linux-arm64", "linux-armhf"]
LAYOUT.update({target: ["lib/libVantoril.so.1.0.5", "lib/pkgconfig/vantoril.pc", "bin/qblcat",
                        "share/man/man1/qblcat.1"] for target in LINUX_TARGETS})
LINUX_LINKS = {"lib/libVantoril.so.1": "libVantoril.so.1.0.5", "lib/libVantoril.so": "libVantoril.so.1"}


def step(what, command, env=None):
    # Output to a file, not a pipe: Wine services that the run may start keep their inherited handles
    # open, and a reader of a pipe would wait for them.
    print(f"== {what}: {' '.join(command)}", flush=True)
    with tempfile.TemporaryFile() as output:
        code = targets.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                           timeout=120, env=env).returncode
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
    print(text, flush=True)
    if code != 0:
        raise SystemExit(f"{what} failed with exit code {code}")
    return text


def check_layout(prefix, target):
    missing = [path for path in COMMON + LAYOUT[target] if not os.path.isfile(os.path.join(prefix, path))]
    if missing:
        raise SystemExit(f"not installed: {missing}")
    for link, points_to in (LINUX_LINKS if target in LINUX_TARGETS else {}).items():
        path = os.path.join(prefix, link)
        if not os.path.islink(path) or os.readlink(path) != points_to:
            raise SystemExit(f"{link} is not a link to {points_to}")


def expect_ok(output):
    if "consumer: ok" not in output:
        raise SystemExit("the consumer did not report ok")


def build_with_cmake(options, prefix, work):
    consumer_build = os.path.join(work, "consumer")
    where = (f"-DCMAKE_PREFIX_PATH={prefix}" if options.find == "prefix"
             else f"-DVantoril_DIR={prefix}/lib/cmake/Vantoril")
    configure = [options.cmake, "-S", options.consumer, "-B", consumer_build, where, "-DCMAKE_BUILD_TYPE=Release"]
    if options.toolchain != "-":
        toolchain = options.toolchain
        if toolchain.startswith("@/"):
            toolchain = os.path.join(prefix, toolchain[2:])
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    step("configure consumer", configure)
    step("build consumer", [options.cmake, "--build", consumer_build])
    return os.path.join(consumer_build, "consumer" if options.target in LINUX_TARGETS else "consumer.exe")


def build_with_pkg_config(options, prefix, work):
    environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    flags = step("pkg-config", ["pkg-config", "--cflags", "--libs", "vantoril"], environment).split()
    program = os.path.join(work, "consumer-pkg-config")
    step("build consumer with pkg-config",
         ["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", os.path.join(options.consumer, "consumer.c"), "-o",
          program] + flags)
    return program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--find", choices=["prefix", "dir"], default="prefix")
    parser.add_argument("--pkg-config", action="store_true")
    targets.Target.add_arguments(parser)
    for name in ("cmake", "build", "toolchain", "consumer"):
        parser.add_argument(name)
    options = parser.parse_args()
    target = targets.Target.from_args(options)
    options.target = target.name
    work = tempfile.mkdtemp(prefix="vantoril-package-")
    try:
        prefix = os.path.join(work, "prefix")
        step("install", [options.cmake, "--install", options.build, "--prefix", prefix])
        check_layout(prefix, options.target)
        program = build_with_cmake(options, prefix, work)
        expect_ok(step("run consumer", target.command(program)))
        if options.pkg_config:
            program = build_with_pkg_config(options, prefix, work)
            environment = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
            expect_ok(step("run the pkg-config consumer", target.command(program), environment))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
