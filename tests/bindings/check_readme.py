#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""README's example of each binding is the example file that the binding tests run, word for word.

usage: check_readme.py SOURCE_DIR
"""
import os
import sys

EXAMPLES = [("csharp", "bindings/csharp/examples/Echo.cs"), ("python", "bindings/python/examples/echo.py"),
            ("js", "bindings/node/examples/echo.js")]


def main():
    source = sys.argv[1]
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    stale = []
    for language, path in EXAMPLES:
        with open(os.path.join(source, path), encoding="utf-8") as example:
            if f"```{language}\n{example.read()}```\n" not in readme:
                stale.append(path)
    for path in stale:
        print(f"README does not show {path} as it is")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
