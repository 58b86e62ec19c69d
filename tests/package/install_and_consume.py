#!/usr/bin/python3
"""Installs a build tree into a temporary prefix, then configures, builds and runs a consumer of it.

usage: install_and_consume.py --target=NAME --emulator=WORDS CMAKE BUILD_DIR TOOLCHAIN_FILE CONSUMER_SOURCE

The target's options (tests/support/target.py) name the target (x86, x64, linux, linux-arm64,
linux-armhf) and how its programs start (under Wine, qemu-user, or directly); TOOLCHAIN_FILE may be "-"
for the host's own compiler. The consumer runs with the environment it was given (with_peer.py names
the echo peer there).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target as targets  # noqa: E402

COMMON = ["include/Vantoril.h", "lib/cmake/Vantoril/VantorilConfig.cmake",
          "lib/cmake/Vantoril/VantorilConfigVersion.cmake"]
LAYOUT = {
    "x86": ["runtimes/win-x86/native/Vantoril.dll", "lib/x86/Vantoril.lib", "lib/x86/libVantoril.dll.a",
            "lib/x86/Vantoril.def", "bin/x86/qblcat.exe", "bin/x86/Vantoril.dll"],
    "x64": ["runtimes/win-x64/native/Vantoril.dll", "lib/x64/Vantoril.lib", "lib/x64/libVantoril.dll.a",
            "lib/x64/Vantoril.def", "bin/x64/qblcat.exe", "bin/x64/Vantoril.dll"],
    "linux": ["runtimes/linux-x64/native/libVantoril.so", "bin/linux/qblcat"],
    "linux-arm64": ["runtimes/linux-arm64/native/libVantoril.so", "bin/linux-arm64/qblcat"],
    "linux-armhf": ["runtimes/linux-arm/native/libVantoril.so", "bin/linux-armhf/qblcat"],
}


def step(what, command):
    # Output to a file, not a pipe: Wine services that the run may start keep their inherited handles
    # open, and a reader of a pipe would wait for them.
    print(f"== {what}: {' '.join(command)}", flush=True)
    with tempfile.TemporaryFile() as output:
        code = targets.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                           timeout=120).returncode
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
    print(text, flush=True)
    if code != 0:
        raise SystemExit(f"{what} failed with exit code {code}")
    return text


def main():
    target, (cmake, build, toolchain, consumer) = targets.Target.split_argv(sys.argv[1:])
    work = targets.work_folder("vantoril-package-")
    prefix = os.path.join(work, "prefix")
    step("install", [cmake, "--install", build, "--prefix", prefix])
    missing = [path for path in COMMON + LAYOUT[target.name] if not os.path.isfile(os.path.join(prefix, path))]
    if missing:
        raise SystemExit(f"not installed: {missing}")
    consumer_build = os.path.join(work, "consumer")
    configure = [cmake, "-S", consumer, "-B", consumer_build, f"-DCMAKE_PREFIX_PATH={prefix}",
                 "-DCMAKE_BUILD_TYPE=Release"]
    if toolchain != "-":
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    step("configure consumer", configure)
    step("build consumer", [cmake, "--build", consumer_build])
    program = os.path.join(consumer_build, "consumer.exe" if target.windows else "consumer")
    output = step("run consumer", target.command(program))
    if "consumer: ok" not in output:
        raise SystemExit("the consumer did not report ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
