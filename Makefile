# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Thin front over the CMake presets. Both targets first install what is missing and make the project's
# own Wine prefix, so they work on a fresh Debian machine (as root).
.PHONY: setup build demo test bench bench-arm fleet install dist clean fuzz

setup:
	scripts/setup.sh

build: setup
	cmake --preset mingw
	cmake --build --preset mingw
	cmake --preset mingw-x64
	cmake --build --preset mingw-x64
	cmake --preset linux
	cmake --build --preset linux
	cmake --preset linux-arm64
	cmake --build --preset linux-arm64
	cmake --preset linux-armhf
	cmake --build --preset linux-armhf

demo: build
	scripts/demo

test: build
	scripts/run-tests

test-long: build
	scripts/run-tests -L long

# The fuzzers for five minutes each (the default suite runs them for a few seconds).
fuzz: build
	ctest --test-dir build-linux -L fuzz --output-on-failure

# Pinned to two CPUs where there are at least 4; BENCH_ARGS="--pin 2,3", "--no-pin" or sections.
bench: build
	scripts/run-bench $(BENCH_ARGS)

# The Linux bench of the ARM trees under qemu-user: emulated timings, nothing to judge ARM hardware by.
bench-arm: build
	scripts/run-bench --arm

# The simulated fleet: 64 terminals in network namespaces, polled through each library beside raw
# sockets (needs root); FLEET_ARGS="--terminals 240 --threads 32 --rounds 3" or "--configs linux-root".
fleet: build
	scripts/run-fleet $(FLEET_ARGS)

install: build
	cmake --install build --prefix install

# The release in dist/: the archive from every build tree there is, the Linux tarballs, every package.
dist: build
	scripts/dist

clean:
	-scripts/wine-session stop
	rm -rf build build-x64 build-linux build-linux-arm64 build-linux-armhf install dist
