#!/usr/bin/env python3
"""Loss gate: direct messages over a three-hop line (four nodes, the two in the middle repeating)
with the same loss on every link, sent the way a companion app sends them: wait for the
acknowledgement, retry, and after failed direct attempts forget the path so that the last attempts
go by flood. Prints the share of messages that reached the far end's inbox and the share that the
sender saw acknowledged; fails when fewer than --require of them arrived.

Several lines run side by side on one ether (a line cannot hear another), each carrying its share
of the messages.

Usage: scripts/loss-gate.py [--bin-dir build/bin] [--messages 100] [--lines 4] [--loss 0.2]
                            [--attempts 5] [--flood-after 2] [--min-wait 5] [--require 0.95]
"""

import argparse
import json
import os
import pathlib
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
HOPS = 3
START_TIMEOUT = 30.0

CMD_HELLO, CMD_DM_SEND, CMD_CONTACT_PUT, CMD_INBOX_NEXT, CMD_PATH_FORGET = 1, 2, 9, 10, 13
RSP_OK, RSP_NODE_INFO, RSP_QUEUED, RSP_DM, RSP_INBOX_EMPTY, RSP_DM_V3 = 0, 5, 6, 7, 10, 16
EVT_DELIVERED, EVT_INBOX_WAITING = 0x82, 0x83


class Client:
    """One node's companion link over TCP: commands and their replies, pushes kept apart."""

    def __init__(self, port):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self.replies, self.pushes = queue.Queue(), queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            buf += data
            while True:
                start = buf.find(b">")
                if start < 0:
                    buf = b""
                    break
                buf = buf[start:]
                if len(buf) < 3:
                    break
                length = buf[1] | buf[2] << 8
                if len(buf) < 3 + length:
                    break
                frame, buf = buf[3:3 + length], buf[3 + length:]
                if frame:
                    (self.pushes if frame[0] >= 0x80 else self.replies).put(frame)

    def command(self, payload, timeout=20.0):
        self.sock.sendall(b"<" + bytes([len(payload) & 0xFF, len(payload) >> 8]) + payload)
        return self.replies.get(timeout=timeout)

    def push(self, code, timeout):
        """The next push with this code within timeout seconds, or None; other pushes are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                frame = self.pushes.get(timeout=left)
            except queue.Empty:
                return None
            if frame[0] == code:
                return frame


def contact_put(key, name):
    frame = bytearray(148)
    frame[0] = CMD_CONTACT_PUT
    frame[1:33] = key
    frame[33] = 1  # a chat node
    frame[35] = 0xFF  # no path yet: the first message goes by flood and teaches it
    frame[100:100 + len(name)] = name.encode()
    return bytes(frame)


def send_message(client, key, text, attempts, flood_after, min_wait):
    """The client library's send: (acknowledged, attempts used, last attempt by flood)."""
    timestamp = int(time.time())
    expected = set()
    forgot = False
    flood = True
    for attempt in range(attempts):
        if attempt == flood_after and not flood:
            client.command(bytes([CMD_PATH_FORGET]) + key)
            forgot = True
        payload = bytes([CMD_DM_SEND, 0, attempt]) + timestamp.to_bytes(4, "little") + key[:6] + text.encode()
        queued = client.command(payload)
        if queued[0] != RSP_QUEUED:
            raise RuntimeError(f"message not queued: {queued.hex()}")
        flood = queued[1] == 1 or forgot
        expected.add(bytes(queued[2:6]))
        wait = max(int.from_bytes(queued[6:10], "little") / 1000.0, min_wait)
        deadline = time.monotonic() + wait
        while True:
            ack = client.push(EVT_DELIVERED, deadline - time.monotonic())
            if ack is None:
                break
            if bytes(ack[1:5]) in expected:
                return True, attempt + 1, flood
    return False, attempts, flood


class Inbox:
    """Collects the texts that reach a node, fetching them whenever it says some are waiting."""

    def __init__(self, client):
        self.client, self.texts, self.lock = client, set(), threading.Lock()
        self.stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stopped:
            if self.client.push(EVT_INBOX_WAITING, 0.5) is not None:
                self.drain()

    def drain(self):
        with self.lock:
            self._drain()

    def _drain(self):
        while True:
            frame = self.client.command(bytes([CMD_INBOX_NEXT]))
            if frame[0] == RSP_INBOX_EMPTY:
                return
            offset = {RSP_DM: 13, RSP_DM_V3: 16}.get(frame[0])
            if offset is not None:
                self.texts.add(frame[offset:].decode(errors="replace"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_ether(bin_dir, folder, topology):
    path = folder / "topology.json"
    path.write_text(json.dumps(topology))
    log = folder / "ether.log"
    process = subprocess.Popen([bin_dir / "simradio-ether", "--listen", "127.0.0.1:0", "--topology", path,
                                "--seed", "18"], stdout=open(log, "wb"), stderr=subprocess.STDOUT)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        for line in log.read_text(errors="replace").splitlines():
            if '"listen"' in line:
                return process, json.loads(line)["addr"]
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("the ether did not start")


def start_node(bin_dir, folder, node_id, ether, repeat):
    root = folder / f"node{node_id}"
    root.mkdir()
    if repeat:
        (root / "prefs.json").write_text("{repeat:{disable:0}}")
    port = free_port()
    env = dict(os.environ, TAMRIN_NODE_ID=str(node_id), TAMRIN_ETHER=ether, TAMRIN_BIND_ADDR="127.0.0.1",
               OMBRIX_SERIAL_LISTEN=f"127.0.0.1:{port}")
    process = subprocess.Popen([bin_dir / "ombrix-companion", "--fsdir", root], env=env,
                               stdin=subprocess.DEVNULL, stdout=open(folder / f"node{node_id}.log", "wb"),
                               stderr=subprocess.STDOUT)
    return process, Client(port)


def node_key(client):
    info = client.command(bytes([CMD_HELLO]) + bytes(7))
    if info[0] != RSP_NODE_INFO:
        raise RuntimeError(f"unexpected answer to hello: {info.hex()}")
    return bytes(info[4:36])


def run_line(line, sender, receiver, messages, args, results):
    key = node_key(receiver)
    for i in range(messages):
        text = f"line {line} message {i}"
        acked, used, flood = send_message(sender, key, text, args.attempts, args.flood_after, args.min_wait)
        results.append((line, text, acked, used, flood))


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
    bin_dir = pathlib.Path(args.bin_dir)

    links = []
    for line in range(args.lines):
        first = 10 * line + 1
        for i in range(HOPS):
            links.append({"from": first + i, "to": first + i + 1, "snr": 8.0, "rssi": -90.0, "loss": args.loss,
                          "both": True})
    processes = []
    with tempfile.TemporaryDirectory(prefix="ombrix-loss-") as tmp:
        folder = pathlib.Path(tmp)
        try:
            ether, addr = start_ether(bin_dir, folder, {"default": None, "links": links})
            processes.append(ether)
            ends = []
            for line in range(args.lines):
                first = 10 * line + 1
                clients = []
                for i in range(HOPS + 1):
                    process, client = start_node(bin_dir, folder, first + i, addr, repeat=0 < i < HOPS)
                    processes.append(process)
                    clients.append(client)
                sender, receiver = clients[0], clients[-1]
                sender_key, receiver_key = node_key(sender), node_key(receiver)
                for client, key, name in ((sender, receiver_key, "far"), (receiver, sender_key, "near")):
                    if client.command(contact_put(key, name))[0] != RSP_OK:
                        raise RuntimeError("a contact put was refused")
                ends.append((sender, receiver))
            inboxes = [Inbox(receiver) for _, receiver in ends]
            results, threads = [], []
            began = time.monotonic()
            for line, (sender, receiver) in enumerate(ends):
                share = args.messages // args.lines + (1 if line < args.messages % args.lines else 0)
                t = threading.Thread(target=run_line, args=(line, sender, receiver, share, args, results))
                t.start()
                threads.append(t)
            for t in threads:
                t.join()
            time.sleep(3)  # late copies
            for inbox in inboxes:
                inbox.stopped = True
                inbox.drain()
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
        finally:
            for p in processes:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())
