#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""A scripted ICMP peer for the probe, run in a network namespace whose kernel ignores echo requests.

    icmp_responder.py SCRIPT_JSON LOG_FILE LIFETIME_SECONDS

SCRIPT_JSON is a list with one entry per echo request received, in order of arrival; each entry is a
list of datagrams to send back, each an object with:
    after  milliseconds from the request's arrival (default 0)
    kind   "reply"       an echo reply carrying the request's ICMP message back
           "short"       an echo reply of the ICMP header alone: 28 bytes with its IPv4 header
           "options"     the echo reply behind a 60-byte IPv4 header (40 bytes of no-operation options,
                         which fill datagram bytes 32-35)
           "unreachable" a destination-unreachable message whose quoted header puts the request's tick
                         minus `shift` at datagram bytes 32-35
    from   source address (default the request's destination)
    ttl    time-to-live (default 64)
    shift  for "unreachable", milliseconds (default 1500)
    identifier_plus, sequence_plus, tick_plus
           for "reply", added to the request's words and tick (each read least significant byte
           first), so that it answers a request that was never sent, or carries a tick from the future
    damaged  for "reply", true: its ICMP checksum is wrong, as after damage on the way
    pad      for "reply", bytes appended to the echoed data, so that the datagram is longer than the
             probe's 324-byte buffer
    cut_to   for "reply", the ICMP message cut to this many bytes, its checksum right over them
    options  for "reply", true: behind a 60-byte IPv4 header, as "options"
Requests beyond the script get no answer. Every request is logged to LOG_FILE as one JSON line. The
responder prints "ready" once it listens, and exits after LIFETIME_SECONDS whatever happens.
icmp_peer.py starts it for the tests; the fleet (bench/fleet) sends its replies with `answer` and sums
with `checksum`.
"""
import heapq
import json
import select
import socket
import struct
import sys
import time

PATTERN = bytes(range(0x20, 0x40))
NO_OPERATIONS = b"\x01" * 39 + b"\x00"  # 40 bytes of IPv4 options


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def with_checksum(message, offset):
    message = bytearray(message)
    message[offset:offset + 2] = b"\0\0"
    message[offset:offset + 2] = struct.pack("!H", checksum(bytes(message)))
    return bytes(message)


def ipv4(source, destination, ttl, payload, options=b""):
    header_length = 20 + len(options)
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | header_length // 4, 0, header_length + len(payload), 0x4242,
                         0, ttl, socket.IPPROTO_ICMP, 0, socket.inet_aton(source),
                         socket.inet_aton(destination)) + options
    return with_checksum(header, 10) + payload


def tick_minus(tick_bytes, milliseconds):
    tick = struct.unpack("<I", tick_bytes)[0]
    return struct.pack("<I", (tick - milliseconds) % 2**32)


def answer(action, request_ip, request_icmp):
    """The datagram that `action` sends back for a request."""
    source = action.get("from", socket.inet_ntoa(request_ip[16:20]))
    destination = socket.inet_ntoa(request_ip[12:16])
    ttl = action.get("ttl", 64)
    kind = action.get("kind", "reply")
    if kind == "reply":
        identifier, sequence, tick = struct.unpack("<HHxxxxI", request_icmp[4:16])
        changed = struct.pack("<HH4sI", (identifier + action.get("identifier_plus", 0)) % 2**16,
                              (sequence + action.get("sequence_plus", 0)) % 2**16, request_icmp[8:12],
                              (tick + action.get("tick_plus", 0)) % 2**32)
        padding = bytes((0x41 + i) % 256 for i in range(action.get("pad", 0)))
        message = b"\0" + request_icmp[1:4] + changed + request_icmp[16:] + padding
        icmp = with_checksum(message[:action.get("cut_to", len(message))], 2)
        if action.get("damaged"):
            icmp = icmp[:2] + bytes([icmp[2] ^ 0x20]) + icmp[3:]
        return ipv4(source, destination, ttl, icmp, options=NO_OPERATIONS if action.get("options") else b"")
    if kind == "short":
        icmp = with_checksum(b"\0\0\0\0" + request_icmp[4:8], 2)
        return ipv4(source, destination, ttl, icmp)
    if kind == "options":
        icmp = with_checksum(b"\0" + request_icmp[1:], 2)
        return ipv4(source, destination, ttl, icmp, options=NO_OPERATIONS)
    if kind == "unreachable":
        quoted_header = bytearray(request_ip[:20])
        quoted_header[4:8] = tick_minus(request_icmp[12:16], action.get("shift", 1500))
        icmp = with_checksum(b"\x03\x03\0\0\0\0\0\0" + bytes(quoted_header) + request_icmp[:8], 2)
        return ipv4(source, destination, ttl, icmp)
    raise ValueError("unknown kind " + kind)


def describe(request_ip, request_icmp):
    return {
        "length": len(request_icmp),
        "type": request_icmp[0],
        "code": request_icmp[1],
        "checksum_ok": checksum(request_icmp) == 0,
        "identifier": request_icmp[4:6].hex(),
        "sequence": request_icmp[6:8].hex(),
        "zero_field": request_icmp[8:12].hex(),
        "pattern_ok": request_icmp[16:48] == PATTERN,
        "to": socket.inet_ntoa(request_ip[16:20]),
    }


def main():
    script = json.loads(sys.argv[1])
    log = open(sys.argv[2], "a", buffering=1)
    deadline = time.monotonic() + float(sys.argv[3])
    listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)
    pending = []  # (due, order, datagram, destination)
    requests = 0
    while time.monotonic() < deadline:
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, datagram, destination = heapq.heappop(pending)
            sender.sendto(datagram, (destination, 0))
        wait = deadline - now
        if pending:
            wait = min(wait, pending[0][0] - now)
        readable, _, _ = select.select([listener], [], [], max(0.0, wait))
        if not readable:
            continue
        datagram = listener.recv(65535)
        arrived = time.monotonic()
        header_length = (datagram[0] & 0x0F) * 4
        request_ip, request_icmp = datagram[:header_length], datagram[header_length:]
        if not request_icmp or request_icmp[0] != 8:
            continue
        requests += 1
        log.write(json.dumps(describe(request_ip, request_icmp)) + "\n")
        actions = script[requests - 1] if requests <= len(script) else []
        for order, action in enumerate(actions):
            due = arrived + action.get("after", 0) / 1000.0
            heapq.heappush(pending, (due, requests * 100 + order, answer(action, request_ip, request_icmp),
                                     socket.inet_ntoa(request_ip[12:16])))


if __name__ == "__main__":
    main()
