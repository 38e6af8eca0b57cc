"""The `ombrix` subcommands end to end, as a user runs them, on a two-node mesh."""

import json
import os
import pathlib
import subprocess
import sys
import time
import unittest

from meshcase import AIR_QUIET, EVENT_WAIT, REPLY_WAIT, MeshCase, processes_mentioning
from ombrix.client import CommandError
from ombrix.mesh import Mesh

OMBRIX = pathlib.Path(__file__).resolve().parents[1] / "bin" / "ombrix"
EXAMPLES = OMBRIX.parents[1] / "examples"
RUN_WAIT = 120


class ToolCase(MeshCase):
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


class CliTest(ToolCase):
    NODES = 2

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
        hop = self.key(1)[:1].hex()
        text = self.ombrix(0, "trace", hop, "--wait", EVENT_WAIT)
        self.assertRegex(text, rf"\n  {hop}  \S*\s+SNR\s+-?\d+\.\d\d dB\n  back here\s+SNR")
        self.assertRegex(text, r"round trip \d+ ms")

    def test_node_refusals_in_words(self):
        far = bytes(range(32))
        refusals = [
            ("CMD_NAME_SET", {"name": ""}, "a name has 1 to 31 bytes (ERR_UNSUPPORTED)"),
            ("CMD_DM_SEND", {"prefix": far[:6], "text": "hi"}, "the node has no contact with that key (ERR_NOT_FOUND)"),
            ("CMD_DM_SEND", {"prefix": "own", "text": "x" * 161},
             "the message could not be sent: a text has at most 160 bytes (158 from the fifth attempt on), "
             "or the node has no free packet (ERR_NO_RESOURCE)"),
            ("CMD_POSITION_SET", {"lat": 91.0, "lon": 0.0},
             "a latitude is from -90 to 90 and a longitude from -180 to 180 degrees (ERR_BAD_ARGUMENT)"),
            ("CMD_TXPOWER_SET", {"power_dbm": 30}, "the transmit power is out of range: -9 to 22 dBm (ERR_BAD_ARGUMENT)"),
            ("CMD_RADIO_SET", {"freq_khz": 869525, "bw_hz": 250000, "sf": 13, "cr": 5},
             "the radio values are out of range: frequency 150 to 2500 MHz, bandwidth 7 to 500 kHz, spreading "
             "factor 5 to 12, coding rate 5 to 8; repeating only on a band that allows it (`CMD_REPEAT_BANDS_GET`) "
             "(ERR_BAD_ARGUMENT)"),
            ("CMD_CHANNEL_PUT", {"channel": 40, "name": "x", "secret": bytes(16)},
             "a channel slot is from 0 to 39 (ERR_NOT_FOUND)"),
            ("CMD_CLOCK_SET", {"time": 1}, "the node's clock only moves forward (ERR_BAD_ARGUMENT)"),
            ("CMD_TRACE_SEND", {"tag": 1, "flags": 1, "path": b"abc"},
             "a trace path has 1 to 64 hops of whole hash bytes (ERR_BAD_ARGUMENT)"),
            ("CMD_STATS_GET", {"kind": 9},
             "the statistics are of kind 0 (core), 1 (radio) or 2 (packets) (ERR_BAD_ARGUMENT)"),
            ("CMD_SIGN_END", {}, "the node is in the middle of something else (a contact list streaming, or no "
                                 "signing begun) (ERR_WRONG_STATE)"),
        ]
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as c:
            own = self.put_contact(c, "own-contact")
            for name, fields, reason in refusals:
                fields = {k: (own[:6] if v == "own" else v) for k, v in fields.items()}
                with self.subTest(command=name, fields=fields), self.assertRaises(CommandError) as e:
                    c.call(name, **fields)
                self.assertEqual(str(e.exception), f"the node refused {name}: {reason}")
            c.call("CMD_CONTACT_DELETE", key=own)

    def put_contact(self, client, name, key=None):
        key = key or os.urandom(32)
        client.call("CMD_CONTACT_PUT", key=key, adv_type=1, name=name)
        return key

    def test_contacts_by_name_key_or_prefix_and_ambiguous_ones_listed(self):
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as c:
            keys = [self.put_contact(c, name, bytes([0xd0 + i]) + os.urandom(31))
                    for i, name in enumerate(("alpha-one", "alpha-two"))]
        self.addCleanup(self.forget_contacts, keys)
        text = self.ombrix(0, "send", "alpha", "hi", ok=False)
        self.assertIn(f"ombrix: 'alpha' matches 2 contacts: alpha-one ({keys[0][:6].hex()}), "
                      f"alpha-two ({keys[1][:6].hex()}); give more of the name or key", text)
        for ref in ("alpha-two", keys[1][:3].hex(), keys[1].hex()):
            out = self.ombrix(0, "send", ref, "hi", "--attempts", "1", "--wait", "0.5", ok=False)
            self.assertIn("not delivered to alpha-two", out)
        contacts = [json.loads(line) for line in self.ombrix(0, "contacts", "--json").splitlines()]
        self.assertIn({"name": "alpha-one", "key": keys[0].hex(), "type": "chat", "path": None},
                      [{k: c[k] for k in ("name", "key", "type", "path")} for c in contacts])

    def forget_contacts(self, keys):
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as c:
            for key in keys:
                c.call("CMD_CONTACT_DELETE", key=key)

    def test_a_second_client_is_told_another_may_hold_the_node(self):
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT):
            text = self.ombrix(0, "--timeout", "2", "info", ok=False) if False else None
            argv = [sys.executable, "-B", str(OMBRIX), "--node", self.mesh.nodes[0].addr, "--timeout", "2", "info"]
            p = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_WAIT)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, f"ombrix: the node at {self.mesh.nodes[0].addr} accepted the connection but did "
                                   f"not answer within 2 s: another client may hold it (a node serves one client "
                                   f"at a time)\n")

    def test_json_of_info_stats_and_the_mesh_table(self):
        info = json.loads(self.ombrix(0, "info", "--json"))
        self.assertEqual((info["key"], info["freq_khz"], info["sf"]), (self.key(0).hex(), 869618, 8))
        stats = json.loads(self.ombrix(0, "stats", "--json"))
        self.assertEqual(sorted(stats), ["core", "packets", "radio"])
        self.assertIn("uptime_s", stats["core"])

    def send_twice(self, text, timestamp):
        """The same message twice, as a retry sends it; both are acknowledged."""
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as a:
            for attempt in (0, 1):
                queued = a.send_text(self.key(1), text, attempt=attempt, timestamp=timestamp)
                a.wait_push("EVT_DELIVERED", match=lambda m: m.ack == queued.tag, timeout=EVENT_WAIT)
                self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)

    def test_a_retried_message_is_shown_once_unless_all_are_asked_for(self):
        self.need_pushes()
        self.learn_each_other()
        for switch, copies in (((), 1), (("--all",), 2)):
            text = f"retried {copies}"
            self.send_twice(text, 1700000000 + copies)
            lines = self.ombrix(1, "inbox", "--json", *switch).splitlines()
            self.assertEqual([json.loads(line)["text"] for line in lines], [text] * copies, lines)
            self.assertEqual(json.loads(lines[0])["sender"], self.mesh.nodes[0].name)

    def test_the_echo_bot_answers_with_the_retrying_reply(self):
        self.need_pushes()
        self.learn_each_other()
        bot = subprocess.Popen([sys.executable, "-B", str(EXAMPLES / "echo_bot.py"), self.mesh.nodes[1].addr],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=dict(os.environ, PYTHONPATH=str(OMBRIX.parents[1])))
        try:
            self.assertIn("echoing as", bot.stdout.readline())
            self.assertRegex(self.ombrix(0, "send", self.key(1)[:3].hex(), "ping"), r"delivered to \S+ in \d+ ms")
            self.assertEqual(bot.stdout.readline(), "'ping' echoed, delivered: True\n")
        finally:
            bot.terminate()
            bot.communicate(timeout=RUN_WAIT)
        lines = self.ombrix(0, "inbox", "--json").splitlines()
        self.assertIn(("echo: ping", self.mesh.nodes[1].name), [(m["text"], m["sender"]) for m in map(json.loads, lines)])

    def test_contact_import_share_remove_and_the_node_configuration_round_trip(self):
        advert = self.ombrix(1, "contact", "export").strip()
        self.assertIn("advert imported", self.ombrix(0, "contact", "import", advert))
        self.assertIsNotNone(self.knows_by_tool(0, self.key(1)))
        ref = self.key(1)[:4].hex()
        self.assertIn("sent to the nodes in range", self.ombrix(0, "contact", "share", ref))
        config = json.loads(self.ombrix(0, "export"))
        self.assertEqual((config["name"], config["radio"]["sf"], "private_key" in config), (self.mesh.nodes[0].name, 8, False))
        self.assertIn(self.key(1).hex(), [c["key"] for c in config["contacts"]])
        self.assertEqual(len(json.loads(self.ombrix(0, "export", "--keys"))["private_key"]), 128)
        self.assertIn("removed", self.ombrix(0, "contact", "remove", ref))
        self.assertIsNone(self.knows_by_tool(0, self.key(1), timeout=0))
        path = self.mesh.folder / "node1-config.json"
        path.write_text(json.dumps(config))
        self.assertRegex(self.ombrix(0, "import", path), r"set: name, radio, .*, contact ")
        self.assertIsNotNone(self.knows_by_tool(0, self.key(1)))
        self.assertIn("voltage 4.2 V", self.ombrix(0, "telemetry"))

    def test_contact_add_takes_the_next_advert_of_that_node(self):
        self.need_pushes()
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as c:
            c.call("CMD_MISC_SET", manual_add=1)
            for ct in c.contacts():
                c.call("CMD_CONTACT_DELETE", key=ct.key)
        self.addCleanup(self.manual_add_off)
        argv = [sys.executable, "-B", str(OMBRIX), "--node", self.mesh.nodes[0].addr, "contact", "add",
                self.mesh.nodes[1].name, "--wait", EVENT_WAIT]
        with subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True) as add:
            try:
                self.assertIn("waiting up to", add.stdout.readline())
                self.ombrix(1, "advert")
                out, _ = add.communicate(timeout=RUN_WAIT)
            finally:
                if add.poll() is None:
                    add.kill()
        self.assertEqual(out, f"added {self.mesh.nodes[1].name} ({self.key(1)[:6].hex()})\n")
        self.assertIsNotNone(self.knows_by_tool(0, self.key(1), timeout=0))

    def manual_add_off(self):
        with self.mesh.nodes[0].client(timeout=REPLY_WAIT) as c:
            c.call("CMD_MISC_SET", manual_add=0)

    def knows_by_tool(self, i, key, timeout=EVENT_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.ombrix(i, "contacts", "--json").splitlines():
                if json.loads(line)["key"] == key.hex():
                    return json.loads(line)
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.3)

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


class LineTraceTest(ToolCase):
    """A trace two hops out along a line, 1 - 2 - 3, and back: only the way out is given."""
    NODES = 3

    @classmethod
    def setUpClass(cls):
        # Keys made from a seed: the hops' one-byte hashes are the same, and distinct, on every run.
        cls.mesh = Mesh(cls.NODES, line=True, seed=1, names=False, identity_seed=1)
        cls.mesh.start()
        cls.clients = []

    def test_trace_out_along_two_hops_comes_back_with_each_hop(self):
        self.need_pushes()
        hops = [self.key(i)[:1].hex() for i in (1, 2)]
        self.assertEqual(len(set(hops + [self.key(0)[:1].hex()])), 3)
        for node in (1, 2):
            self.ombrix(node, "set", "radio", "--repeat", "on")
        self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        text = self.ombrix(0, "trace", ",".join(hops), "--wait", EVENT_WAIT)
        self.assertIn(f"sent along {hops[0]},{hops[1]},{hops[0]}", text)
        self.assertRegex(text, "".join(rf"\n  {h}  \S*\s+SNR\s+-?\d+\.\d\d dB" for h in hops + hops[:1]))
        self.assertRegex(text, r"round trip \d+ ms")
        trace = json.loads(self.ombrix(0, "trace", ",".join(hops), "--wait", EVENT_WAIT, "--json"))
        self.assertEqual([h["hop"] for h in trace["hops"]], hops + hops[:1])


if __name__ == "__main__":
    unittest.main()
