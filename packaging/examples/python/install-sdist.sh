#!/bin/sh
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

# Installs the sdist into a new venv of a plain Python (one that has no Debian packages), offline:
#   sh install-sdist.sh SDIST WHEELS
# WHEELS is a folder that holds the build's requirements as wheels, setuptools (61 or later) and wheel,
# for example from `pip download setuptools wheel -d WHEELS` on a machine that is online. pip builds the
# sdist in an isolated environment of its own with them. Online, `pip install SDIST` alone does it all.
set -eu
python3 -m venv venv
venv/bin/pip install --no-index --find-links "$2" "$1"
