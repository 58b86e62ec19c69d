#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Installs what the build and the tests need (only what is missing) and makes the project's own
# quiet, headless Wine prefix. Safe to run again: it does nothing when everything is in place.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix
          binutils-mingw-w64-x86-64 wine wine32:i386 wine64 cmake make googletest
          python3-pefile iproute2 tshark)
# The native tree: g++, clang with libFuzzer and the sanitizers' runtimes, readelf, setpriv.
packages+=(g++ clang-14 libclang-rt-14-dev binutils util-linux)
# The SDK: MSVC import libraries and MSVC-ABI consumers (LLVM), the Python package build, C# on Mono.
packages+=(clang lld llvm python3-setuptools python3-pip mono-mcs)
# ARM Linux: the cross compilers and qemu-user, which runs their test programs.
packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
# The packages: wheels (Debian's build and wheel, offline), venvs, Debian packages, pkg-config.
packages+=(python3-build python3-wheel python3-venv debhelper dpkg-dev fakeroot lintian pkgconf unzip)
# The ARM Debian packages: dpkg-shlibdeps reads the target's C library from its multiarch package.
packages+=(libc6:arm64 libc6:armhf)
# Package checks (twine), TLS peers for the bindings' tests (openssl), system-call counts (strace), the
# Python package's type hints (mypy).
packages+=(twine openssl strace mypy)
# The release's documented steps: Mono compiling against the NuGet package's netstandard2.0 assembly (its
# Facades/netstandard.dll), the sdist on a plain Python (the build's requirements as wheels); the licence
# lint of the tree (reuse).
packages+=(mono-devel python3-setuptools-whl python3-wheel-whl reuse)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  for arch in i386 arm64 armhf; do
    dpkg --print-foreign-architectures | grep -qx $arch || dpkg --add-architecture $arch
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/scripts/wine-session" prefix
# The Windows runtimes (node.exe, dotnet.exe) and koffi that the binding tests run on, from npm.
"$here/scripts/fetch-runtimes"
