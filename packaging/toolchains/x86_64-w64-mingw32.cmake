# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# A mingw-w64 toolchain for programs that use the 64-bit Vantoril.dll:
#   cmake -DCMAKE_TOOLCHAIN_FILE=<this file> -DCMAKE_PREFIX_PATH=<the Vantoril folder>
# then finds the package (find_package(Vantoril)).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Libraries and headers from the target's own root only, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages in the target's root and where CMAKE_PREFIX_PATH says: a toolchain that searches the root
# ONLY re-roots CMAKE_PREFIX_PATH under /usr/x86_64-w64-mingw32, where Vantoril is not.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
