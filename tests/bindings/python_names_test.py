#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""The Python package's choices for each platform, where no Windows Python runs, with the platform patched:
on a stand-in for ctypes' loaders, which records how the library was opened and which names were looked
up; the runtime id from the interpreter's own ELF header; the error kind for each code a connect or a
data call leaves; on Windows the output chosen by the standard output handle around the load, fixed
from then on, and drained at exit.

usage: python_names_test.py BINDINGS_PYTHON_DIR
"""
import ctypes
import errno
import json
import os
import sys
from unittest import mock

sys.path.insert(0, sys.argv[1])
import vantoril  # noqa: E402
from vantoril import _connection, _errors, _library, _output  # noqa: E402

DECORATED = ["_QBL_Connect@8", "_QBL_Disconnect@4", "_QBL_SetTimeout@8", "_QBL_Send@12", "_QBL_Recv@12",
             "_QBL_RecvExpectSizeData@12"]
PLAIN = ["QBL_Connect", "QBL_Disconnect", "QBL_SetTimeout", "QBL_Send", "QBL_Recv", "QBL_RecvExpectSizeData"]
LINUX = PLAIN + ["QBL_ConnectWithin", "QBL_SetOutput"]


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


CASES = [  # platform, kernel's machine, pointer bytes, executable's (ELF class, machine), loader, its
    # options, names, runtime id
    ("win32", "x86", 4, None, "WinDLL", {"use_last_error": True}, DECORATED, "win-x86"),
    ("win32", "AMD64", 8, None, "WinDLL", {"use_last_error": True}, PLAIN + ["QBL_ConnectWithin"], "win-x64"),
    ("linux", "x86_64", 8, (2, 62), "CDLL", {"use_errno": True}, LINUX, "linux-x64"),
    ("linux", "aarch64", 8, (2, 183), "CDLL", {"use_errno": True}, LINUX, "linux-arm64"),
    ("linux", "armv7l", 4, (1, 40), "CDLL", {"use_errno": True}, LINUX, "linux-arm"),
    # A 32-bit userland on a 64-bit ARM kernel (32-bit Raspberry Pi OS): the interpreter's, not the kernel's.
    ("linux", "aarch64", 4, (1, 40), "CDLL", {"use_errno": True}, LINUX, "linux-arm"),
    # No executable to read: the kernel's machine and the pointer size.
    ("linux", "aarch64", 4, None, "CDLL", {"use_errno": True}, LINUX, "linux-arm"),
]
# Interpreters the library has no build for: x32 (ILP32 on x86-64), 32-bit x86.
NO_RID = [("x86_64", 4, (1, 62)), ("x86_64", 4, (1, 3)), ("x86_64", 8, (2, 3))]


def runtime_id_of_this_interpreter():
    """The real header of the running interpreter, as read: this machine's build is linux-x64."""
    wanted = {"x86_64": "linux-x64", "aarch64": "linux-arm64", "armv7l": "linux-arm"}.get(_library.platform.machine())
    got = _library.runtime_id()
    return "ok" if got == wanted else f"WRONG: {got}, wanted {wanted}"


def no_runtime_id():
    wrong = []
    for machine, pointer, identity in NO_RID:
        with mock.patch.object(_library.platform, "machine", lambda: machine), \
                mock.patch.object(_library.struct, "calcsize", lambda _: pointer), \
                mock.patch.object(_library, "_interpreter_identity", lambda: identity):
            try:
                wrong.append((machine, pointer, identity, _library.runtime_id()))
            except OSError:
                pass
    return f"WRONG: {wrong}" if wrong else "ok"


# The exception each kind of bindings/error-kinds.json raises, per call (the file's "other" and any
# code it does not list: VantorilError itself).
KIND_EXCEPTIONS = {
    "connect": {"refused": vantoril.RefusedError, "reset": vantoril.ResetError, "aborted": vantoril.AbortedError,
                "unreachable": vantoril.UnreachableError, "timeout": vantoril.ConnectTimeoutError,
                "host-not-found": vantoril.HostNotFoundError, "slow-host": vantoril.SlowHostError,
                "probe-socket": vantoril.ProbeSocketError, "other": vantoril.VantorilError},
    "send": {"refused": vantoril.RefusedError, "reset": vantoril.ResetError, "aborted": vantoril.AbortedError,
             "unreachable": vantoril.UnreachableError, "timeout": vantoril.TimedOutError,
             "broken-pipe": vantoril.BrokenConnectionError, "closed": vantoril.ClosedError,
             "other": vantoril.VantorilError},
}
KIND_EXCEPTIONS["recv"] = dict(KIND_EXCEPTIONS["send"], timeout=vantoril.ReceiveTimeoutError,
                               **{"peer-closed": vantoril.ConnectionClosedError})
# Codes that no row lists, which every binding must take as "other".
UNLISTED = [(False, "connect", 0), (True, "connect", 10035), (False, "send", errno.EAGAIN), (True, "recv", 10013)]


def error_table():
    with open(os.path.join(sys.argv[1], "..", "error-kinds.json"), encoding="utf-8") as file:
        return json.load(file)


def error_kinds():
    """Every code of the one table of error kinds gets its kind in this binding, and the exception that
    kind stands for; no code has a kind that the table does not give it."""
    table, wrong = error_table(), []
    rows = {(row["platform"] == "windows", row["op"], row["code"]): row["kind"] for row in table["codes"]}
    ours = {(windows, call, code): kind for windows, calls in _errors.KINDS.items()
            for call, codes in calls.items() for code, kind in codes.items()}
    wrong += [("only here", key, kind) for key, kind in ours.items() if key not in rows]
    for (windows, call, code), kind in list(rows.items()) + [(key, "other") for key in UNLISTED]:
        got = _errors.kind_of(code, windows, call)
        if call == "connect":
            error = _errors.connect_error(code, windows, "what")
        elif kind == "peer-closed":  # receive_exactly's own: the peer closed with no code left
            error = vantoril.ConnectionClosedError(1)
        else:
            error = _errors.data_error(code, windows, "what", call)
        wanted = KIND_EXCEPTIONS[call][kind]
        if got != kind or type(error) is not wanted or error.errno != code:
            wrong.append((code, windows, call, got, type(error).__name__, kind, wanted.__name__))
    return f"WRONG: {wrong}" if wrong else "ok"


class FakeKernel32:
    """Windows' standard handle and pipes, with os.pipe's descriptors for handles."""

    STDOUT_HANDLE = 7

    def __init__(self):
        self.std, self.closed, self.freed, self.opened = self.STDOUT_HANDLE, [], [], []

    def GetStdHandle(self, which):
        assert which == -11
        return self.std

    def SetStdHandle(self, which, handle):
        assert which == -11
        self.std = handle
        return 1

    def CreateFileW(self, name, *_):
        self.opened.append(name)
        return 99

    def CreatePipe(self, read, write, _, size):
        assert size >= 4096
        read._obj.value, write._obj.value = os.pipe()
        return 1

    def CloseHandle(self, handle):
        self.closed.append(handle)
        os.close(handle)

    def FreeLibrary(self, handle):
        self.freed.append(handle)


class LoadingDLL(Loader):
    """A DLL that binds its output to the standard handle of its load, and writes its batch at unload."""

    kernel = None

    def __init__(self, path, **options):
        super().__init__(path, **options)
        self.bound = LoadingDLL.kernel.std
        self._handle = 1234


def windows_output(target, batch):
    """Loads a stand-in DLL on 'Windows' with the output chosen first; yields what the fake saw."""
    kernel, lines = FakeKernel32(), []
    LoadingDLL.kernel = kernel
    routing = _output._Routing()
    with mock.patch.object(_library.sys, "platform", "win32"), mock.patch.object(_output.sys, "platform", "win32"), \
            mock.patch.object(_library.struct, "calcsize", lambda _: 8), \
            mock.patch.object(ctypes, "WinDLL", LoadingDLL, create=True), \
            mock.patch.object(_output, "ROUTING", routing), mock.patch.object(_output, "kernel32", lambda: kernel), \
            mock.patch.object(_output, "handle_to_fd", lambda handle: handle):
        vantoril.set_output(lines.append if target == "callable" else target)
        library = _library.Library("lib")
        dll = library._dll
        restored = kernel.std == FakeKernel32.STDOUT_HANDLE
        if batch is not None:
            os.write(dll.bound, batch)  # the DLL's batch, written at its unload
        try:
            vantoril.set_output(vantoril.STDOUT)
            changed = True
        except RuntimeError as error:
            changed = "before the first connection" not in str(error)
        routing.drain()
    return dict(bound=dll.bound, restored=restored, changed=changed, lines=lines, freed=kernel.freed,
                opened=kernel.opened, closed=kernel.closed)


def windows_output_cases():
    wrong = []
    batch = b"\r\nPinging 127.0.0.1 with 32 bytes of data:\r\n\r\nReply from 127.0.0.1: bytes=32 time=0ms TTL=128\r\n"
    seen = windows_output("callable", batch)
    if not (seen["bound"] not in (None, FakeKernel32.STDOUT_HANDLE) and seen["restored"] and not seen["changed"]
            and seen["lines"] == ["Pinging 127.0.0.1 with 32 bytes of data:",
                                  "Reply from 127.0.0.1: bytes=32 time=0ms TTL=128"]
            and seen["freed"] == [1234] and seen["closed"] == [seen["bound"]]):
        wrong.append(("callable", seen))
    seen = windows_output(None, None)
    if not (seen["bound"] == 99 and seen["opened"] == ["NUL"] and seen["restored"] and not seen["changed"]):
        wrong.append(("nowhere", seen))
    seen = windows_output(vantoril.STDOUT, None)
    if not (seen["bound"] == FakeKernel32.STDOUT_HANDLE and seen["opened"] == [] and seen["freed"] == []):
        wrong.append(("standard output", seen))
    return f"WRONG: {wrong}" if wrong else "ok"


class ErrorDLL(Loader):
    """A DLL whose connect leaves a code of the test's choice (None: whatever code was there before)."""

    left = None
    last_error = [0]

    def __getitem__(self, name):
        self.names.append(name)
        if "Connect" in name:
            return mock.MagicMock(side_effect=self.connect)
        return mock.MagicMock()

    @staticmethod
    def connect(host, port):
        if ErrorDLL.left is not None:
            ErrorDLL.last_error[0] = ErrorDLL.left
        return 0


def windows_connect_failures():
    """The whole path on 'Windows': the code is cleared before the connect, so a refusal without a code is
    the slow host's refusal by the probe, even with a stale time-out code from before."""
    wrong = []
    cases = [(10061, vantoril.RefusedError), (10054, vantoril.ResetError), (10060, vantoril.ConnectTimeoutError),
             (None, vantoril.SlowHostError)]
    with mock.patch.object(_library.sys, "platform", "win32"), mock.patch.object(_output.sys, "platform", "win32"), \
            mock.patch.object(_library.struct, "calcsize", lambda _: 4), \
            mock.patch.object(ctypes, "WinDLL", ErrorDLL, create=True), \
            mock.patch.object(_output, "ROUTING", _output._Routing()), \
            mock.patch.object(ctypes, "set_last_error", lambda code: ErrorDLL.last_error.__setitem__(0, code), create=True), \
            mock.patch.object(ctypes, "get_last_error", lambda: ErrorDLL.last_error[0], create=True), \
            mock.patch.dict(_connection._libraries, clear=True):
        for left, kind in cases:
            ErrorDLL.left, ErrorDLL.last_error[0] = left, 10060
            try:
                vantoril.connect("127.0.0.1", 7000, library="win.dll")
            except vantoril.VantorilError as error:
                if type(error) is not kind:
                    wrong.append((left, type(error).__name__, kind.__name__))
    return f"WRONG: {wrong}" if wrong else "ok"


class DeadlineDLL(Loader):
    """A DLL whose connects record their arguments and refuse (10061)."""

    calls = []

    def __getitem__(self, name):
        self.names.append(name)
        if "Connect" in name:
            return mock.MagicMock(side_effect=lambda *args: DeadlineDLL.calls.append((name, args)) or 0)
        return mock.MagicMock()


def connect_within_on_windows():
    """64-bit Windows: every connect goes through QBL_ConnectWithin, with the time-out in ms (0: none) and a
    host name as it is; 32-bit Windows, which has no QBL_ConnectWithin: a name raises ValueError that says
    so before any call, and a dotted address goes to QBL_Connect."""
    wrong = []
    for pointer, host, timeout, wanted in [
            (8, "terminal.test", 2.5, ("QBL_ConnectWithin", (b"terminal.test", 7000, 2500))),
            (8, "127.0.0.1", None, ("QBL_ConnectWithin", (b"127.0.0.1", 7000, 0))),
            (4, "127.0.0.1", 2.5, ("_QBL_Connect@8", (b"127.0.0.1", 7000))),
            (4, "terminal.test", None, "QBL_ConnectWithin")]:
        DeadlineDLL.calls.clear()
        with mock.patch.object(_library.sys, "platform", "win32"), mock.patch.object(_output.sys, "platform", "win32"), \
                mock.patch.object(_library.struct, "calcsize", lambda _: pointer), \
                mock.patch.object(ctypes, "WinDLL", DeadlineDLL, create=True), \
                mock.patch.object(_output, "ROUTING", _output._Routing()), \
                mock.patch.object(ctypes, "set_last_error", lambda code: None, create=True), \
                mock.patch.object(ctypes, "get_last_error", lambda: 10061, create=True), \
                mock.patch.dict(_connection._libraries, clear=True):
            try:
                vantoril.connect(host, 7000, timeout=timeout, library="win.dll")
            except vantoril.RefusedError:
                got = DeadlineDLL.calls[-1] if len(DeadlineDLL.calls) == 1 else DeadlineDLL.calls
            except ValueError as error:
                got = "QBL_ConnectWithin" if "QBL_ConnectWithin" in str(error) and not DeadlineDLL.calls else error
        if got != wanted:
            wrong.append((pointer, host, got, wanted))
    return f"WRONG: {wrong}" if wrong else "ok"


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
    for platform, machine, pointer, identity, loader, options, names, rid in CASES:
        Loader.opened.clear()
        with mock.patch.object(_library.sys, "platform", platform), \
                mock.patch.object(_output.sys, "platform", platform), \
                mock.patch.object(_library.platform, "machine", lambda: machine), \
                mock.patch.object(_library.struct, "calcsize", lambda _: pointer), \
                mock.patch.object(_library, "_interpreter_identity", lambda: identity), \
                mock.patch.object(_output, "ROUTING", _output._Routing()), \
                mock.patch.object(ctypes, "WinDLL", WinDLL, create=True), \
                mock.patch.object(ctypes, "CDLL", CDLL):
            _library.Library("lib")
            got = (Loader.opened[0][0], Loader.opened[0][2], Loader.opened[0][3], _library.runtime_id())
        wanted = (loader, options, names, rid)
        verdict = "ok" if got == wanted else f"WRONG: {got}, wanted {wanted}"
        failures += got != wanted
        print(f"{platform} {machine}: {verdict}")
    for name, check in (("load failure", load_failure_names_the_way_out),
                        ("runtime id of this interpreter", runtime_id_of_this_interpreter),
                        ("no runtime id", no_runtime_id), ("error kinds", error_kinds),
                        ("Windows output", windows_output_cases), ("Windows connect failures", windows_connect_failures),
                        ("Windows connects with a deadline", connect_within_on_windows)):
        verdict = check()
        failures += verdict != "ok"
        print(f"{name}: {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
