#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Builds a C# program against the NuGet package's assembly with Mono's compiler, and runs it on Linux:
#   sh build.sh PACKAGE PROGRAM.cs HOST PORT
# PACKAGE is Vantoril.<version>.nupkg unpacked (it is a zip). The assembly is built for netstandard2.0,
# so mcs needs Mono's netstandard facade beside the usual references (Debian: the mono-devel package).
set -eu
package=$1 program=$2
shift 2
mcs -r:Facades/netstandard.dll -r:"$package/lib/netstandard2.0/Vantoril.Net.dll" -out:program.exe "$program"
cp "$package/lib/netstandard2.0/Vantoril.Net.dll" .
LD_LIBRARY_PATH="$package/runtimes/linux-x64/native" mono program.exe "$@"
