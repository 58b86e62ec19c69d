#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""Terminals of the simulated fleet: one process serves many, each in a network namespace of its own.

    terminals.py PLAN_JSON LIFETIME_SECONDS

PLAN_JSON is a list of terminals, each {"namespace", "address", "port", "icmp", "delay_ms"}. For each the
process enters the namespace (setns), opens its sockets there and comes back; a socket keeps the
namespace it was made in, so one event loop then serves them all:
  - TCP on address:port: reads a 16-byte request, answers with the reply derived from it (1-8 KiB,
    see reply()), closes;
  - ICMP as "icmp" says: "kernel" (the namespace's kernel answers at once), "delay" (the kernel ignores
    echo requests and this process answers each after delay_ms), "none" (nobody answers).
It prints "ready" once every socket is open, and exits when standard input closes (its runner has gone)
or after LIFETIME_SECONDS, whatever comes first.
"""
import ctypes
import heapq
import json
import os
import selectors
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from icmp_responder import answer  # noqa: E402  (the scripted responder's echo reply, byte for byte)

CLONE_NEWNET = 0x40000000
REQUEST_BYTES = 16
RAMP = bytes(((i * 7 + (i >> 8)) & 0xFF) for i in range(8192))
LIBC = ctypes.CDLL(None, use_errno=True)


def fnv1a(data):
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def reply(request):
    """Byte i is request[i % 16] XOR ((7i + i/256) mod 256); 1024 + FNV-1a(request) mod 7169 bytes."""
    length = 1024 + fnv1a(request) % 7169
    repeated = (request * (length // REQUEST_BYTES + 1))[:length]
    mixed = int.from_bytes(repeated, "little") ^ int.from_bytes(RAMP[:length], "little")
    return mixed.to_bytes(length, "little")


def enter(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        if LIBC.setns(descriptor, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(descriptor)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.request = b""
        self.pending = b""


class Terminals:
    def __init__(self, plan):
        self.selector = selectors.DefaultSelector()
        self.timers = []  # (due, order, sender, datagram, destination)
        self.order = 0
        home = "/proc/self/ns/net"
        home_descriptor = os.open(home, os.O_RDONLY)
        try:
            for terminal in plan:
                enter("/run/netns/" + terminal["namespace"])
                try:
                    self.open(terminal)
                finally:
                    if LIBC.setns(home_descriptor, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(home_descriptor)

    def open(self, terminal):
        ignore = "0" if terminal["icmp"] == "kernel" else "1"
        # /proc/sys/net is the namespace of the process that opens the file: this one's now.
        with open("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w") as setting:
            setting.write(ignore)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((terminal["address"], terminal["port"]))
        listener.listen(1024)
        listener.setblocking(False)
        self.selector.register(listener, selectors.EVENT_READ, ("accept", None))
        if terminal["icmp"] == "delay":
            requests = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            requests.setblocking(False)
            sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            self.selector.register(requests, selectors.EVENT_READ, ("echo", (sender, terminal["delay_ms"])))

    def accept(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, ("read", Connection(sock)))

    def close(self, connection):
        self.selector.unregister(connection.sock)
        connection.sock.close()

    def read(self, connection):
        try:
            data = connection.sock.recv(REQUEST_BYTES - len(connection.request))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.close(connection)
            return
        connection.request += data
        if len(connection.request) == REQUEST_BYTES:
            connection.pending = reply(connection.request)
            self.selector.modify(connection.sock, selectors.EVENT_WRITE, ("write", connection))
            self.write(connection)

    def write(self, connection):
        try:
            sent = connection.sock.send(connection.pending)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.close(connection)
            return
        connection.pending = connection.pending[sent:]
        if not connection.pending:
            self.close(connection)

    def echo(self, requests, sender, delay_ms):
        while True:
            try:
                datagram = requests.recv(65535)
            except (BlockingIOError, InterruptedError):
                return
            header_length = (datagram[0] & 0x0F) * 4
            request_ip, request_icmp = datagram[:header_length], datagram[header_length:]
            if len(request_icmp) < 16 or request_icmp[0] != 8:
                continue
            self.order += 1
            heapq.heappush(self.timers, (time.monotonic() + delay_ms / 1000.0, self.order, sender,
                                         answer({"kind": "reply"}, request_ip, request_icmp),
                                         socket.inet_ntoa(request_ip[12:16])))

    def send_due(self):
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, sender, datagram, destination = heapq.heappop(self.timers)
            try:
                sender.sendto(datagram, (destination, 0))
            except OSError:
                pass

    def serve(self, lifetime):
        deadline = time.monotonic() + lifetime
        self.selector.register(sys.stdin, selectors.EVENT_READ, ("stdin", None))
        print("ready", flush=True)
        while time.monotonic() < deadline:
            self.send_due()
            wait = deadline - time.monotonic()
            if self.timers:
                wait = min(wait, self.timers[0][0] - time.monotonic())
            for key, _ in self.selector.select(max(0.0, wait)):
                what, data = key.data
                if what == "accept":
                    self.accept(key.fileobj)
                elif what == "read":
                    self.read(data)
                elif what == "write":
                    self.write(data)
                elif what == "echo":
                    self.echo(key.fileobj, *data)
                elif not os.read(sys.stdin.fileno(), 4096):
                    return


def main():
    with open(sys.argv[1]) as plan:
        terminals = Terminals(json.load(plan))
    terminals.serve(float(sys.argv[2]))


if __name__ == "__main__":
    main()
