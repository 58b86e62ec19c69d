# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Finding and loading the native library with the right names and calling convention for this process:
32-bit Windows exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the plain
ones. Linux's shared object also exports QBL_SetOutput, which routes its text; it and the 64-bit DLL
export QBL_ConnectWithin, a connect with a deadline that also takes a host name."""
import ctypes
import os
import platform
# On Windows the socket module takes a Winsock start-up for the process's life, as Node.js and the C#
# binding do: the library's clean-ups after a failed connect are then never the process's last, and
# the last one (Wine: closing every socket) would leave error 6 where the refusal's code was.
import socket  # noqa: F401
import struct
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _output

# Plain name, argument types, argument bytes on 32-bit Windows.
_FUNCTIONS: Dict[str, Tuple[str, List[Any], int]] = {
    "connect": ("QBL_Connect", [ctypes.c_char_p, ctypes.c_int], 8),
    "disconnect": ("QBL_Disconnect", [ctypes.c_int], 4),
    "set_timeout": ("QBL_SetTimeout", [ctypes.c_int, ctypes.c_uint], 8),
    "send": ("QBL_Send", [ctypes.c_int, ctypes.c_void_p, ctypes.c_int], 12),
    "recv": ("QBL_Recv", [ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)], 12),
    "recv_expect": ("QBL_RecvExpectSizeData", [ctypes.c_int, ctypes.c_void_p, ctypes.c_int], 12),
}

PathLike = Union[str, "os.PathLike[str]"]
OVERRIDE = "VANTORIL_LIBRARY"
# (ELF class, e_machine) of the running interpreter, and the runtime ids of the libraries it can load.
_ELF_RIDS = {(2, 62): "linux-x64", (2, 183): "linux-arm64", (1, 40): "linux-arm"}
# Without a readable executable: the machine the kernel reports and the pointer size.
_MACHINE_RIDS = {("x86_64", 8): "linux-x64", ("aarch64", 8): "linux-arm64", ("aarch64", 4): "linux-arm",
                 ("armv7l", 4): "linux-arm", ("armv8l", 4): "linux-arm"}


def elf_identity(path: str) -> Optional[Tuple[int, int]]:
    """(ELF class: 1 for 32-bit, 2 for 64-bit; e_machine) of an executable, or None if it is none."""
    try:
        with open(path, "rb") as file:
            head = file.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    machine = int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")
    return head[4], machine


def _interpreter_identity() -> Optional[Tuple[int, int]]:
    for path in (sys.executable, "/proc/self/exe"):
        identity = elf_identity(path) if path else None
        if identity is not None:
            return identity
    return None


def runtime_id() -> str:
    """The platform of this interpreter as .NET and the release archive name it: win-x86, win-x64,
    linux-x64, linux-arm64 or linux-arm. On Linux it is what the interpreter itself is (its pointer size,
    the ELF class and machine of its executable), not the kernel's machine: a 32-bit userland on a 64-bit
    ARM kernel is linux-arm."""
    bits = struct.calcsize("P") * 8
    if sys.platform == "win32":
        return "win-x86" if bits == 32 else "win-x64"
    if sys.platform.startswith("linux"):
        identity = _interpreter_identity()
        if identity is None:
            rid = _MACHINE_RIDS.get((platform.machine(), bits // 8))
        else:
            rid = _ELF_RIDS.get(identity) if identity[0] * 32 == bits else None
        if rid is not None:
            return rid
    raise OSError(f"Vantoril has no library for {sys.platform} on {platform.machine()} "
                  f"with {bits}-bit pointers (executable: {_interpreter_identity()})")


def _file_names() -> List[str]:
    """The library's names: the shared object under its soname first, as the packages carry it."""
    return ["Vantoril.dll"] if sys.platform == "win32" else ["libVantoril.so.1", "libVantoril.so"]


def _places() -> List[str]:
    """The files the library may be, in order: inside this package, then the release archive's layout
    (bindings/python/vantoril/ beside runtimes/<rid>/native/)."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        archive = [os.path.normpath(os.path.join(here, "..", "..", "..", "runtimes", runtime_id(), "native"))]
    except OSError:
        archive = []
    return [os.path.join(folder, name) for folder in [here] + archive for name in _file_names()]


def candidates() -> List[str]:
    """Where the library is looked for, in order, when no path is given: the file VANTORIL_LIBRARY names
    (and nothing else when it is set), the package's own copy, the release archive's, then the system's
    search by name (an installed libvantoril1 on Linux)."""
    if os.environ.get(OVERRIDE):
        return [os.environ[OVERRIDE]]
    return [path for path in _places() if os.path.isfile(path)] + [_file_names()[0]]


def _not_found(error: OSError) -> OSError:
    if os.environ.get(OVERRIDE):
        where = f"{OVERRIDE}={os.environ[OVERRIDE]}"
        advice = f"set {OVERRIDE} to the library's path, or unset it to search the usual places"
    else:
        where = ", ".join(_places() + [f"the system's search for {_file_names()[0]}"])
        advice = (f"set {OVERRIDE} to the library's path" if sys.platform == "win32" else
                  f"install libvantoril1 (Debian's package of {_file_names()[0]}) or set {OVERRIDE} to the library's path")
    return OSError(f"Vantoril: could not load the library ({error}); looked in: {where}; {advice}")


class Library:
    """The six functions of one loaded library, and the platform's socket error code after a call."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self.windows = sys.platform == "win32"
        self.unloaded = False
        if path is not None:
            self.path = os.fspath(path)
            self._dll = self._open(self.path)
        else:
            self.path, self._dll = self._found()
        decorated = self.windows and struct.calcsize("P") == 4
        self.functions: Dict[str, Callable[..., int]] = {}
        for key, (name, argtypes, size) in _FUNCTIONS.items():
            function = self._dll[f"_{name}@{size}" if decorated else name]
            function.argtypes = argtypes
            function.restype = ctypes.c_int
            self.functions[key] = function
        # Not on the 32-bit DLL, whose six exports are fixed; absent from a library older than it.
        self.connect_within: Optional[Callable[..., int]] = None
        if not decorated:
            try:
                connect_within = self._dll["QBL_ConnectWithin"]
            except AttributeError:
                pass
            else:
                connect_within.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
                connect_within.restype = ctypes.c_int
                self.connect_within = connect_within
        self._set_output: Optional[Callable[[int], int]] = None
        if not self.windows:
            try:
                set_output = self._dll["QBL_SetOutput"]
            except AttributeError:  # a library from before the export: its text stays on standard output
                pass
            else:
                set_output.argtypes = [ctypes.c_int]
                set_output.restype = ctypes.c_int
                self._set_output = set_output
            _output.ROUTING.attach(self)

    def _open(self, path: str) -> ctypes.CDLL:
        if sys.platform == "win32":
            # WinDLL: stdcall on 32-bit (the same as the default on 64-bit); ctypes keeps the thread's
            # last error of each call, which is what WSAGetLastError reads. The DLL binds its output to
            # the standard output handle of this moment, which the output choice sets around the load.
            with _output.ROUTING.windows_load(self._unload):
                return ctypes.WinDLL(path, use_last_error=True)
        return ctypes.CDLL(path, use_errno=True)

    def _found(self) -> Tuple[str, ctypes.CDLL]:
        tried = candidates()
        try:
            return tried[0], self._open(tried[0])
        except OSError as error:
            raise _not_found(error) from error

    def _unload(self) -> None:
        """At exit on Windows: the DLL writes out its last batch of text as it unloads."""
        self.unloaded = True
        _output.kernel32().FreeLibrary(self._dll._handle)

    def route_output(self, fd: int) -> None:
        if self._set_output is None:
            raise OSError(f"Vantoril: {self.path} has no QBL_SetOutput (a library older than this package): "
                          "its text can only go to standard output")
        ctypes.set_errno(0)
        if self._set_output(fd) != 1:
            code = ctypes.get_errno()
            raise OSError(code, f"QBL_SetOutput({fd}) failed: {os.strerror(code)}")

    def clear_error(self) -> None:
        if sys.platform == "win32":
            ctypes.set_last_error(0)
        else:
            ctypes.set_errno(0)

    def error(self) -> int:
        if sys.platform == "win32":
            return ctypes.get_last_error()
        return ctypes.get_errno()
