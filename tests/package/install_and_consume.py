#!/usr/bin/python3
"""Installs a build tree into a temporary prefix, then configures, builds and runs a consumer of it.

usage: install_and_consume.py CMAKE BUILD_DIR TOOLCHAIN_FILE CONSUMER_SOURCE WINE_RUN

A toolchain file and a Wine runner of "-" stand for none: the native build, whose consumer runs as it is.
"""
import os
import shutil
import subprocess
import sys
import tempfile

LAYOUT = ["bin/Vantoril.dll", "include/Vantoril.h", "lib/libVantoril.dll.a", "lib/Vantoril.def",
          "lib/cmake/Vantoril/VantorilConfig.cmake", "lib/cmake/Vantoril/VantorilConfigVersion.cmake"]
NATIVE_LAYOUT = ["lib/libVantoril.so.1", "lib/libVantoril.so", "include/Vantoril.h",
                 "lib/cmake/Vantoril/VantorilConfig.cmake", "lib/cmake/Vantoril/VantorilConfigVersion.cmake"]


def step(what, command):
    # Output to a file, not a pipe: Wine services that the run may start keep their inherited handles
    # open, and a reader of a pipe would wait for them.
    print(f"== {what}: {' '.join(command)}", flush=True)
    with tempfile.TemporaryFile() as output:
        code = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                              timeout=90).returncode
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
    print(text, flush=True)
    if code != 0:
        raise SystemExit(f"{what} failed with exit code {code}")
    return text


def main():
    cmake, build, toolchain, consumer, wine_run = sys.argv[1:6]
    native = wine_run == "-"
    work = tempfile.mkdtemp(prefix="vantoril-package-")
    try:
        prefix = os.path.join(work, "prefix")
        step("install", [cmake, "--install", build, "--prefix", prefix])
        missing = [path for path in (NATIVE_LAYOUT if native else LAYOUT)
                   if not os.path.isfile(os.path.join(prefix, path))]
        if missing:
            raise SystemExit(f"not installed: {missing}")
        consumer_build = os.path.join(work, "consumer")
        toolchain_option = [] if toolchain == "-" else [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"]
        step("configure consumer", [cmake, "-S", consumer, "-B", consumer_build, f"-DCMAKE_PREFIX_PATH={prefix}",
                                    "-DCMAKE_BUILD_TYPE=Release"] + toolchain_option)
        step("build consumer", [cmake, "--build", consumer_build])
        program = os.path.join(consumer_build, "consumer" if native else "consumer.exe")
        output = step("run consumer", [program] if native else [wine_run, program])
        if "consumer: ok" not in output:
            raise SystemExit("the consumer did not report ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
