#!/usr/bin/python3
"""The Node.js binding's error for a host that the probe refuses as too slow, natively (Linux):

    node_probe_refusal.py --target=linux --emulator=WORDS LIBRARY SOURCE_DIR CACHE_DIR

In a client network namespace and a peer namespace behind a veth pair (tests/icmp), where the scripted
ICMP responder answers each request after 1.5 s: connect and connectAsync each reject with
ProbeRefusedError, code EPROBESLOW, reason slow, and TCP is never tried. Needs root (exit 77 without it).
CACHE_DIR is the node_modules folder with koffi.
"""
import errno
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "icmp"))
import icmp_probe_test as icmp  # noqa: E402
import target as targets  # noqa: E402

SKIP = 77
SLOW = [[icmp.reply_after(1500)]] * 3
CLIENT = r"""
const vantoril = require('vantoril');
const [library, host, form] = process.argv.slice(1);
vantoril.setOutput(null);
const report = (error) => console.log(error.name, error.code, error.reason, error.errno);
if (form === 'sync') {
  try { vantoril.connect(host, 9, { library }); console.log('connected'); } catch (error) { report(error); }
} else {
  vantoril.connectAsync(host, 9, { library }).then(() => console.log('connected'), report);
}
"""


def main():
    target, (library, source, cache) = targets.Target.split_argv(sys.argv[1:])
    if os.geteuid() != 0:
        print("SKIP: network namespaces need root")
        return SKIP
    net = icmp.Namespaces(target)
    failures = 0
    try:
        net.make()
        modules = os.path.join(net.work, "node_modules")
        shutil.copytree(os.path.join(source, "bindings", "node"), os.path.join(modules, "vantoril"))
        env = dict(net.env, NODE_PATH=f"{modules}:{cache}")
        for form in ("sync", "async"):
            responder, _ = net.start_responder(SLOW)
            done = targets.run(net.in_client(["node", "-e", CLIENT, os.path.abspath(library), icmp.PEER_ADDRESS,
                                              form]), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               env=env, timeout=60)
            net.stop(responder)
            wanted = f"ProbeRefusedError EPROBESLOW slow {errno.ETIME}\n"
            if done.returncode != 0 or done.stdout != wanted:
                failures += 1
                print(f"FAIL {form}: exit {done.returncode}, {done.stdout!r} {done.stderr!r}; wanted {wanted!r}")
            else:
                print(f"ran {form}: {done.stdout.strip()}", flush=True)
    except icmp.Skip as reason:
        print(f"SKIP: {reason}")
        return SKIP
    finally:
        net.remove()
    print("node probe refusal: %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
