"""The `ombrix` subcommands end to end, as a user runs them, on a two-node mesh."""

import json
import os
import pathlib
import subprocess
import sys
import time
import unittest

from meshcase import AIR_QUIET, EVENT_WAIT, MeshCase

OMBRIX = pathlib.Path(__file__).resolve().parents[1] / "bin" / "ombrix"
RUN_WAIT = 120


class CliTest(MeshCase):
    NODES = 2
    CLIENTS = False  # the tool itself connects; a node serves one client at a time

    def ombrix(self, node, *args, ok=True):
        argv = [sys.executable, "-B", str(OMBRIX)] + (["--node", self.mesh.nodes[node].addr] if node is not None else [])
        p = subprocess.run(argv + [str(a) for a in args], capture_output=True, text=True, timeout=RUN_WAIT)
        text = p.stdout + p.stderr
        if "ERR_UNSUPPORTED" in text and os.environ.get("OMBRIX_REQUIRE_ALL") != "1":
            self.skipTest(f"the node lacks a command: {text.strip().splitlines()[-1]}")
        if ok:
            self.assertEqual(p.returncode, 0, text)
        return text

    def key(self, i):
        key = self.mesh.nodes[i].key
        if key is None:
            self.skipTest("CMD_HELLO is not built into the node yet")
        return key

    def learn_each_other(self):
        # One advert at a time: two nodes sending at once would not hear each other.
        for sender, i, other in ((0, 1, 0), (1, 0, 1)):
            self.ombrix(sender, "advert", "--flood")
            deadline = time.monotonic() + EVENT_WAIT
            while True:
                keys = [json.loads(line)["key"] for line in self.ombrix(i, "contacts", "--json").splitlines()]
                if self.key(other).hex() in keys:
                    break
                self.assertLess(time.monotonic(), deadline, f"node {i + 1} never learned node {other + 1}")
                time.sleep(0.3)
            self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)

    def test_info_and_stats(self):
        text = self.ombrix(0, "info")
        self.assertIn(f"public key:      {self.key(0).hex()}", text)
        self.assertIn("869.618 MHz, 62.5 kHz, SF8, CR 4/5", text)
        self.assertIn("uptime:", self.ombrix(0, "stats"))

    def test_send_waits_for_delivery_and_the_message_is_in_the_inbox(self):
        self.need_pushes()
        self.learn_each_other()
        contacts = self.ombrix(0, "contacts")
        self.assertIn(self.key(1)[:6].hex(), contacts)
        text = self.ombrix(0, "send", self.key(1)[:4].hex(), "hello from the tool")
        self.assertRegex(text, r"delivered to \S+ in \d+ ms")
        deadline = time.monotonic() + EVENT_WAIT
        while "hello from the tool" not in (inbox := self.ombrix(1, "inbox")):
            self.assertLess(time.monotonic(), deadline, inbox)
            time.sleep(0.3)
        self.assertEqual(self.ombrix(0, "send", "nobody-here", "x", ok=False).count("no contact"), 1)

    def test_listen_shows_pushes_as_json_lines(self):
        self.need_pushes()
        argv = [sys.executable, "-B", str(OMBRIX), "--node", self.mesh.nodes[1].addr, "listen", "--json",
                "--duration", "5"]
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as listen:
            try:
                first = listen.stderr.readline()  # connected and listening
                self.ombrix(0, "advert")
                out, err = listen.communicate(timeout=RUN_WAIT)
                err = first + err
            finally:
                if listen.poll() is None:
                    listen.kill()
        if "ERR_UNSUPPORTED" in err:
            self.skipTest("the node lacks a command")
        pushes = [json.loads(line) for line in out.splitlines()]
        if not pushes and os.environ.get("OMBRIX_REQUIRE_ALL") != "1":
            self.skipTest("the node sends no pushes yet")
        self.assertIn("EVT_RX_LOG", [p["type"] for p in pushes], out + err)
        self.assertTrue(any(p["type"].startswith("EVT_ADVERT") and p["key"] == self.key(0).hex() for p in pushes),
                        out + err)

    def test_settings(self):
        self.ombrix(0, "set", "name", "cli-one")
        self.ombrix(0, "set", "position", "48.858", "2.2945")
        self.ombrix(0, "set", "power", "20")
        self.ombrix(0, "set", "radio", "--repeat", "off")
        self.ombrix(0, "set", "timing", "--rx-delay", "0", "--airtime-factor", "1")
        info = self.ombrix(0, "info")
        for expected in ("cli-one", "48.858000, 2.294500", "20 dBm"):
            self.assertIn(expected, info)
        self.assertRegex(info, r"repeating:\s+off")
        self.assertIn("is out of range", self.ombrix(0, "set", "power", "200", ok=False))

    def test_channel_send_and_read(self):
        self.need_pushes()
        secret = "00112233445566778899aabbccddeeff"
        for node in (0, 1):
            self.ombrix(node, "channel", "set", "5", "#cli", secret)
        self.assertIn("#cli", self.ombrix(1, "channel", "list"))
        self.ombrix(0, "channel", "send", "5", "hello channel")
        deadline = time.monotonic() + EVENT_WAIT
        while "hello channel" not in (read := self.ombrix(1, "channel", "read", "5")):
            self.assertLess(time.monotonic(), deadline, read)
            time.sleep(0.3)

    def test_trace_reports_each_hop(self):
        self.need_pushes()
        self.learn_each_other()
        self.ombrix(1, "set", "radio", "--repeat", "on")  # the trace's one hop sends it back
        self.addCleanup(self.ombrix, 1, "set", "radio", "--repeat", "off")
        self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        text = self.ombrix(0, "trace", self.key(1)[:1].hex(), "--wait", EVENT_WAIT)
        self.assertIn("back: hops", text)

    def test_mesh_starts_shows_its_table_and_stops_everything(self):
        folder = self.mesh.folder / "own-mesh"
        text = self.ombrix(None, "mesh", "--nodes", "2", "--quiet", "--for", "1", "--bin-dir", self.mesh.bin_dir,
                           "--dir", folder)
        self.assertEqual(processes_mentioning(folder), [])
        self.assertTrue((folder / "node2").is_dir())
        self.assertIn("all 2 nodes answered", text)
        self.assertRegex(text, r"node\s+name\s+key\s+address")
        self.assertRegex(text, r"\n2\s+\S+\s+\S+\s+127\.0\.0\.1:\d+")
        self.assertIn("stopping the mesh", text)


def processes_mentioning(text):
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if str(text).encode() in (proc / "cmdline").read_bytes():
                found.append(proc.name)
        except OSError:
            pass
    return found


if __name__ == "__main__":
    unittest.main()
