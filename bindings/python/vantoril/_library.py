"""Finding and loading the native library with the right names and calling convention for this process:
32-bit Windows exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the plain
ones."""
import ctypes
import os
import platform
# On Windows the socket module takes a Winsock start-up for the process's life, as Node.js and the C#
# binding do: the library's clean-ups after a failed connect are then never the process's last, and
# the last one (Wine: closing every socket) would leave error 6 where the refusal's code was.
import socket  # noqa: F401
import struct
import sys
from typing import Callable, Dict, List, Optional, Tuple, Union

# Plain name, argument types, argument bytes on 32-bit Windows.
_FUNCTIONS = {
    "connect": ("QBL_Connect", [ctypes.c_char_p, ctypes.c_int], 8),
    "disconnect": ("QBL_Disconnect", [ctypes.c_int], 4),
    "set_timeout": ("QBL_SetTimeout", [ctypes.c_int, ctypes.c_uint], 8),
    "send": ("QBL_Send", [ctypes.c_int, ctypes.c_char_p, ctypes.c_int], 12),
    "recv": ("QBL_Recv", [ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)], 12),
    "recv_expect": ("QBL_RecvExpectSizeData", [ctypes.c_int, ctypes.c_void_p, ctypes.c_int], 12),
}

PathLike = Union[str, "os.PathLike[str]"]
OVERRIDE = "VANTORIL_LIBRARY"
# Linux machine names as the kernel reports them, and their runtime ids.
_LINUX_RIDS = {"x86_64": "linux-x64", "aarch64": "linux-arm64", "armv7l": "linux-arm", "armv8l": "linux-arm"}


def runtime_id() -> str:
    """The platform as .NET and the release archive name it: win-x86, win-x64, linux-x64, linux-arm64 or
    linux-arm."""
    if sys.platform == "win32":
        return "win-x86" if struct.calcsize("P") == 4 else "win-x64"
    if sys.platform.startswith("linux"):
        machine = platform.machine()
        if machine == "x86_64" and struct.calcsize("P") == 4:
            machine = "i686"
        if machine in _LINUX_RIDS:
            return _LINUX_RIDS[machine]
    raise OSError(f"Vantoril has no library for {sys.platform} on {platform.machine()} "
                  f"with {struct.calcsize('P') * 8}-bit pointers")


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
    search by name."""
    if os.environ.get(OVERRIDE):
        return [os.environ[OVERRIDE]]
    return [path for path in _places() if os.path.isfile(path)] + [_file_names()[0]]


def _not_found(error: OSError) -> OSError:
    if os.environ.get(OVERRIDE):
        where = f"{OVERRIDE}={os.environ[OVERRIDE]}"
        advice = f"set {OVERRIDE} to the library's path, or unset it to search the usual places"
    else:
        where = ", ".join(_places() + [f"the system's search for {_file_names()[0]}"])
        advice = f"set {OVERRIDE} to the library's path"
    return OSError(f"Vantoril: could not load the library ({error}); looked in: {where}; {advice}")


class Library:
    """The six functions of one loaded library, and the platform's socket error code after a call."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self.windows = sys.platform == "win32"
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

    def _open(self, path: str) -> ctypes.CDLL:
        if self.windows:
            # WinDLL: stdcall on 32-bit (the same as the default on 64-bit); ctypes keeps the thread's
            # last error of each call, which is what WSAGetLastError reads.
            return ctypes.WinDLL(path, use_last_error=True)
        return ctypes.CDLL(path, use_errno=True)

    def _found(self) -> Tuple[str, ctypes.CDLL]:
        tried = candidates()
        try:
            return tried[0], self._open(tried[0])
        except OSError as error:
            raise _not_found(error) from error

    def clear_error(self) -> None:
        if self.windows:
            ctypes.set_last_error(0)
        else:
            ctypes.set_errno(0)

    def error(self) -> int:
        return ctypes.get_last_error() if self.windows else ctypes.get_errno()
