"""Finding and loading the native library with the right names and calling convention for this process:
32-bit Windows exports the decorated stdcall names (_QBL_Connect@8), 64-bit Windows and Linux the plain
ones."""
import ctypes
import os
# On Windows the socket module takes a Winsock start-up for the process's life, as Node.js and the C#
# binding do: the library's clean-ups after a failed connect are then never the process's last, and
# the last one (Wine: closing every socket) would leave error 6 where the refusal's code was.
import socket  # noqa: F401
import struct
import sys
from typing import Callable, Dict, List, Optional, Union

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


def runtime_id() -> str:
    """The platform as .NET and the release archive name it: win-x86, win-x64 or linux-x64."""
    if sys.platform == "win32":
        return "win-x86" if struct.calcsize("P") == 4 else "win-x64"
    if sys.platform.startswith("linux") and struct.calcsize("P") == 8:
        return "linux-x64"
    raise OSError(f"Vantoril has no library for {sys.platform} with {struct.calcsize('P') * 8}-bit pointers")


def _file_name() -> str:
    return "Vantoril.dll" if sys.platform == "win32" else "libVantoril.so"


def candidates() -> List[str]:
    """Where the library is looked for, in order, when no path is given."""
    found = []
    if os.environ.get("VANTORIL_LIBRARY"):
        found.append(os.environ["VANTORIL_LIBRARY"])
    here = os.path.dirname(os.path.abspath(__file__))
    found.append(os.path.join(here, _file_name()))
    # The release archive: bindings/python/vantoril/ beside runtimes/<rid>/native/.
    found.append(os.path.join(here, "..", "..", "..", "runtimes", runtime_id(), "native", _file_name()))
    return [path for path in found if os.path.isfile(path)] + [
        "Vantoril.dll" if sys.platform == "win32" else "libVantoril.so.1"]


class Library:
    """The six functions of one loaded library, and the platform's socket error code after a call."""

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self.path = os.fspath(path) if path is not None else candidates()[0]
        self.windows = sys.platform == "win32"
        if self.windows:
            # WinDLL: stdcall on 32-bit (the same as the default on 64-bit); ctypes keeps the thread's
            # last error of each call, which is what WSAGetLastError reads.
            self._dll = ctypes.WinDLL(self.path, use_last_error=True)
        else:
            self._dll = ctypes.CDLL(self.path, use_errno=True)
        decorated = self.windows and struct.calcsize("P") == 4
        self.functions: Dict[str, Callable[..., int]] = {}
        for key, (name, argtypes, size) in _FUNCTIONS.items():
            function = self._dll[f"_{name}@{size}" if decorated else name]
            function.argtypes = argtypes
            function.restype = ctypes.c_int
            self.functions[key] = function

    def clear_error(self) -> None:
        if self.windows:
            ctypes.set_last_error(0)
        else:
            ctypes.set_errno(0)

    def error(self) -> int:
        return ctypes.get_last_error() if self.windows else ctypes.get_errno()
