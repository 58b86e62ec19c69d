#!/usr/bin/python3
"""The Python package's choice of loader and names for each platform, where no Windows Python runs: on a
stand-in for ctypes' loaders, which records how the library was opened and which names were looked up.

usage: python_names_test.py BINDINGS_PYTHON_DIR
"""
import ctypes
import sys
from unittest import mock

sys.path.insert(0, sys.argv[1])
from vantoril import _library  # noqa: E402

DECORATED = ["_QBL_Connect@8", "_QBL_Disconnect@4", "_QBL_SetTimeout@8", "_QBL_Send@12", "_QBL_Recv@12",
             "_QBL_RecvExpectSizeData@12"]
PLAIN = ["QBL_Connect", "QBL_Disconnect", "QBL_SetTimeout", "QBL_Send", "QBL_Recv", "QBL_RecvExpectSizeData"]


class Loader:
    """Stands in for WinDLL or CDLL: remembers its arguments and every name looked up."""

    opened = []

    def __init__(self, path, **options):
        self.kind, self.names = type(self).__name__, []
        Loader.opened.append((self.kind, path, options, self.names))

    def __getitem__(self, name):
        self.names.append(name)
        return mock.MagicMock()


class WinDLL(Loader):
    pass


class CDLL(Loader):
    pass


CASES = [  # platform, pointer bytes, loader, its options, names, runtime id
    ("win32", 4, "WinDLL", {"use_last_error": True}, DECORATED, "win-x86"),
    ("win32", 8, "WinDLL", {"use_last_error": True}, PLAIN, "win-x64"),
    ("linux", 8, "CDLL", {"use_errno": True}, PLAIN, "linux-x64"),
]


def main():
    failures = 0
    for platform, pointer, loader, options, names, rid in CASES:
        Loader.opened.clear()
        with mock.patch.object(_library.sys, "platform", platform), \
                mock.patch.object(_library.struct, "calcsize", lambda _: pointer), \
                mock.patch.object(ctypes, "WinDLL", WinDLL, create=True), \
                mock.patch.object(ctypes, "CDLL", CDLL):
            _library.Library("lib")
            got = (Loader.opened[0][0], Loader.opened[0][2], Loader.opened[0][3], _library.runtime_id())
        wanted = (loader, options, names, rid)
        verdict = "ok" if got == wanted else f"WRONG: {got}, wanted {wanted}"
        failures += got != wanted
        print(f"{platform} {pointer * 8}-bit: {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
