#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""One process of the output tests: connects once (or twice) to 127.0.0.1:PORT with the library's text
routed as MODE says, and exits at once, so that lines still in the pipe must be delivered at exit.
Lines that reach a logger or a callable are written to stderr as "<where> <level> <line>".

usage: python_output_child.py LIBRARY MODE PORT
  raw        the library called by plain ctypes, no binding: the text as it always was
  default    the binding with no choice made
  nowhere    set_output(None)
  log        set_output("log"): the logger named vantoril
  logger     set_output(a Logger named app)
  callable   a callable, then another one for a second connect
  slow       a callable that takes 0.3 s per line: the lines are still in the pipe at exit
"""
import ctypes
import logging
import sys
import time

LIBRARY, MODE, PORT = sys.argv[1], sys.argv[2], int(sys.argv[3])


class ToStderr(logging.Handler):
    def emit(self, record):
        sys.stderr.write(f"{record.name} {record.levelname} {record.getMessage()}\n")


def connect_once(vantoril):
    vantoril.connect("127.0.0.1", PORT, library=LIBRARY).close()


def main():
    if MODE == "raw":
        library = ctypes.CDLL(LIBRARY)
        library.QBL_Disconnect(library.QBL_Connect(b"127.0.0.1", PORT))
        return
    import vantoril
    logging.getLogger().addHandler(ToStderr())
    logging.getLogger().setLevel(logging.DEBUG)
    if MODE == "nowhere":
        vantoril.set_output(None)
    elif MODE == "log":
        vantoril.set_output("log")
    elif MODE == "logger":
        vantoril.set_output(logging.getLogger("app"))
    elif MODE == "slow":
        vantoril.set_output(lambda line: time.sleep(0.3) or sys.stderr.write(f"slow - {line}\n"))
    elif MODE == "callable":
        vantoril.set_output(lambda line: sys.stderr.write(f"first - {line}\n"))
        connect_once(vantoril)
        vantoril.set_output(lambda line: sys.stderr.write(f"second - {line}\n"))
    connect_once(vantoril)


main()
