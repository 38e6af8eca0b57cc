#!/usr/bin/env python3
"""A mesh of companion nodes on virtual time: how much faster than real time it runs, what it costs,
and what it delivers.

    python3 bench/virtual_mesh.py --bin build-rel/bin [--host processes|in-process] [--nodes 32]
                                  [--minutes 60] [--seed 1] [--message-every 60]

The nodes stand on a square grid under the ether's path-loss model, every one of them repeating,
spaced so that each hears its grid neighbours (and its diagonal ones) but not the nodes two steps
away. Each node floods its advert every 10 simulated minutes (the first round within the first
minute, so that contacts are known early) and sends a direct message to one of its contacts, drawn
at random from the seed, every simulated minute (--message-every seconds) from the second minute on.
The whole run is one scenario (tools/ombrix/scenario.py) on virtual time, with a process per node
beside the ether or every node inside the mesh host (--host).

It prints the wall time of the run (without starting and stopping the processes), the speed-up
(simulated time / wall time), the CPU time of the ether, of all nodes together and of this script,
the messages sent and delivered, the medium's transmissions and deliveries from its stop line, and
the memory each node takes (PSS: of each node process, or what the mesh host grows by per node,
measured on a mesh of the same size started apart).
"""
import argparse
import math
import os
import pathlib
import random
import resource
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))

from ombrix.ether_control import NS_PER_UNIT, format_duration  # noqa: E402
from ombrix.mesh import HOSTS, Mesh  # noqa: E402
from ombrix.scenario import ANY_CONTACT, Scenario  # noqa: E402

POWER_DBM = 22.0  # the node's default transmit power
REF_DB, NOISE_DBM = 40.0, -120.0
ADVERT_EVERY_S = 600
MINUTE_NS = 60 * NS_PER_UNIT["s"]


def snr_at(distance_m, exponent):
    return POWER_DBM - (REF_DB + 10.0 * exponent * math.log10(max(distance_m, 1.0))) - NOISE_DBM


def spacing_for(snr_db, exponent):
    """The distance at which a frame arrives with `snr_db`."""
    return 10 ** ((POWER_DBM - REF_DB - NOISE_DBM - snr_db) / (10.0 * exponent))


def grid_topology(count, spacing, exponent):
    side = math.ceil(math.sqrt(count))
    return {
        "default": None,
        "nodes": {str(i + 1): {"x": (i % side) * spacing, "y": (i // side) * spacing} for i in range(count)},
        "path_loss": {"ref_db": REF_DB, "exponent": exponent, "noise_dbm": NOISE_DBM},
    }


def at(ns):
    return format_duration(ns)


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def memory_per_node_kb(args):
    """PSS per node: the mean over node processes, or the mesh host's growth per node beyond one node."""
    def started(count):
        return Mesh(count, bin_dir=args.bin, virtual_time=True, quiet=True, host=args.host, names=False)
    with started(args.nodes) as mesh:
        if args.host == "processes":
            return sum(pss_kb(n.process.pid) for n in mesh.nodes) / args.nodes
        many = pss_kb(mesh.ether.process.pid)
    with started(1) as mesh:
        one = pss_kb(mesh.ether.process.pid)
    return (many - one) / max(args.nodes - 1, 1)


def scenario_data(args, spacing):
    rng = random.Random(args.seed)
    names = [f"n{i}" for i in range(1, args.nodes + 1)]
    actions = []
    end_ns = args.minutes * MINUTE_NS
    for name in names:
        first_advert = rng.randrange(0, MINUTE_NS, NS_PER_UNIT["ms"])
        for t in range(first_advert, end_ns, ADVERT_EVERY_S * NS_PER_UNIT["s"]):
            actions.append({"at": at(t), "do": "advert", "node": name})
        offset = rng.randrange(0, MINUTE_NS, NS_PER_UNIT["ms"])
        for k, t in enumerate(range(MINUTE_NS + offset, end_ns, args.message_every * NS_PER_UNIT["s"])):
            actions.append({"at": at(t), "do": "send", "from": name, "to": ANY_CONTACT, "text": f"{name} m{k}"})
    return {
        "seed": args.seed,
        "topology": grid_topology(args.nodes, spacing, args.exponent),
        "nodes": {name: {"id": i + 1, "repeat": True} for i, name in enumerate(names)},
        "actions": actions,
        "until": at(end_ns),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-rel/bin", help="folder with ombrix-companion and simradio-ether")
    ap.add_argument("--nodes", type=int, default=32)
    ap.add_argument("--minutes", type=int, default=60, help="simulated minutes (default 60)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--host", choices=HOSTS, default="processes",
                    help="a process per node beside the ether (default), or every node in the mesh host")
    ap.add_argument("--message-every", type=int, default=60,
                    help="simulated seconds between two messages of a node (default 60; the light load: 600)")
    ap.add_argument("--no-memory", action="store_true", help="do not measure the memory per node")
    ap.add_argument("--exponent", type=float, default=4.0, help="path-loss exponent (default 4)")
    ap.add_argument("--neighbour-snr", type=float, default=0.0,
                    help="SNR of a frame from a grid neighbour, dB; sets the spacing (default 0)")
    ap.add_argument("--dir", help="keep the nodes' files and the ether's output here")
    ap.add_argument("--log", action="store_true", help="let the ether log every event (slower)")
    args = ap.parse_args()

    spacing = spacing_for(args.neighbour_snr, args.exponent)
    side = math.ceil(math.sqrt(args.nodes))
    print(f"{args.nodes} nodes on a {side} x {math.ceil(args.nodes / side)} grid, {spacing:.0f} m apart, path-loss "
          f"exponent {args.exponent:g}: SNR {snr_at(spacing, args.exponent):.1f} dB from a neighbour, "
          f"{snr_at(spacing * math.sqrt(2), args.exponent):.1f} dB diagonally, "
          f"{snr_at(2 * spacing, args.exponent):.1f} dB two steps away; every node repeats")
    scenario = Scenario(scenario_data(args, spacing))
    sends = sum(1 for a in scenario.actions if a.do == "send")
    adverts = len(scenario.actions) - sends
    print(f"{args.minutes} simulated minutes: {adverts} flood adverts, {sends} messages, seed {args.seed}, "
          f"on {'the mesh host' if args.host == 'in-process' else 'a process per node'}")
    sys.stdout.flush()

    folder = args.dir or tempfile.mkdtemp(prefix="virtual-mesh-")
    me_before = resource.getrusage(resource.RUSAGE_SELF)
    result = scenario.run(virtual_time=True, bin_dir=args.bin, folder=folder, quiet=not args.log, received=False,
                          host=args.host)
    me_after = resource.getrusage(resource.RUSAGE_SELF)
    if not args.dir:
        shutil.rmtree(folder, ignore_errors=True)

    simulated_s = result.simulated_ns / NS_PER_UNIT["s"]
    me_cpu = (me_after.ru_utime - me_before.ru_utime) + (me_after.ru_stime - me_before.ru_stime)
    sent = result.outcomes
    delivered = [o for o in sent if o.delivered]
    no_contact = sum(1 for o in sent if o.attempts == 0)
    attempts = sum(o.attempts for o in delivered) / len(delivered) if delivered else float("nan")
    stop = result.stop_line
    print(f"wall time: {result.run_wall_s:.1f} s for {simulated_s:.0f} simulated s "
          f"(start and stop of the processes: {result.wall_s - result.run_wall_s:.1f} s more)")
    print(f"speed-up: {simulated_s / result.run_wall_s:.0f}x real time")
    if args.host == "in-process":
        print(f"CPU: mesh host {result.cpu_s['ether']:.1f} s (all {args.nodes} nodes and the medium), "
              f"this script {me_cpu:.1f} s")
    else:
        print(f"CPU: ether {result.cpu_s['ether']:.1f} s, nodes {result.cpu_s['nodes']:.1f} s "
              f"(all {args.nodes} together), this script {me_cpu:.1f} s")
    print(f"messages: {len(sent)} sent, {len(delivered)} delivered ({100.0 * len(delivered) / max(len(sent), 1):.1f} %),"
          f" {no_contact} without a contact to send to, {attempts:.2f} attempts per delivered message")
    print(f"ether: {stop.get('transmissions', '?')} transmissions, {stop.get('deliveries', '?')} deliveries, "
          f"{stop.get('lost', '?')} lost, {stop.get('inaudible', '?')} inaudible"
          + (f"; {stop['steps']} time steps, {stop['step_messages']} step messages "
             f"({stop.get('deferred', 0)} of them deferred)" if "step_messages" in stop else "")
          + (f"; {stop['steps']} time steps, {stop['runs']} node runs" if "runs" in stop else ""))
    if not args.no_memory:
        print(f"memory: {memory_per_node_kb(args):.0f} KB PSS per node")


if __name__ == "__main__":
    main()
