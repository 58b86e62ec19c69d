# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Where the library's text (the probe's ping-style lines) goes: the process's standard output (the
default, untouched), nowhere, or a callable given each non-empty line without its line break.

Linux: the shared object writes to whichever descriptor QBL_SetOutput gave it, so the choice may change
at any time; lines for a callable go through a pipe that a daemon thread reads. Windows: a DLL binds its
stream to the standard output handle of the moment it is loaded, so the binding sets that handle just
around its own load of the DLL; the choice is fixed from then on, and lines through the pipe arrive in
the DLL's 4 KiB batches (and at its unload).

At interpreter exit every line already written is delivered before the reader stops: the atexit hook
runs after the interpreter has joined its ordinary threads but while daemon threads still run, and
logging's own hook (registered when logging was imported, before this module's) runs after it. A sink
that stops taking lines (it blocks, on a full pipe nobody reads) is waited for a bounded time: then
the lines left are dropped, which one message on stderr says, and the interpreter exits."""
import atexit
import contextlib
import ctypes
import logging
import os
import sys
import threading
import time
import traceback
from typing import Any, Callable, Iterator, List, Optional, Protocol, Tuple, Union

STDOUT = "stdout"
LOG = "log"
Target = Union[str, None, logging.Logger, Callable[[str], object]]
Sink = Callable[[str], object]

# A pipe big enough for a whole batch of the DLL, so that its write at unload never waits on the reader.
PIPE_BYTES = 1 << 16
# How long set_output and the exit wait for the lines already in a pipe to be delivered: in all, and
# while the sink takes no line (it is blocked, not slow).
DRAIN_SECONDS = 10.0
STALLED_SECONDS = 1.0
STD_OUTPUT_HANDLE = -11


class Routable(Protocol):
    """A loaded library that can be told where its text goes (the Linux shared object)."""

    def route_output(self, fd: int) -> None: ...


def windows() -> bool:
    return sys.platform == "win32"


def _sink(target: Target) -> Optional[Sink]:
    """The callable that takes each line, or None for standard output and nowhere."""
    if target is None or target == STDOUT:
        return None
    if target == LOG:
        return logging.getLogger("vantoril").info
    if isinstance(target, logging.Logger):
        return target.info
    if isinstance(target, str) or not callable(target):
        raise TypeError(f"an output is vantoril.STDOUT, None, \"log\", a logging.Logger or a callable, "
                        f"not {target!r}")
    return target


class _Reader:
    """The read end of a pipe and the daemon thread that splits what arrives into lines for a sink."""

    def __init__(self, sink: Sink, read_fd: int) -> None:
        self.sink = sink
        self.read_fd = read_fd
        self.moved = time.monotonic()  # when the reader last got text or the sink last took a line
        self.thread = threading.Thread(target=self._run, name="vantoril-output", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        pending = b""
        try:
            while True:
                data = os.read(self.read_fd, PIPE_BYTES)
                self.moved = time.monotonic()
                if not data:
                    break
                *lines, pending = (pending + data).split(b"\n")
                for line in lines:
                    self._deliver(line)
            self._deliver(pending)
        finally:
            os.close(self.read_fd)

    def _deliver(self, line: bytes) -> None:
        text = line.rstrip(b"\r").decode("utf-8", "replace")
        if not text:
            return
        try:
            self.sink(text)
        except Exception:  # a failing sink loses its line, not the lines after it
            traceback.print_exc()
        self.moved = time.monotonic()

    def join(self, at_exit: bool = False) -> None:
        """Waits while the sink takes the lines left (its pipe's write end is closed), for a bounded time;
        then leaves the rest to the daemon thread, which at exit drops them: that is said once on stderr."""
        if threading.current_thread() is self.thread:
            return
        start = time.monotonic()
        self.moved = max(self.moved, start)
        while self.thread.is_alive():
            now = time.monotonic()
            stalled = now - self.moved > STALLED_SECONDS
            if stalled or now - start > DRAIN_SECONDS:
                if at_exit:
                    _say_dropped(stalled)
                return
            self.thread.join(0.05)


_dropped_said = threading.Event()


def _say_dropped(stalled: bool) -> None:
    """One line on stderr, from a thread of its own: stderr may be the very pipe that stopped the sink."""
    if _dropped_said.is_set():
        return
    _dropped_said.set()
    why = (f"has taken no line for {STALLED_SECONDS:g} s" if stalled
           else f"has not taken them all in {DRAIN_SECONDS:g} s")
    message = f"vantoril: at exit, the output's sink {why}: the library's lines left are dropped\n".encode()
    writer = threading.Thread(target=lambda: os.write(2, message), name="vantoril-dropped", daemon=True)
    writer.start()
    writer.join(0.2)


class _Routing:
    """The one choice of the process, and the libraries it applies to."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.target: Target = STDOUT
        self.libraries: List[Routable] = []
        # Linux: the pipe's write end that the libraries have, with its reader.
        self.write_fd = -1
        self.reader: Optional[_Reader] = None
        # Windows: the handle the DLLs were loaded with (kept open while they may write), once fixed.
        self.fixed = False
        self.windows_handle: Optional[int] = None
        self.unloads: List[Callable[[], None]] = []

    def choose(self, target: Target) -> None:
        sink = _sink(target)
        with self.lock:
            if windows():
                self._choose_for_windows(target)
            else:
                self._choose_for_linux(target, sink)

    def _choose_for_windows(self, target: Target) -> None:
        if self.fixed and target is not self.target and target != self.target:
            raise RuntimeError("vantoril: on Windows the output is fixed when the DLL is first loaded (it binds "
                               "its stream to the standard output of that moment); call vantoril.set_output "
                               "before the first connection")
        self.target = target

    def _fd(self) -> int:
        """The descriptor the libraries have now."""
        if self.reader is not None:
            return self.write_fd
        return 1 if self.target == STDOUT else -1

    def _choose_for_linux(self, target: Target, sink: Optional[Sink]) -> None:
        old_fd, old_reader = self._fd(), self.reader
        if sink is not None:
            read_fd, write_fd = os.pipe()
            fd, reader = write_fd, _Reader(sink, read_fd)
        else:
            fd, reader = (1 if target == STDOUT else -1), None
        try:
            for library in self.libraries:
                library.route_output(fd)
        except BaseException:
            for library in self.libraries:
                with contextlib.suppress(OSError):
                    library.route_output(old_fd)
            if reader is not None:
                os.close(fd)
                reader.join()
            raise
        self.target, self.write_fd, self.reader = target, (fd if reader is not None else -1), reader
        # No library writes to the old pipe any more: its reader delivers what is left, then ends.
        if old_reader is not None:
            os.close(old_fd)
            old_reader.join()

    def attach(self, library: Routable) -> None:
        """A library just loaded on Linux takes the current choice."""
        with self.lock:
            if self.target != STDOUT:
                library.route_output(self._fd())
            self.libraries.append(library)

    @contextlib.contextmanager
    def windows_load(self, unload: Callable[[], None]) -> Iterator[None]:
        """Around a LoadLibrary on Windows: the standard output handle is the choice's while the DLL loads."""
        with self.lock:
            self.fixed = True
            handle = self._windows_handle()
            if handle is None:
                yield
                return
            kernel = kernel32()
            previous = kernel.GetStdHandle(STD_OUTPUT_HANDLE)
            kernel.SetStdHandle(STD_OUTPUT_HANDLE, handle)
            try:
                yield
            finally:
                kernel.SetStdHandle(STD_OUTPUT_HANDLE, previous)
            if self.reader is not None:
                self.unloads.append(unload)

    def _windows_handle(self) -> Optional[int]:
        if self.target == STDOUT or self.windows_handle is not None:
            return self.windows_handle
        kernel = kernel32()
        sink = _sink(self.target)
        if sink is None:
            self.windows_handle = open_nul(kernel)
        else:
            read_handle, write_handle = create_pipe(kernel)
            self.reader = _Reader(sink, handle_to_fd(read_handle))
            self.windows_handle = write_handle
        return self.windows_handle

    def drain(self) -> None:
        """At exit: the libraries stop writing into the pipe (the DLLs write out their last batch as they
        unload), then the reader delivers every line left and ends."""
        with self.lock:
            reader, self.reader = self.reader, None
            if reader is None:
                return
            if windows():
                for unload in self.unloads:
                    unload()
                if self.windows_handle is not None:
                    kernel32().CloseHandle(self.windows_handle)
            else:
                for library in self.libraries:
                    library.route_output(-1)
                os.close(self.write_fd)
                self.write_fd = -1
            reader.join(at_exit=True)


# --- Windows' calls, looked up when first needed (tests stand in for them) --------------------------

GENERIC_WRITE, FILE_SHARE_READ_WRITE, OPEN_EXISTING = 0x40000000, 3, 3


def kernel32() -> Any:
    if sys.platform != "win32":
        raise OSError("kernel32 is Windows'")
    library = ctypes.WinDLL("kernel32", use_last_error=True)
    library.GetStdHandle.restype = ctypes.c_void_p
    library.SetStdHandle.argtypes = [ctypes.c_uint32, ctypes.c_void_p]
    library.CreateFileW.restype = ctypes.c_void_p
    library.CreateFileW.argtypes = [ctypes.c_wchar_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                                    ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p]
    library.CreatePipe.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.c_void_p, ctypes.c_uint32]
    library.CloseHandle.argtypes = [ctypes.c_void_p]
    library.FreeLibrary.argtypes = [ctypes.c_void_p]
    return library


def _windows_error() -> OSError:
    if sys.platform == "win32":
        return ctypes.WinError(ctypes.get_last_error())
    return OSError("a Windows call failed")


def open_nul(kernel: Any) -> int:
    handle = kernel.CreateFileW("NUL", GENERIC_WRITE, FILE_SHARE_READ_WRITE, None, OPEN_EXISTING, 0, None)
    if handle in (None, ctypes.c_void_p(-1).value):
        raise _windows_error()
    return int(handle)


def create_pipe(kernel: Any) -> Tuple[int, int]:
    read_handle, write_handle = ctypes.c_void_p(), ctypes.c_void_p()
    if not kernel.CreatePipe(ctypes.byref(read_handle), ctypes.byref(write_handle), None, PIPE_BYTES):
        raise _windows_error()
    return int(read_handle.value or 0), int(write_handle.value or 0)


def handle_to_fd(handle: int) -> int:
    if sys.platform != "win32":
        raise OSError("handles are Windows'")
    import msvcrt
    return msvcrt.open_osfhandle(handle, os.O_RDONLY)


ROUTING = _Routing()
atexit.register(ROUTING.drain)


def set_output(target: Target) -> None:
    """Chooses where the library's lines go: vantoril.STDOUT (the default), None (nowhere), "log" (the
    logging logger named vantoril, at INFO), a logging.Logger (that logger, at INFO), or any callable
    taking a str, called once per non-empty line without its line break. On Linux it may change at any
    time (lines written before the change go to the old choice); on Windows it must be made before the
    first connection, and a different choice after that raises RuntimeError."""
    ROUTING.choose(target)


def output() -> Target:
    """The current choice."""
    return ROUTING.target
