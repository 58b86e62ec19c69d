#!/usr/bin/python3
"""The Python package's choice of loader and names for each platform, where no Windows Python runs: on a
stand-in for ctypes' loaders, which records how the library was opened and which names were looked up.

usage: python_names_test.py BINDINGS_PYTHON_DIR
"""
import ctypes
import os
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


CASES = [  # platform, machine, pointer bytes, loader, its options, names, runtime id
    ("win32", "x86", 4, "WinDLL", {"use_last_error": True}, DECORATED, "win-x86"),
    ("win32", "AMD64", 8, "WinDLL", {"use_last_error": True}, PLAIN, "win-x64"),
    ("linux", "x86_64", 8, "CDLL", {"use_errno": True}, PLAIN, "linux-x64"),
    ("linux", "aarch64", 8, "CDLL", {"use_errno": True}, PLAIN, "linux-arm64"),
    ("linux", "armv7l", 4, "CDLL", {"use_errno": True}, PLAIN, "linux-arm"),
]


def load_failure_names_the_way_out():
    """With no library anywhere, the error names each place looked in and the variable that overrides."""
    def unloadable(path, **_):
        raise OSError(f"{path}: cannot open shared object file")

    with mock.patch.dict(_library.os.environ, {}, clear=True), mock.patch.object(ctypes, "CDLL", unloadable):
        try:
            _library.Library()
        except OSError as error:
            message = str(error)
        else:
            return "no error"
    package = os.path.dirname(os.path.abspath(_library.__file__))
    wanted = [os.path.join(package, "libVantoril.so.1"), os.path.join(package, "libVantoril.so"),
              os.path.join("runtimes", "linux-x64", "native", "libVantoril.so.1"), "system's search", "VANTORIL_LIBRARY"]
    missing = [text for text in wanted if text not in message]
    return f"WRONG: {missing} not in {message!r}" if missing else "ok"


def main():
    failures = 0
    for platform, machine, pointer, loader, options, names, rid in CASES:
        Loader.opened.clear()
        with mock.patch.object(_library.sys, "platform", platform), \
                mock.patch.object(_library.platform, "machine", lambda: machine), \
                mock.patch.object(_library.struct, "calcsize", lambda _: pointer), \
                mock.patch.object(ctypes, "WinDLL", WinDLL, create=True), \
                mock.patch.object(ctypes, "CDLL", CDLL):
            _library.Library("lib")
            got = (Loader.opened[0][0], Loader.opened[0][2], Loader.opened[0][3], _library.runtime_id())
        wanted = (loader, options, names, rid)
        verdict = "ok" if got == wanted else f"WRONG: {got}, wanted {wanted}"
        failures += got != wanted
        print(f"{platform} {machine}: {verdict}")
    verdict = load_failure_names_the_way_out()
    failures += verdict != "ok"
    print(f"load failure: {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
