#!/usr/bin/env python3
"""What one received frame costs the receiving process: wake-ups (voluntary context switches) and
CPU per thread, over a run of frames, less an idle run of the same length.

    python3 bench/receiver_cost.py --bin build-rel/bin [--receiver mesh-test-node] [--frames 40]
                                   [--receiver-log FILE]

The sender is a simradio-station; the receiver is a node process (mesh-test-node, the routing
node with the real driver, by default) or a simradio-station. Frames are 34 bytes at the node's
radio settings (SF8, 62.5 kHz), one every half second, so each is handled on its own.
"""
import argparse
import glob
import json
import os
import subprocess
import tempfile
import time


def threads(pid):
    out = {}
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        tid = path.split("/")[4]
        try:
            with open(path) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            with open(path.replace("status", "schedstat")) as f:
                cpu = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        out[tid] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]), cpu)
    return out


def delta(a, b):
    return {t: (b[t][0], b[t][1] - a[t][1], b[t][2] - a[t][2]) for t in b if t in a}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-rel/bin")
    ap.add_argument("--receiver", default="mesh-test-node")
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--ether-log", help="log the ether's events to this file instead of --quiet")
    ap.add_argument("--receiver-log", help="the receiver's standard output goes to this file (default: nowhere)")
    args = ap.parse_args()
    fsdir = tempfile.mkdtemp(prefix="receiver-cost-")
    log = ["--log", args.ether_log] if args.ether_log else ["--quiet"]
    ether = subprocess.Popen(
        [os.path.join(args.bin, "simradio-ether"), "--listen", "127.0.0.1:0"] + log, stdout=subprocess.PIPE
    )
    addr = json.loads(ether.stdout.readline())["addr"]
    env = dict(os.environ, TAMRIN_ETHER=addr)
    receiver_argv = [os.path.join(args.bin, args.receiver)]
    if args.receiver != "simradio-station":
        receiver_argv += ["--fsdir", fsdir]
    receiver_out = open(args.receiver_log, "wb") if args.receiver_log else subprocess.DEVNULL
    receiver = subprocess.Popen(
        receiver_argv, stdin=subprocess.PIPE, stdout=receiver_out, env=dict(env, TAMRIN_NODE_ID="2")
    )
    sender = subprocess.Popen(
        [os.path.join(args.bin, "simradio-station")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=dict(env, TAMRIN_NODE_ID="1"),
    )
    try:
        while "ready" not in sender.stdout.readline():
            pass
        time.sleep(3.0)
        spacing = 0.5
        before_idle = threads(receiver.pid)
        time.sleep(spacing * args.frames)
        before = threads(receiver.pid)
        for i in range(args.frames):
            # A flood-routed text packet's header and path, then filler.
            sender.stdin.write("tx 1100%02x%s\n" % (i % 256, "ab" * 31))
            sender.stdin.flush()
            time.sleep(spacing)
        after = threads(receiver.pid)
        idle, busy = delta(before_idle, before), delta(before, after)
        print("| thread | wake-ups per frame | CPU per frame, us |")
        print("|---|---|---|")
        total_w = total_c = 0.0
        for tid, (name, wakes, cpu) in sorted(busy.items()):
            w = (wakes - idle.get(tid, (name, 0, 0))[1]) / args.frames
            c = (cpu - idle.get(tid, (name, 0, 0))[2]) / 1e3 / args.frames
            role = "main" if tid == str(receiver.pid) else "radio link"
            print("| %s (%s) | %.2f | %.0f |" % (role, name, w, c))
            total_w += w
            total_c += c
        print("| all | %.2f | %.0f |" % (total_w, total_c))
    finally:
        for p in (sender, receiver, ether):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
