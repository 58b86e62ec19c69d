#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Vantoril developers

"""qblcat end to end against the scripted peer on 127.0.0.1 (run by with_peer.py).

usage: qblcat_test.py --target=NAME --emulator=WORDS QBLCAT
The target's options (tests/support/target.py) say how the program starts: under Wine for the Windows
builds, directly or under qemu-user for Linux ones, whose probe lines end in LF and carry errno values.
Each case runs the client once and checks its exit code, what it wrote to standard output (the echoed
bytes, and the library's probe lines, which reach a file when the DLL unloads, after the program's own
bytes, and which the shared object writes at once, before them) and its messages; with -o, the file it
wrote. A table of bad command lines checks that each one names its fault in one message followed by one
line of usage.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import target as targets  # noqa: E402

# The probe's first line, and the line of a probe that passes unjudged without rights for a raw socket.
WINDOWS_LINES = (b"\r\nPinging 127.0.0.1 with 32 bytes of data:\r\n", b"socket() error:10013\r\n")
LINUX_LINES = (b"\nPinging 127.0.0.1 with 32 bytes of data:\n", b"socket() error:13\n")
# What the shared object has written before the program's own bytes.
LINUX_PROBE = re.compile(rb"\nPinging 127\.0\.0\.1 with 32 bytes of data:\n\nReply from [^\n]*\n|socket\(\) error:13\n")
# The code of a refused connect: WSAECONNREFUSED, ECONNREFUSED.
WINDOWS_REFUSED, LINUX_REFUSED = 10061, 111
VERSION = "1.0.5"


def pattern(count):
    return bytes(((i * 31 + 7) & 0xFF) for i in range(count))


USAGE_LINE = "usage: qblcat HOST PORT [-q] [-c MS] [-t MS] [-n COUNT] [-s TEXT] [-o FILE]\n"
# The targets whose library has QBL_ConnectWithin: names and a connect deadline.
WITHIN_TARGETS = ("x64", "linux", "linux-arm64", "linux-armhf")

# Bad command lines (after the program's name) and the one message each must give before the usage line.
BAD_COMMAND_LINES = [
    ([], "HOST and PORT missing"),
    (["127.0.0.1"], "PORT missing"),
    (["127.0.0.1", "abc"], "bad port: 'abc' (0 to 65535)"),
    (["127.0.0.1", "70000"], "bad port: '70000' (0 to 65535)"),
    (["127.0.0.1", "65536"], "bad port: '65536' (0 to 65535)"),
    (["127.0.0.1", "-1"], "bad port: '-1' (0 to 65535)"),
    (["127.0.0.1", "7x"], "bad port: '7x' (0 to 65535)"),
    # Decimal only: neither hexadecimal nor signs nor spaces.
    (["127.0.0.1", "0x10"], "bad port: '0x10' (0 to 65535)"),
    (["127.0.0.1", "+7"], "bad port: '+7' (0 to 65535)"),
    (["127.0.0.1", " 7"], "bad port: ' 7' (0 to 65535)"),
    (["127.0.0.1", "99999999999999999999"], "bad port: '99999999999999999999' (0 to 65535)"),
    (["127.0.0.1", "7", "-x"], "unknown option: '-x'"),
    (["127.0.0.1", "7", "-x", "1"], "unknown option: '-x'"),
    (["127.0.0.1", "7", "--quiet"], "unknown option: '--quiet'"),
    (["127.0.0.1", "7", "-t"], "-t needs a value"),
    (["127.0.0.1", "7", "-s", "x", "-o"], "-o needs a value"),
    (["127.0.0.1", "7", "-t", "abc"], "bad value for -t: 'abc' (milliseconds, 0 to 4294967295)"),
    (["127.0.0.1", "7", "-t", "4294967296"], "bad value for -t: '4294967296' (milliseconds, 0 to 4294967295)"),
    (["127.0.0.1", "7", "-t", "-5"], "bad value for -t: '-5' (milliseconds, 0 to 4294967295)"),
    (["127.0.0.1", "7", "-t", "0x10"], "bad value for -t: '0x10' (milliseconds, 0 to 4294967295)"),
    (["127.0.0.1", "7", "-n", "0x10"], "bad value for -n: '0x10' (a count of bytes, 0 to 2147483647)"),
    (["127.0.0.1", "7", "-n", "0", "-s", "x"], "-n 0 sends and receives nothing: -s has no place beside it"),
    (["127.0.0.1", "7", "-n", "2147483648"], "bad value for -n: '2147483648' (a count of bytes, 0 to 2147483647)"),
    (["127.0.0.1", "7", "-n", ""], "bad value for -n: '' (a count of bytes, 0 to 2147483647)"),
    (["127.0.0.1", "7", "extra"], "unexpected argument: 'extra'"),
]
# Where the library has QBL_ConnectWithin: -c takes a deadline.
WITHIN_BAD_COMMAND_LINES = [
    (["127.0.0.1", "7", "-c"], "-c needs a value"),
    (["127.0.0.1", "7", "-c", "1e3"], "bad value for -c: '1e3' (milliseconds, 0 to 4294967295)"),
    (["127.0.0.1", "7", "-c", "4294967296"], "bad value for -c: '4294967296' (milliseconds, 0 to 4294967295)"),
]
# The 32-bit DLL connects to dotted addresses only, without a deadline: said before any probe.
DOTTED_ONLY_BAD_COMMAND_LINES = [
    (["127.0.0.1", "7", "-c", "100"], "-c is not available: the 32-bit library connects without a deadline"),
] + [([host, "7"], f"not a dotted IPv4 address: '{host}' (this library connects to no host name)")
     for host in ("localhost", "127.1", "127.0.0.256", "127.0.0.01", "127.0.0.1 ", "1.2.3.4.5", "")]


def close_standard_output():
    os.close(1)


def run(target, exe, args, stdin=b"", stdout_closed=False):
    # Files, not pipes: Wine services that a run may start keep their inherited handles open, and a
    # reader of a pipe would wait for them.
    with tempfile.TemporaryFile() as source, tempfile.TemporaryFile() as out, \
            tempfile.TemporaryFile() as err:
        source.write(stdin)
        source.seek(0)
        extra = {"preexec_fn": close_standard_output} if stdout_closed else {}
        code = targets.run(target.command(exe, *args), stdin=source, stdout=out, stderr=err,
                           timeout=60, **extra).returncode
        out.seek(0)
        err.seek(0)
        return code, out.read(), err.read().decode("ascii", "replace").replace("\r\n", "\n")


def main():
    target, (exe,) = targets.Target.split_argv(sys.argv[1:])
    ping, not_judged = WINDOWS_LINES if target.windows else LINUX_LINES
    peer = os.environ["VANTORIL_PEER_PORT"]
    closed = os.environ["VANTORIL_CLOSED_PORT"]
    failures = []
    refused = LINUX_REFUSED if ping == LINUX_LINES[0] else WINDOWS_REFUSED
    work = tempfile.mkdtemp(prefix="qblcat-test-")
    received = os.path.join(work, "received.bin")

    def check(name, args, code, stdout_starts=None, stderr_has=(), stdin=b"", probed=True, file_has=None,
              stdout_is=None, stderr_is=None, stdout_closed=False, stderr_lacks=()):
        if os.path.exists(received):
            os.remove(received)
        got_code, out, err = run(target, exe, args, stdin, stdout_closed)
        problems = []
        if stdout_is is not None and out != stdout_is:
            problems.append(f"standard output is not {stdout_is!r}")
        if file_has is not None:
            got = open(received, "rb").read() if os.path.exists(received) else None
            if got != file_has:
                problems.append(f"{received} holds {got!r:.80}, wanted {file_has!r:.80}")
            if file_has and file_has in out:
                problems.append("the received bytes reached standard output too")
        if got_code != code:
            problems.append(f"exit code {got_code}, wanted {code}")
        own = out
        if not target.windows and probed:
            probe = LINUX_PROBE.match(out)
            own = out[probe.end():] if probe else out
        if stdout_starts is not None and not own.startswith(stdout_starts):
            problems.append(f"standard output does not start with {stdout_starts!r}")
        if probed and not stdout_closed and ping not in out and not_judged not in out:
            problems.append("no probe lines on standard output")
        if stderr_is is not None and err != stderr_is:
            problems.append(f"standard error is not {stderr_is!r}")
        for text in stderr_has:
            if text not in err:
                problems.append(f"no {text!r} on standard error")
        for text in stderr_lacks:
            if text in err:
                problems.append(f"{text!r} on standard error")
        status = "ok" if not problems else "FAILED: " + "; ".join(problems)
        print(f"{name}: {status}")
        if problems:
            print(f"  stdout {out!r}\n  stderr {err!r}")
            failures.append(name)

    hello = "hello from Vantoril\n"
    check("echo of -s text, exactly -n bytes", ["127.0.0.1", peer, "-s", "ECHO\n" + hello, "-n", str(len(hello))],
          0, hello.encode(),
          ["connected, handle", "sent 25 bytes", "received 20 bytes", "disconnected"])
    check("standard input echoed until the time-out", ["127.0.0.1", peer, "-t", "500"], 0,
          b"from standard input\n", ["nothing more within 500 ms", "disconnected"],
          stdin=b"ECHO\nfrom standard input\n")
    check("until the peer closes", ["127.0.0.1", peer, "-s", "SEND 3000 CLOSE\n"], 0, pattern(3000),
          ["the peer closed the connection", "received 3000 bytes"])
    check("peer closes before -n bytes: what came is written out", ["127.0.0.1", peer, "-s", "SEND 10 CLOSE\n",
          "-n", "20"], 6, pattern(10), stderr_has=["the peer closed after 10 of 20 bytes"])
    check("time-out before -n bytes", ["127.0.0.1", peer, "-s", "SILENT\n", "-t", "300", "-n", "1"], 6,
          stderr_has=["time-out after 0 of 1 bytes"])
    check("time-out before -n bytes: what came is in the -o file",
          ["127.0.0.1", peer, "-s", "SEND 1100 HOLD\n", "-n", "5000", "-t", "1000", "-o", received], 6,
          file_has=pattern(1100), stderr_has=["time-out after 1100 of 5000 bytes"])
    check("-n over many receives", ["127.0.0.1", peer, "-s", "SEND 150000 HOLD\n", "-n", "150000", "-o", received],
          0, file_has=pattern(150000), stderr_has=["received 150000 bytes"])
    check("-o: the received bytes in the file, the probe lines on standard output",
          ["127.0.0.1", peer, "-s", "SEND 5000 CLOSE\n", "-o", received], 0, file_has=pattern(5000),
          stderr_has=["received 5000 bytes"])
    check("-o with standard output closed: the file holds the received bytes alone",
          ["127.0.0.1", peer, "-s", "SEND 5000 CLOSE\n", "-o", received], 0, file_has=pattern(5000),
          stderr_has=["received 5000 bytes"], stdout_closed=True)
    check("-o: a file that cannot be written", ["127.0.0.1", peer, "-s", "x", "-o", os.path.join(work, "no", "f")],
          7, stderr_has=["cannot write"], probed=False)
    check("no listener, with its cause and error code", ["127.0.0.1", closed, "-s", "x"], 3,
          stderr_has=[f"no connection to 127.0.0.1 port {closed}: the peer refused the connection "
                      f"(socket error {refused})"])
    check("-q: nothing on standard error when all goes well", ["-q", "127.0.0.1", peer, "-s", "SEND 300 CLOSE\n"],
          0, pattern(300), stderr_is="")
    check("-q: only the error", ["127.0.0.1", closed, "-s", "x", "-q"], 3,
          stderr_is=f"qblcat: no connection to 127.0.0.1 port {closed}: the peer refused the connection "
                    f"(socket error {refused})\n")
    check("-q: the time-out's message stays", ["127.0.0.1", peer, "-q", "-s", "SILENT\n", "-t", "300", "-n", "1"],
          6, stderr_is="qblcat: time-out after 0 of 1 bytes\n")
    within = target.name in WITHIN_TARGETS
    # The largest values each option takes, and numbers with leading zeros, which are decimal.
    check("port 65535: taken, refused by loopback", ["127.0.0.1", "65535", "-s", "x"], 3,
          stderr_has=["no connection to 127.0.0.1 port 65535: the peer refused the connection"])
    check("-t 4294967295", ["127.0.0.1", peer, "-s", "ECHO\nabc", "-n", "3", "-t", "4294967295"], 0, b"abc",
          ["received 3 bytes"])
    check("-n 2147483647", ["127.0.0.1", peer, "-s", "SEND 10 CLOSE\n", "-n", "2147483647"], 6, pattern(10),
          stderr_has=["the peer closed after 10 of 2147483647 bytes"])
    check("leading zeros are decimal: port 0PORT, -n 010", ["127.0.0.1", "0" + peer, "-s", "ECHO\n0123456789",
          "-n", "010"], 0, b"0123456789", ["received 10 bytes"])
    check("-n 0: connects, sends and receives nothing", ["127.0.0.1", peer, "-n", "0"], 0,
          stderr_has=["connected, handle", "nothing sent or received", "disconnected"], stdin=b"ECHO\nabc",
          stderr_lacks=["qblcat: sent", "qblcat: received"])
    if within:
        check("-c: an answering peer within the deadline", ["127.0.0.1", peer, "-c", "4294967295", "-s",
              "ECHO\nabc", "-n", "3"], 0, b"abc", ["received 3 bytes"])
        check("-c 0: no deadline", ["127.0.0.1", peer, "-c", "0", "-s", "ECHO\nabc", "-n", "3"], 0, b"abc")
    for args, message in BAD_COMMAND_LINES + (WITHIN_BAD_COMMAND_LINES if within else DOTTED_ONLY_BAD_COMMAND_LINES):
        check(f"bad command line {args}", args, 2, stderr_is=f"qblcat: {message}\n{USAGE_LINE}", probed=False,
              stdout_is=b"")
    for flag in ("--help", "-h"):
        check(f"{flag} on standard output", [flag], 0, stdout_starts=b"usage: qblcat HOST PORT", probed=False)
    check("--help after the operands", ["127.0.0.1", peer, "--help"], 0, stdout_starts=b"usage: qblcat HOST PORT",
          probed=False, stderr_is="")
    check("--version", ["--version"], 0, stdout_starts=f"qblcat {VERSION} (Vantoril {VERSION})".encode(),
          probed=False)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
