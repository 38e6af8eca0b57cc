#!/usr/bin/env python3
"""Loss gate: direct messages over a three-hop line (four nodes, the two in the middle repeating)
with the same loss on every link, sent the way a companion app sends them: wait for the
acknowledgement, retry, and after failed direct attempts forget the path so that the last attempts
go by flood. Prints the share of messages that reached the far end's inbox and the share that the
sender saw acknowledged; fails when fewer than --require of them arrived.

Several lines run side by side on one ether (a line cannot hear another), each carrying its share
of the messages. The mesh, the client and the sending with retries are the `ombrix` package's.

Usage: scripts/loss-gate.py [--bin-dir build/bin] [--messages 100] [--lines 4] [--loss 0.2]
                            [--attempts 5] [--flood-after 2] [--min-wait 5] [--require 0.95]
"""

import argparse
import pathlib
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from ombrix.client import ConnectionClosed, NodeTimeout  # noqa: E402
from ombrix.delivery import send_message  # noqa: E402
from ombrix.mesh import Mesh  # noqa: E402

HOPS = 3
REPLY_TIMEOUT = 20.0
ETHER_SEED = "18"


class Inbox:
    """Collects the texts that reach a node, fetching them whenever it says some are waiting."""

    def __init__(self, client):
        self.client, self.texts, self.lock = client, set(), threading.Lock()
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped:
            try:
                self.client.wait_push("EVT_INBOX_WAITING", timeout=0.5)
            except NodeTimeout:
                continue
            except ConnectionClosed:
                return
            self.drain()

    def drain(self):
        with self.lock:
            for msg in self.client.inbox():
                if msg.type in ("RSP_DM", "RSP_DM_V3"):
                    self.texts.add(msg.text)


def line_topology(lines, loss):
    """`lines` lines of HOPS hops, stations 10 * line + 1 .. 10 * line + HOPS + 1."""
    links = []
    for line in range(lines):
        first = 10 * line + 1
        for i in range(HOPS):
            links.append({"from": first + i, "to": first + i + 1, "snr": 8.0, "rssi": -90.0, "loss": loss,
                          "both": True})
    return {"default": None, "links": links}


def run_line(line, sender, receiver_key, messages, args, results):
    contact = sender.call("CMD_CONTACT_GET", key=receiver_key)
    for i in range(messages):
        text = f"line {line} message {i}"
        d = send_message(sender, contact, text, args.attempts, args.flood_after, args.min_wait)
        results.append((line, text, d.delivered, d.attempts, d.flood))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=str(REPO / "build" / "bin"))
    parser.add_argument("--messages", type=int, default=100)
    parser.add_argument("--lines", type=int, default=4)
    parser.add_argument("--loss", type=float, default=0.2)
    parser.add_argument("--attempts", type=int, default=5)
    parser.add_argument("--flood-after", type=int, default=2)
    parser.add_argument("--min-wait", type=float, default=5.0)
    parser.add_argument("--require", type=float, default=0.95)
    args = parser.parse_args()

    repeaters = [10 * line + 1 + i for line in range(args.lines) for i in range(1, HOPS)]
    with Mesh(topology=line_topology(args.lines, args.loss), bin_dir=args.bin_dir, seed=ETHER_SEED, names=False,
              repeaters=repeaters, quiet=True) as mesh:
        clients = {n.id: n.client(timeout=REPLY_TIMEOUT) for n in mesh.nodes}
        for c in clients.values():
            c.ignore_pushes("EVT_RX_LOG")
        ends = []
        for line in range(args.lines):
            first = 10 * line + 1
            sender_node, receiver_node = mesh.node(first), mesh.node(first + HOPS)
            sender, receiver = clients[sender_node.id], clients[receiver_node.id]
            # No path yet: the first message goes by flood and teaches it.
            sender.call("CMD_CONTACT_PUT", key=receiver_node.key, name="far")
            receiver.call("CMD_CONTACT_PUT", key=sender_node.key, name="near")
            ends.append((sender, receiver, receiver_node.key))
        inboxes = [Inbox(receiver) for _, receiver, _ in ends]
        results, threads = [], []
        began = time.monotonic()
        for line, (sender, _, receiver_key) in enumerate(ends):
            share = args.messages // args.lines + (1 if line < args.messages % args.lines else 0)
            t = threading.Thread(target=run_line, args=(line, sender, receiver_key, share, args, results))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        time.sleep(3)  # late copies
        for inbox in inboxes:
            inbox.stopped = True
            inbox.drain()
        for c in clients.values():
            c.close()
    received = set().union(*(inbox.texts for inbox in inboxes))
    delivered = sum(1 for r in results if r[1] in received)
    acked = sum(1 for r in results if r[2])
    by_attempt = {}
    for r in results:
        if r[2]:
            by_attempt[r[3]] = by_attempt.get(r[3], 0) + 1
    total = len(results)
    print(f"loss gate: {total} messages over {HOPS} hops, loss {args.loss:.0%} on every link, "
          f"{args.attempts} attempts, flood after {args.flood_after} direct ones, "
          f"{time.monotonic() - began:.0f} s")
    print(f"delivered: {delivered}/{total} = {delivered / total:.1%}")
    print(f"acknowledged to the sender: {acked}/{total} = {acked / total:.1%}, "
          f"by attempt: {dict(sorted(by_attempt.items()))}")
    ok = delivered >= args.require * total
    print("loss gate passed" if ok else f"loss gate FAILED: below {args.require:.0%}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
