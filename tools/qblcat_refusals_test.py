#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""qblcat's message and exit code for each way a connect fails, against test hosts in network namespaces
of its own (198.18.0.0/15; the client's names go to a resolver on 127.0.0.1 where nothing listens):

usage: qblcat_refusals_test.py --target=NAME --emulator=WORDS QBLCAT

A name that does not resolve, a host that answers every request after 1.5 s, a host that answers no echo
request (it passes after 5 s, and the connect to its closed port is refused), and a refused port on
loopback. Where the library has QBL_ConnectWithin, also a name of the namespace's hosts file (its closed
port refuses: the connect went to the name's address) and a switched-off host (a neighbour entry for an
address that nobody has) whose connect times out at the deadline of -c; the 32-bit DLL's qblcat refuses
a name as a usage error before any probe. The library's codes are the target's: on Linux one errno per
probe refusal, on Windows none for a slow host and the resolver's for a name. Needs root (exit 77
without it).
"""
import errno
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import icmp_peer as icmp  # noqa: E402
import target as targets  # noqa: E402

SKIP = 77
RUN_SECONDS = 90
SLOW = [[icmp.reply_after(1500)]] * 3
# With no name server answering, the resolver leaves WSATRY_AGAIN.
WSATRY_AGAIN, WSAECONNREFUSED = 11002, 10061
NAME = "no.such.host.test"
LOCAL_NAME = "local.vantoril.test"
SWITCHED_OFF = targets.SWITCHED_OFF
WSAETIMEDOUT = 10060
WITHIN_TARGETS = ("x64", "linux", "linux-arm64", "linux-armhf")


def causes(target):
    """name: (host, port, what the responder does or None, the cause and code of the message, further
    options)."""
    peer = icmp.PEER_ADDRESS
    if target.name not in WITHIN_TARGETS:
        return [
            ("name refused before any probe", NAME, 9, None, None, []),
            ("slow host", peer, 9, SLOW, "the probe refused the host (socket error 0)", []),
            ("silent host", peer, 9, None, f"the peer refused the connection (socket error {WSAECONNREFUSED})", []),
            ("refused port", "127.0.0.1", 9, None,
             f"the peer refused the connection (socket error {WSAECONNREFUSED})", []),
        ]
    if target.windows:
        not_found, slow, refused, timed_out = (
            WSATRY_AGAIN, "the probe refused the host (socket error 0)", WSAECONNREFUSED, WSAETIMEDOUT)
    else:
        not_found, slow, refused, timed_out = (
            errno.ENXIO, f"the probe refused the host: its replies took over 1000 ms (socket error {errno.ETIME})",
            errno.ECONNREFUSED, errno.ETIMEDOUT)
    return [
        ("name not found", NAME, 9, None, f"the probe could not resolve the host (socket error {not_found})", []),
        ("slow host", peer, 9, SLOW, slow, []),
        ("silent host", peer, 9, None, f"the peer refused the connection (socket error {refused})", []),
        ("refused port", "127.0.0.1", 9, None, f"the peer refused the connection (socket error {refused})", []),
        ("name of the hosts file", LOCAL_NAME, 9, None, f"the peer refused the connection (socket error {refused})",
         []),
        ("switched-off host within -c", SWITCHED_OFF, 80, None, f"the connect timed out (socket error {timed_out})",
         ["-c", "1000"]),
    ]


def run_qblcat(net, command, host, port, options):
    """(exit code, standard output, standard error) of one quiet run."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = targets.run(net.in_client(command + [host, str(port), "-q", "-s", "x"] + options),
                           stdin=subprocess.DEVNULL,
                           stdout=out, stderr=err, env=net.env, timeout=RUN_SECONDS).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read().decode("latin-1"), err.read().decode("latin-1").replace("\r\n", "\n")


def main():
    target, (exe,) = targets.Target.split_argv(sys.argv[1:])
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    command = target.command(exe)
    net = icmp.Namespaces(target)
    failures = []
    try:
        net.make()
        if not targets.switch_off(net.client.name, "vc0"):
            raise RuntimeError("the switched-off host's neighbour entry could not be made")
        with open(os.path.join(net.client.etc, "hosts"), "a") as hosts:
            hosts.write(f"127.0.0.1 {LOCAL_NAME}\n")
        for name, host, port, script, cause, options in causes(target):
            responder = net.start_responder(script)[0] if script else None
            code, out, err = run_qblcat(net, command, host, port, options)
            if responder is not None:
                net.stop(responder)
            if cause is None:
                # A usage error, before any probe: no line of the library's.
                wanted_code = 2
                wanted = (f"qblcat: not a dotted IPv4 address: '{host}' (this library connects to no host name)\n"
                          "usage: qblcat HOST PORT [-q] [-c MS] [-t MS] [-n COUNT] [-s TEXT] [-o FILE]\n")
            else:
                wanted_code = 3
                wanted = f"qblcat: no connection to {host} port {port}: {cause}\n"
            problems = [] if code == wanted_code else [f"exit code {code}, wanted {wanted_code}"]
            if cause is None and out:
                problems.append(f"standard output {out!r}, wanted nothing")
            if err != wanted:
                problems.append(f"standard error {err!r}, wanted {wanted!r}")
            if name == "silent host" and "Request time out" not in out:
                problems.append(f"no time-out line in {out!r}")
            print(f"{name}: {'ok' if not problems else 'FAILED: ' + '; '.join(problems)}", flush=True)
            if problems:
                failures.append(name)
    except icmp.Skip as reason:
        print(f"SKIP: {reason}")
        return SKIP
    finally:
        net.remove()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
