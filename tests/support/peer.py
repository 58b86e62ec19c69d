#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Scripted TCP peer on 127.0.0.1 for the tests of the built DLL.

A client connects and sends one command line; the peer then plays that part:
  ECHO                      echo every byte until the client closes
  SEND n CLOSE|HOLD         send n pattern bytes, then close, or hold until the client closes
  PIECES n@ms n@ms ... CLOSE|HOLD
                            after each delay (ms) send the next n pattern bytes, continuing the pattern
  SILENT                    read and drop everything, send nothing, until the client closes
  SINK n                    read exactly n bytes, answer "<n> <sha256 hex>\\n", then close
  CLOSE                     close at once
Pattern byte i of a stream is (i * 31 + 7) & 0xFF. Every connection ends after LIFETIME seconds at most.

With --echo the peer is a plain echo server instead, as a user's would be: every byte back, no command.

usage: peer.py [--echo] [PORT]
"""
import hashlib
import socket
import socketserver
import sys
import threading
import time

LIFETIME = 120


def pattern(start, count):
    return bytes(((i * 31 + 7) & 0xFF) for i in range(start, start + count))


def read_line(sock):
    line = b""
    while not line.endswith(b"\n") and len(line) < 4096:
        chunk = sock.recv(1)
        if not chunk:
            break
        line += chunk
    return line.decode("ascii", "replace").split()


def drain(sock, deadline):
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return
        except OSError:
            return


def send_pattern(sock, start, count):
    sent = 0
    while sent < count:
        piece = min(65536, count - sent)
        sock.sendall(pattern(start + sent, piece))
        sent += piece
    return start + count


def echo(sock, deadline):
    while time.monotonic() < deadline:
        data = sock.recv(65536)
        if not data:
            return
        sock.sendall(data)


class Handler(socketserver.BaseRequestHandler):
    plain = False

    def handle(self):
        sock = self.request
        sock.settimeout(LIFETIME)
        deadline = time.monotonic() + LIFETIME
        try:
            if self.plain:
                echo(sock, deadline)
                return
            words = read_line(sock)
            if not words:
                return
            verb, args = words[0].upper(), words[1:]
            if verb == "ECHO":
                echo(sock, deadline)
            elif verb == "SEND":
                send_pattern(sock, 0, int(args[0]))
                if args[1:] == ["HOLD"]:
                    drain(sock, deadline)
            elif verb == "PIECES":
                position = 0
                for piece in args[:-1]:
                    count, delay = piece.split("@")
                    time.sleep(int(delay) / 1000.0)
                    position = send_pattern(sock, position, int(count))
                if args[-1] == "HOLD":
                    drain(sock, deadline)
            elif verb == "SILENT":
                drain(sock, deadline)
            elif verb == "SINK":
                want, got, digest = int(args[0]), 0, hashlib.sha256()
                while got < want:
                    data = sock.recv(min(1 << 20, want - got))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                sock.sendall(f"{got} {digest.hexdigest()}\n".encode())
        except OSError:
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == ["--echo"]:
        Handler.plain = True
        arguments = arguments[1:]
    server = Server(("127.0.0.1", int(arguments[0]) if arguments else 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends with its parent: the wrapper closes our stdin.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
