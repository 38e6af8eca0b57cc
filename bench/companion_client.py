#!/usr/bin/env python3
"""Companion client figures: commands per second through the Python library against one node, and the
time from `ombrix mesh --nodes N` to all N nodes answering.

    python3 bench/companion_client.py [--bin-dir build/bin] [--calls 5000] [--nodes 10] [--runs 3]

Run it by hand on a release build (bash scripts/run.sh builds one in build/)."""

import argparse
import pathlib
import re
import socket
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from ombrix import framing, protocol  # noqa: E402
from ombrix.mesh import Mesh, find_bin_dir  # noqa: E402


def commands_per_second(bin_dir, calls, command):
    """Sequential calls, each waiting for its reply, as an application makes them; and the same
    exchange on a bare socket, which is what the node and the loopback allow."""
    with Mesh(1, bin_dir=bin_dir, names=False) as mesh:
        frame = protocol.build(command)
        with mesh.nodes[0].client(timeout=10) as c:
            for _ in range(100):  # warm up the connection and the node
                c.call_frame(frame)
            latencies = []
            began = time.perf_counter()
            for _ in range(calls):
                t = time.perf_counter()
                reply = c.call_frame(frame)
                latencies.append(time.perf_counter() - t)
            elapsed = time.perf_counter() - began
        bare = bare_socket_rate(mesh.nodes[0].addr, framing.encode(frame), calls)
    latencies.sort()
    return (calls / elapsed, latencies[len(latencies) // 2] * 1e3, latencies[int(len(latencies) * 0.99)] * 1e3,
            reply, bare)


def bare_socket_rate(addr, wire, calls):
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port))) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        decoder = framing.FrameDecoder()
        began = time.perf_counter()
        for _ in range(calls):
            s.sendall(wire)
            while not decoder.feed(s.recv(4096)):
                pass
        return calls / (time.perf_counter() - began)


def mesh_start(bin_dir, nodes):
    """Seconds from launching `ombrix mesh` to its line saying all nodes answered, and the launcher's own figure."""
    argv = [sys.executable, "-B", str(ROOT / "tools" / "bin" / "ombrix"), "mesh", "--nodes", str(nodes), "--quiet",
            "--for", "0.5", "--bin-dir", str(bin_dir)]
    began = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    seen = None
    own = None
    for line in p.stdout:
        m = re.search(r"all \d+ nodes answered ([\d.]+) s", line)
        if m:
            seen, own = time.perf_counter() - began, float(m.group(1))
    p.wait()
    if seen is None:
        raise RuntimeError("the mesh did not report all nodes answering")
    return seen, own


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin-dir", default=None)
    ap.add_argument("--calls", type=int, default=5000)
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--command", default="CMD_CLOCK_GET")
    args = ap.parse_args()
    bin_dir = find_bin_dir(args.bin_dir)
    print(f"programs from {bin_dir}")

    results = sorted((commands_per_second(bin_dir, args.calls, args.command) for _ in range(args.runs)),
                     key=lambda r: r[0])
    rate, p50, p99, reply, bare = results[len(results) // 2]
    print(f"{args.command} through the library, one node over TCP: {rate:.0f} commands/s, median of "
          f"{args.runs} runs of {args.calls} (latency median {p50:.3f} ms, 99th percentile {p99:.3f} ms; "
          f"replies {reply.type}); the same on a bare socket: {bare:.0f} commands/s")

    runs = [mesh_start(bin_dir, args.nodes) for _ in range(args.runs)]
    wall = [r[0] for r in runs]
    own = [r[1] for r in runs]
    print(f"ombrix mesh --nodes {args.nodes} to all answering: median {statistics.median(wall):.2f} s from launch "
          f"(including Python start-up), {statistics.median(own):.2f} s by the launcher's clock; "
          f"runs: {', '.join(f'{w:.2f}' for w in wall)} s")


if __name__ == "__main__":
    main()
