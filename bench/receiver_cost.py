#!/usr/bin/env python3
"""What one received frame costs the receiving process: wake-ups (voluntary context switches) and
CPU per thread, over a run of frames, less an idle run of the same length.

    python3 bench/receiver_cost.py --bin build-rel/bin [--bin other/bin ...] [--receiver mesh-test-node]
                                   [--frames 40] [--seed 1] [--receiver-log FILE]

The sender is a simradio-station; the receiver is a node process (mesh-test-node, the routing
node with the real driver, by default) or a simradio-station. Frames are 34 bytes at the node's
radio settings (SF8, 62.5 kHz), 0.5 to 1 s apart at random (seeded), so each is handled on its own
and they fall at every point of the receiver's 2 s noise-floor calibration cycle. Each frame's cost
is the main thread's CPU in the half second after it is sent, less that of an idle half second
(idle windows are taken at the same random times before the frames): the median over the frames
leaves out those whose window held a calibration pass, the mean keeps them. The table of phases
shows where the frames fell: the time since the receiver started, modulo 2 s (its first pass runs
as it starts), and the frames' median cost in each quarter. Several --bin folders are measured in
turn, in one run, with the same frames.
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
# Covers a frame's time on the air (about 0.3 s) and its handling.
WINDOW_S = 0.5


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


def window_cpu(pid, window_s):
    """The main thread's CPU, in ns, over the next `window_s` seconds."""
    begin = main_cpu_ns(pid)
    time.sleep(window_s)
    return main_cpu_ns(pid) - begin


def measure(bin_dir, receiver_name, gaps, ether_log, receiver_log):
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
    receiver_out = open(receiver_log, "ab") if receiver_log else subprocess.DEVNULL
    started = time.monotonic()
    receiver = subprocess.Popen(
        receiver_argv, stdin=subprocess.PIPE, stdout=receiver_out, env=dict(env, TAMRIN_NODE_ID="2")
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
        # Idle windows at the same random times as the frames will have: what the process costs anyway.
        before_idle = threads(receiver.pid)
        idle = []
        for gap in gaps:
            idle.append(window_cpu(receiver.pid, WINDOW_S))
            time.sleep(gap - WINDOW_S)
        before = threads(receiver.pid)
        frames = []  # (phase in the calibration cycle, main-thread CPU of the frame's window in ns)
        for i, gap in enumerate(gaps):
            phase = (time.monotonic() - started) % CALIBRATION_PERIOD_S
            # A flood-routed text packet's header and path, then filler.
            sender.stdin.write("tx 1100%02x%s\n" % (i % 256, "ab" * 31))
            sender.stdin.flush()
            frames.append((phase, window_cpu(receiver.pid, WINDOW_S)))
            time.sleep(gap - WINDOW_S)
        after = threads(receiver.pid)
    finally:
        for p in (sender, receiver, ether):
            p.kill()
            p.wait()
    idle_threads, busy = delta(before_idle, before), delta(before, after)
    n = len(gaps)
    print("| thread | wake-ups per frame | CPU per frame, us |")
    print("|---|---|---|")
    total_w = total_c = 0.0
    for tid, (name, wakes, cpu) in sorted(busy.items()):
        w = (wakes - idle_threads.get(tid, (name, 0, 0))[1]) / n
        c = (cpu - idle_threads.get(tid, (name, 0, 0))[2]) / 1e3 / n
        role = "main" if tid == str(receiver.pid) else "radio link"
        print("| %s (%s) | %.2f | %.0f |" % (role, name, w, c))
        total_w += w
        total_c += c
    print("| all | %.2f | %.0f |" % (total_w, total_c))
    # A window that holds a calibration pass costs far more, idle or not: the medians leave those out.
    idle_median = statistics.median(idle)
    costs = [(p, (c - idle_median) / 1e3) for p, c in frames]
    print("\nmain thread, %.1f s after each frame is sent, less an idle window's median: median %.0f us per frame "
          "(outside calibration), mean %.0f us (all frames, less the idle mean)" %
          (WINDOW_S, statistics.median(c for _, c in costs),
           (statistics.mean(c for _, c in frames) - statistics.mean(idle)) / 1e3))
    print("\n| time since start mod %.0f s | frames | main CPU per frame, median us |" % CALIBRATION_PERIOD_S)
    print("|---|---|---|")
    width = CALIBRATION_PERIOD_S / PHASE_BINS
    for b in range(PHASE_BINS):
        in_bin = [c for p, c in costs if b * width <= p < (b + 1) * width]
        median = "%.0f" % statistics.median(in_bin) if in_bin else "-"
        print("| %.1f-%.1f s | %d | %s |" % (b * width, (b + 1) * width, len(in_bin), median))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", action="append", help="a folder with the programs (default build-rel/bin); repeatable")
    ap.add_argument("--receiver", default="mesh-test-node")
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1, help="seed of the random gaps between frames")
    ap.add_argument("--ether-log", help="log the ether's events to this file instead of --quiet")
    ap.add_argument("--receiver-log", help="the receivers' standard output goes to this file, one after the other "
                    "(default: nowhere)")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    gaps = [rng.uniform(0.5, 1.0) for _ in range(args.frames)]
    for bin_dir in args.bin or ["build-rel/bin"]:
        print("\n## %s\n" % bin_dir)
        measure(bin_dir, args.receiver, gaps, args.ether_log, args.receiver_log)


if __name__ == "__main__":
    main()
