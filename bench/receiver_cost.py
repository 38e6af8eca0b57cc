#!/usr/bin/env python3
"""What one received frame costs the receiving process: wake-ups (voluntary context switches) and
CPU per thread, over a run of frames, less an idle run of the same length.

    python3 bench/receiver_cost.py --bin build-rel/bin [--bin other/bin ...] [--receiver mesh-test-node]
                                   [--frames 40] [--seed 1]

The sender is a simradio-station; the receiver is a node process (mesh-test-node, the routing
node with the real driver, by default) or a simradio-station. Frames are 34 bytes at the node's
radio settings (SF8, 62.5 kHz), 0.5 to 1 s apart at random (seeded), so each is handled on its own
and they fall at every point of the receiver's 2 s noise-floor calibration cycle; a frame that
arrives during a calibration pass costs more. The table of phases shows where the frames fell: the
time since the receiver started, modulo 2 s (its first pass runs as it starts), and the main
thread's CPU for the frames in each quarter. Several --bin folders are measured in turn, in one run,
with the same frames.
"""
import argparse
import glob
import json
import os
import random
import statistics
import subprocess
import tempfile
import time

CALIBRATION_PERIOD_S = 2.0
PHASE_BINS = 4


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


def main_cpu_ns(pid):
    return threads(pid).get(str(pid), ("", 0, 0))[2]


def measure(bin_dir, receiver_name, gaps, ether_log):
    fsdir = tempfile.mkdtemp(prefix="receiver-cost-")
    log = ["--log", ether_log] if ether_log else ["--quiet"]
    ether = subprocess.Popen(
        [os.path.join(bin_dir, "simradio-ether"), "--listen", "127.0.0.1:0"] + log, stdout=subprocess.PIPE
    )
    addr = json.loads(ether.stdout.readline())["addr"]
    env = dict(os.environ, TAMRIN_ETHER=addr)
    receiver_argv = [os.path.join(bin_dir, receiver_name)]
    if receiver_name != "simradio-station":
        receiver_argv += ["--fsdir", fsdir]
    started = time.monotonic()
    receiver = subprocess.Popen(
        receiver_argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=dict(env, TAMRIN_NODE_ID="2")
    )
    sender = subprocess.Popen(
        [os.path.join(bin_dir, "simradio-station")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=dict(env, TAMRIN_NODE_ID="1"),
    )
    try:
        while "ready" not in sender.stdout.readline():
            pass
        time.sleep(3.0)
        before_idle = threads(receiver.pid)
        idle_start = time.monotonic()
        time.sleep(sum(gaps))
        idle_s = time.monotonic() - idle_start
        before = threads(receiver.pid)
        idle_main_rate = (main_cpu_ns(receiver.pid) - before_idle[str(receiver.pid)][2]) / idle_s
        frames = []  # (phase in the calibration cycle, main-thread CPU of the frame in ns)
        mark, mark_cpu = time.monotonic(), main_cpu_ns(receiver.pid)
        for i, gap in enumerate(gaps):
            phase = (time.monotonic() - started) % CALIBRATION_PERIOD_S
            # A flood-routed text packet's header and path, then filler.
            sender.stdin.write("tx 1100%02x%s\n" % (i % 256, "ab" * 31))
            sender.stdin.flush()
            time.sleep(gap)
            now, cpu = time.monotonic(), main_cpu_ns(receiver.pid)
            frames.append((phase, cpu - mark_cpu - idle_main_rate * (now - mark)))
            mark, mark_cpu = now, cpu
        after = threads(receiver.pid)
    finally:
        for p in (sender, receiver, ether):
            p.kill()
            p.wait()
    idle, busy = delta(before_idle, before), delta(before, after)
    n = len(gaps)
    print("| thread | wake-ups per frame | CPU per frame, us |")
    print("|---|---|---|")
    total_w = total_c = 0.0
    for tid, (name, wakes, cpu) in sorted(busy.items()):
        w = (wakes - idle.get(tid, (name, 0, 0))[1]) / n
        c = (cpu - idle.get(tid, (name, 0, 0))[2]) / 1e3 / n
        role = "main" if tid == str(receiver.pid) else "radio link"
        print("| %s (%s) | %.2f | %.0f |" % (role, name, w, c))
        total_w += w
        total_c += c
    print("| all | %.2f | %.0f |" % (total_w, total_c))
    costs = [c / 1e3 for _, c in frames]
    print("\nmain thread per frame: median %.0f us, lowest %.0f, highest %.0f" %
          (statistics.median(costs), min(costs), max(costs)))
    print("\n| time since start mod %.0f s | frames | main CPU per frame, median us |" % CALIBRATION_PERIOD_S)
    print("|---|---|---|")
    width = CALIBRATION_PERIOD_S / PHASE_BINS
    for b in range(PHASE_BINS):
        in_bin = [c / 1e3 for p, c in frames if b * width <= p < (b + 1) * width]
        median = "%.0f" % statistics.median(in_bin) if in_bin else "-"
        print("| %.1f-%.1f s | %d | %s |" % (b * width, (b + 1) * width, len(in_bin), median))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", action="append", help="a folder with the programs (default build-rel/bin); repeatable")
    ap.add_argument("--receiver", default="mesh-test-node")
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1, help="seed of the random gaps between frames")
    ap.add_argument("--ether-log", help="log the ether's events to this file instead of --quiet")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    gaps = [rng.uniform(0.5, 1.0) for _ in range(args.frames)]
    for bin_dir in args.bin or ["build-rel/bin"]:
        print("\n## %s\n" % bin_dir)
        measure(bin_dir, args.receiver, gaps, args.ether_log)


if __name__ == "__main__":
    main()
