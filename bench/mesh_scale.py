#!/usr/bin/env python3
"""Many simulated stations in real time: an ether and N stations on a grid with the path-loss
model, each station sending frames at random (Poisson) times, measured for CPU, deliveries and
timeliness.

    python3 bench/mesh_scale.py --bin build-rel/bin --nodes 50,100,250,500 [--cpus 0,1]

Each station is a simradio-station process (the library, its link thread and a driver polling
BUSY); the script writes its "tx" commands and reads its reports. Per run it prints one table row:

  cpu%       ether and stations together, in percent of one core (the script itself apart)
  ether_us   ether CPU per delivery, microseconds
  deliv      deliveries the ether made / deliveries expected from the topology and the frames it got
  recv       frames received intact / frames that were receivable (the receiver in range and
             not transmitting itself, no other frame on the air at it within the capture margin)
  late_p99   how long after its time on air a received frame was reported, 99th percentile, ms
  realtime   "yes" when deliv and recv are at least 99 % and late_p99 is under 50 ms
"""
import argparse
import glob
import heapq
import json
import math
import os
import random
import selectors
import signal
import subprocess
import sys
import tempfile
import time

# Radio settings of every station, and the medium's model (see sim/README.md).
SF, BW_HZ, BW_KHZ, CR, PREAMBLE, POWER_DBM = 7, 125000.0, "125", 1, 16, 22.0
REF_DB, NOISE_DBM, CAPTURE_DB = 40.0, -120.0, 6.0
DEMOD_FLOOR_DB = {5: -2.5, 6: -5.0, 7: -7.5, 8: -10.0, 9: -12.5, 10: -15.0, 11: -17.5, 12: -20.0}
INAUDIBLE_MARGIN_DB = 10.0
SCAN_REACH_DB = 10.0


def airtime_s(payload_len):
    tsym = 2.0 ** SF / BW_HZ
    bits = 8 * payload_len + 16 - 4 * SF + 8 + 20
    payload_symbols = 8 + math.ceil(max(bits, 0) / (4 * SF)) * (CR + 4)
    return (PREAMBLE + 4.25 + payload_symbols) * tsym


def cpu_ns(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wake_ups(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        total += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return total


class Grid:
    def __init__(self, n, spacing, exponent):
        side = math.ceil(math.sqrt(n))
        self.pos = {i + 1: ((i % side) * spacing, (i // side) * spacing) for i in range(n)}
        self.exponent = exponent

    def snr(self, a, b):
        (xa, ya), (xb, yb) = self.pos[a], self.pos[b]
        d = max(math.hypot(xa - xb, ya - yb), 1.0)
        rssi = POWER_DBM - (REF_DB + 10.0 * self.exponent * math.log10(d))
        return rssi, rssi - NOISE_DBM

    def topology(self):
        return {
            "default": None,
            "nodes": {str(i): {"x": x, "y": y} for i, (x, y) in self.pos.items()},
            "path_loss": {"ref_db": REF_DB, "exponent": self.exponent, "noise_dbm": NOISE_DBM},
            "capture_db": CAPTURE_DB,
        }

    def neighbours(self):
        """For each station: who gets its frames from the ether, and who can demodulate them."""
        # The ether's cut-off: below what a frame at the floor, a capture margin away, or the most
        # sensitive scan (the floor less 10 dB) could notice, with a margin.
        floor = DEMOD_FLOOR_DB[SF]
        threshold = min(floor - CAPTURE_DB, floor - SCAN_REACH_DB) - INAUDIBLE_MARGIN_DB
        noise = -174.0 + 10.0 * math.log10(BW_HZ) + 6.0
        audible, demod = {}, {}
        for a in self.pos:
            audible[a], demod[a] = [], []
            for b in self.pos:
                if a == b:
                    continue
                rssi, snr = self.snr(a, b)
                if not (snr < threshold and rssi < noise + threshold):
                    audible[a].append(b)
                if snr >= DEMOD_FLOOR_DB[SF] + 1.0:  # a decibel clear of the floor
                    demod[a].append(b)
        return audible, demod


class Station:
    def __init__(self, sid, proc):
        self.id, self.proc, self.buf = sid, proc, b""
        self.ready = False
        self.tx = []  # (start_s, end_s, seq)
        self.pending_tx = None
        self.rx = {}  # (sender, seq) -> report time, s
        self.bad = 0


def start_processes(args, n, grid, workdir):
    taskset = ["taskset", "-c", args.cpus] if args.cpus else []
    topo = os.path.join(workdir, "grid.json")
    with open(topo, "w") as f:
        json.dump(grid.topology(), f)
    log = ["--log", args.ether_log] if args.ether_log else ["--quiet"]
    ether = subprocess.Popen(
        taskset + [os.path.join(args.bin, "simradio-ether"), "--listen", "127.0.0.1:0", "--topology", topo] + log,
        stdout=subprocess.PIPE,
    )
    addr = json.loads(ether.stdout.readline())["addr"]
    stations = {}
    for sid in grid.pos:
        env = dict(os.environ, TAMRIN_NODE_ID=str(sid), TAMRIN_ETHER=addr)
        proc = subprocess.Popen(
            taskset + [os.path.join(args.bin, "simradio-station"), "--sf", str(SF), "--bw", BW_KHZ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )
        os.set_blocking(proc.stdout.fileno(), False)
        stations[sid] = Station(sid, proc)
    return ether, stations


def read_reports(sel, timeout):
    for key, _ in sel.select(timeout):
        st = key.data
        try:
            chunk = os.read(key.fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            sel.unregister(key.fd)
            continue
        st.buf += chunk
        *lines, st.buf = st.buf.split(b"\n")
        for line in lines:
            parse(st, line.decode(errors="replace").split())


def parse(st, words):
    if not words:
        return
    fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    kind = words[0]
    if kind == "ready":
        st.ready = True
    elif kind == "txstart":
        st.pending_tx = float(fields["at"]) / 1e3
    elif kind == "txdone" and st.pending_tx is not None:
        st.tx.append((st.pending_tx, float(fields["at"]) / 1e3))
        st.pending_tx = None
    elif kind == "rx":
        data = fields.get("data", "")
        if fields.get("crc") == "ok" and len(data) >= 8:
            st.rx[(int(data[0:4], 16), int(data[4:8], 16))] = float(fields["at"]) / 1e3
        else:
            st.bad += 1
    elif kind == "hdrerr":
        st.bad += 1


def run(args, n):
    grid = Grid(n, args.spacing, args.exponent)
    audible, demod = grid.neighbours()
    workdir = tempfile.mkdtemp(prefix="mesh-scale-")
    ether, stations = start_processes(args, n, grid, workdir)
    sel = selectors.DefaultSelector()
    for st in stations.values():
        sel.register(st.proc.stdout.fileno(), selectors.EVENT_READ, st)
    deadline = time.monotonic() + 60 + n * 0.1
    while not all(s.ready for s in stations.values()) and time.monotonic() < deadline:
        read_reports(sel, 0.2)
    if not all(s.ready for s in stations.values()):
        raise SystemExit("stations did not start")
    read_reports(sel, 2.0)

    pids = [ether.pid] + [s.proc.pid for s in stations.values()]
    cpu0 = {p: cpu_ns(p) for p in pids}
    wake0 = sum(wake_ups(s.proc.pid) for s in stations.values())
    me0 = time.process_time()
    t0 = time.monotonic()
    rng = random.Random(n)
    plan = [(t0 + rng.expovariate(1.0 / args.interval), sid) for sid in stations]
    heapq.heapify(plan)
    seq = {sid: 0 for sid in stations}
    sent = {}  # (sender, seq) -> planned send time
    slip = []
    end = t0 + args.seconds
    while True:
        now = time.monotonic()
        while plan and plan[0][0] <= now:
            at, sid = heapq.heappop(plan)
            if at >= end:
                continue
            seq[sid] += 1
            payload = "%04x%04x" % (sid, seq[sid]) + "ab" * (args.payload - 4)
            stations[sid].proc.stdin.write(("tx %s\n" % payload).encode())
            stations[sid].proc.stdin.flush()
            sent[(sid, seq[sid])] = at
            slip.append(now - at)
            heapq.heappush(plan, (at + rng.expovariate(1.0 / args.interval), sid))
        if now >= end and (not plan or plan[0][0] >= end):
            break
        read_reports(sel, max(0.0, min(0.05, (plan[0][0] - now) if plan else 0.05)))
    settle = time.monotonic() + 3.0
    while time.monotonic() < settle:
        read_reports(sel, 0.1)
    elapsed = time.monotonic() - t0
    cpu = {p: cpu_ns(p) - cpu0[p] for p in pids}
    wakes = sum(wake_ups(s.proc.pid) for s in stations.values()) - wake0
    me = time.process_time() - me0

    ether.send_signal(signal.SIGTERM)
    stop = {}
    for line in ether.stdout:
        event = json.loads(line)
        if event.get("event") == "stop":
            stop = event
    ether.wait()
    if args.ether_log:
        with open(args.ether_log, "rb") as f:
            f.seek(max(0, os.path.getsize(args.ether_log) - 4096))
            for line in f.read().decode(errors="replace").splitlines():
                if '"stop"' in line:
                    stop = json.loads(line)
    for st in stations.values():
        st.proc.kill()
    for st in stations.values():
        st.proc.wait()

    # Frames as they went on the air, matched to the sender's reports by order.
    # Both reports come a little after the fact, so the earlier of the two places the frame best.
    frames = []  # (sender, seq, start, end)
    airtime = airtime_s(args.payload)
    for st in stations.values():
        seqs = sorted(k[1] for k in sent if k[0] == st.id)
        for (started, done), s in zip(st.tx, seqs):
            start = min(started, done - airtime)
            frames.append((st.id, s, start, start + airtime))
    expected_deliveries = sum(len(audible[f[0]]) for f in frames)
    by_receiver = {sid: [] for sid in stations}
    for f in frames:
        for r in audible[f[0]]:
            by_receiver[r].append(f)
    for lst in by_receiver.values():
        lst.sort(key=lambda f: f[2])
    receivable = received = 0
    late = []
    for sender, s, start, stop_t in frames:
        for r in demod[sender]:
            own = stations[r].tx
            if any(a - 0.005 < stop_t and start < b + 0.005 for a, b in own):
                continue
            # Another frame on the air at the receiver that comes within the capture margin of
            # this one (a decibel to spare) may take it away; weaker ones cannot.
            wanted = grid.snr(sender, r)[0]
            if any(
                g[0] != sender and g[2] < stop_t and start < g[3] and grid.snr(g[0], r)[0] > wanted - CAPTURE_DB - 1.0
                for g in by_receiver[r]
            ):
                continue
            receivable += 1
            at = stations[r].rx.get((sender, s))
            if at is not None:
                received += 1
                late.append(at - stop_t)
    late.sort()
    deliveries = stop.get("deliveries", 0)
    ether_cpu = cpu[ether.pid]
    total_cpu = sum(cpu.values())
    row = {
        "nodes": n,
        "cpus": args.cpus or "all",
        "seconds": round(elapsed, 1),
        "frames": len(frames),
        "cpu_percent": 100.0 * total_cpu / (elapsed * 1e9),
        "ether_cpu_percent": 100.0 * ether_cpu / (elapsed * 1e9),
        "ether_us_per_delivery": ether_cpu / 1e3 / deliveries if deliveries else float("nan"),
        "deliveries": deliveries,
        "deliveries_expected": expected_deliveries,
        "inaudible_skipped": stop.get("inaudible", 0),
        "received": received,
        "receivable": receivable,
        "station_wakeups_per_delivery": wakes / deliveries if deliveries else float("nan"),
        "late_p50_ms": 1e3 * late[len(late) // 2] if late else float("nan"),
        "late_p99_ms": 1e3 * late[len(late) * 99 // 100] if late else float("nan"),
        "send_slip_p99_ms": 1e3 * sorted(slip)[len(slip) * 99 // 100] if slip else 0.0,
        "script_cpu_percent": 100.0 * me / elapsed,
    }
    deliv_ok = expected_deliveries and deliveries >= 0.99 * expected_deliveries
    recv_ok = receivable and received >= 0.99 * receivable
    row["realtime"] = "yes" if deliv_ok and recv_ok and row["late_p99_ms"] < 50 else "no"
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-rel/bin")
    ap.add_argument("--nodes", default="50,100,250,500")
    ap.add_argument("--cpus", default="", help="taskset list for the ether and stations (default: all)")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--interval", type=float, default=10.0, help="mean seconds between a station's frames")
    ap.add_argument("--payload", type=int, default=20, help="frame length, bytes (at least 4)")
    ap.add_argument("--spacing", type=float, default=700.0, help="grid spacing, m")
    ap.add_argument("--exponent", type=float, default=3.5, help="path-loss exponent")
    ap.add_argument("--json", help="also append each row to this file as JSON")
    ap.add_argument("--ether-log", help="log the ether's events to this file instead of --quiet")
    args = ap.parse_args()
    print(
        "SF%d/%s kHz, %d-byte frames (%.1f ms on air), one every %.0f s per station on average, "
        "grid %.0f m, exponent %.1f, %s s per run"
        % (SF, BW_KHZ, args.payload, 1e3 * airtime_s(args.payload), args.interval, args.spacing, args.exponent,
           args.seconds)
    )
    print("| nodes | cpus | cpu% | ether cpu% | ether us/delivery | deliveries / expected | received / receivable "
          "| late p50 / p99 ms | realtime |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in [int(x) for x in args.nodes.split(",")]:
        r = run(args, n)
        print(
            "| %d | %s | %.1f | %.2f | %.1f | %d / %d | %d / %d (%.2f %%) | %.1f / %.1f | %s |"
            % (r["nodes"], r["cpus"], r["cpu_percent"], r["ether_cpu_percent"], r["ether_us_per_delivery"],
               r["deliveries"], r["deliveries_expected"], r["received"], r["receivable"],
               100.0 * r["received"] / max(r["receivable"], 1), r["late_p50_ms"], r["late_p99_ms"], r["realtime"])
        )
        sys.stdout.flush()
        if args.json:
            with open(args.json, "a") as f:
                f.write(json.dumps(r) + "\n")


if __name__ == "__main__":
    main()
