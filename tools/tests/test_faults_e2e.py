"""Faults put on a real mesh on virtual time, each seen in the run's report: a cut link carries nothing
from that instant until it is restored, a killed relay loses what it had not saved and keeps its
files, a full disk refuses writes without losing what was acknowledged, and link changes, moves,
clock jumps, radio settings and a read-only disk take effect at their instant. The report page carries the data of
report.json and draws its plots from it."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from browser import Browser, find_chromium
from ombrix import report
from ombrix.mesh import find_bin_dir
from ombrix.scenario import Scenario
from test_virtual_time_e2e import RUN_TIMEOUT, TOOL, ether_has_virtual_time

SCENARIOS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "scenarios"
BROWSER_TIMEOUT = 90

ASSORTED = {
    "seed": 2,
    "topology": {"default": None, "path_loss": {"ref_db": 40, "exponent": 2.7, "noise_dbm": -120},
                 "nodes": {"1": {"x": 0}, "2": {"x": 300}, "3": {"x": 600}, "4": {"x": 100}, "5": {"x": 200}}},
    "nodes": {"a": {"id": 1}, "b": {"id": 2}, "c": {"id": 3}, "d": {"id": 4}, "e": {"id": 5}},
    "actions": [
        {"at": "0s", "do": "advert", "node": "a", "flood": False},
        {"at": "3s", "do": "advert", "node": "b", "flood": False},
        {"at": "6s", "do": "advert", "node": "c", "flood": False},
        {"at": "9s", "do": "advert", "node": "d", "flood": False},
        {"at": "15s", "do": "link", "from": "a", "to": "b", "loss": 1.0, "both": False},
        {"at": "16s", "do": "send", "from": "a", "to": "b", "text": "into the void", "attempts": 2},
        {"at": "40s", "do": "move", "node": "d", "x": 1000000, "y": 0},
        {"at": "41s", "do": "send", "from": "a", "to": "d", "text": "gone far away", "attempts": 2},
        {"at": "60s", "do": "clock", "node": "c", "by": "+1h"},
        {"at": "61s", "do": "send", "from": "c", "to": "a", "text": "from the future"},
        {"at": "65s", "do": "clock", "node": "c", "by": "-30m"},
        {"at": "70s", "do": "radio", "node": "b", "sf": 11},
        {"at": "71s", "do": "send", "from": "c", "to": "b", "text": "other spreading factor", "attempts": 2},
        {"at": "75s", "do": "storage", "node": "a", "state": "read-only"},
        {"at": "80s", "do": "advert", "node": "e", "flood": False},
        {"at": "90s", "do": "stop", "node": "c"},
    ],
    "until": "100s",
}


# Both hosts of virtual time; what only node processes tell (a killed one's exit status) is checked on
# processes only, since the mesh host's nodes share one process. Each node has its own output on both.
HOSTS = ("processes", "in-process")


def run(data, base=SCENARIOS, host="processes"):
    scenario = Scenario(data, base=base)
    return report.build(scenario, scenario.run(virtual_time=True, traffic=True, host=host))


def load(name):
    return json.loads((SCENARIOS / f"{name}.json").read_text())


def fault(rep, do):
    return next(f for f in rep["faults"] if f["do"] == do)


def message(rep, text):
    return next(m for m in rep["messages"] if m["text"] == text)


def buckets(rep, start_s, end_s):
    """The bucket indices wholly inside [start_s, end_s)."""
    step = rep["bucket_s"]
    return range(int(-(-start_s // step)), int(end_s // step))


@unittest.skipUnless(ether_has_virtual_time(), "simradio-ether is not built or has no --virtual-time")
class FaultsTest(unittest.TestCase):
    def test_a_cut_link_carries_nothing_until_restored_and_the_page_draws_the_report(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, OMBRIX_BIN_DIR=str(find_bin_dir()))
            done = subprocess.run([sys.executable, TOOL, "mesh", "--scenario", SCENARIOS / "partition_heals.json",
                                   "--virtual-time", "--quiet", "--report", d], capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("cut west_relay <-> east_relay", done.stdout)
            rep = json.loads((pathlib.Path(d) / "report.json").read_text())
            page = (pathlib.Path(d) / "report.html").read_text()
            drawn = self.drawn(pathlib.Path(d) / "report.html")
        cut, restored = fault(rep, "cut")["at"], fault(rep, "restore")["at"]
        self.assertEqual((cut, restored), (30.0, 90.0))
        for link in ("west_relay -> east_relay", "east_relay -> west_relay"):
            series = rep["links"][link]["delivered_series"]
            self.assertEqual([series[i] for i in buckets(rep, cut, restored)], [0] * len(buckets(rep, cut, restored)))
            self.assertGreater(sum(series[:int(cut // rep["bucket_s"])]), 0, link)
            self.assertGreater(sum(series[int(restored // rep["bucket_s"]):]), 0, link)
        self.assertEqual([message(rep, t)["delivered"] for t in ("before the split", "during the split",
                                                                 "after it healed", "welcome back")],
                         [True, False, True, True])
        self.assertEqual(message(rep, "during the split")["attempts"], 3)
        # The page carries the report and draws its plots from it.
        self.assertEqual(report.page_data(page), json.loads(json.dumps(rep, sort_keys=True)))
        plots = rep["plots"]
        self.assertEqual(plots["latency_ms"], [m["latency_ms"] for m in rep["messages"] if m["acknowledged"]])
        self.assertEqual(plots["delivery_by_hops"], [{"hops": 2, "messages": 4, "delivered": 3, "ratio": 0.75}])
        self.assertEqual(plots["utilisation"], {n: v["utilisation_series"] for n, v in rep["nodes"].items()})
        self.assertEqual([f["label"] for f in plots["faults"]],
                         ["cut west_relay <-> east_relay", "restore west_relay <-> east_relay"])
        if drawn is not None:
            series, errors = drawn
            self.assertEqual(errors, [])
            self.assertEqual(series["plot-hops"], [{"name": "delivered", "style": "bars", "points": [[2, 0.75]]}])
            self.assertEqual(sum(n for _, n in series["plot-latency"][0]["points"]), len(plots["latency_ms"]))
            self.assertEqual({s["name"]: [v for _, v in s["points"]] for s in series["plot-utilisation"]},
                             plots["utilisation"])
            self.assertEqual([(s["name"], [t for t, _ in s["points"]]) for s in series["plot-faults"]],
                             [("cut", [30.0]), ("restore", [90.0])])

    @staticmethod
    def drawn(page):
        """What the page's plots were given to draw, by canvas, in a headless browser; None without one."""
        binary = find_chromium()
        if not binary:
            return None
        browser = Browser(binary)
        try:
            tab = browser.page(page.as_uri())
            drawn = tab.wait_for("document.querySelectorAll('canvas[data-series]').length === 4 && "
                                 "Object.fromEntries([...document.querySelectorAll('canvas')]"
                                 ".map((c) => [c.id, JSON.parse(c.dataset.series)]))", BROWSER_TIMEOUT, "the plots")
            return drawn, tab.errors
        finally:
            browser.close()

    def test_a_killed_relay_loses_what_it_had_not_saved_and_keeps_its_files(self):
        for host in HOSTS:
            with self.subTest(host=host):
                rep = run(load("relay_killed_mid_conversation"), host=host)
                kill = fault(rep, "kill")
                self.assertEqual((kill["signal"], kill["status"]), ("SIGKILL", -9 if host == "processes" else None))
                self.assertEqual(kill["contacts_known"], ["alice", "bob", "carol"])  # carol's advert came 3 s before
                self.assertEqual(kill["contacts_saved"], ["alice", "bob"])
                relay = rep["nodes"]["relay"]
                self.assertEqual((relay["starts"], relay["contacts"]), (2, ["alice", "bob"]))
                self.assertFalse(message(rep, "still there?")["delivered"])
                self.assertTrue(message(rep, "the relay is back")["acknowledged"])

    def test_a_full_disk_refuses_writes_and_loses_nothing_it_acknowledged(self):
        for host in HOSTS:
            with self.subTest(host=host):
                rep = run(load("storage_fills_while_contacts_arrive"), host=host)
                full, ok = [f for f in rep["faults"] if f["do"] == "storage"]
                self.assertEqual((full["state"], full["contacts_saved"]), ("full", ["ann"]))
                # Contacts that arrived meanwhile were known but not written; once there is room they are.
                self.assertEqual((ok["contacts_known"], ok["contacts_saved"]), (["ann", "ben", "cat"], ["ann"]))
                self.assertEqual(rep["nodes"]["keeper"]["contacts_saved"], ["ann", "ben", "cat", "dan"])
                for text in ("kept in memory", "from a full disk", "room again"):
                    self.assertTrue(message(rep, text)["acknowledged"], text)
                    self.assertTrue(message(rep, text)["delivered"], text)
                # Its refusals: a setting it could not store is refused, and every failed save is logged.
                self.assertEqual(fault(rep, "radio")["refused"], "ERR_STORAGE")
                warnings = [w["line"] for w in rep["nodes"]["keeper"]["log_warnings"]]
                self.assertTrue(any("/contacts3" in w and "No space left on device" in w for w in warnings), warnings)
                self.assertTrue(any("/prefs.json" in w for w in warnings), warnings)
                # Each warning is its own node's: the others, whose disks had room, logged none.
                for other in ("ann", "ben", "cat", "dan"):
                    self.assertEqual(rep["nodes"][other]["log_warnings"], [], other)

    def test_link_changes_moves_clock_jumps_radio_settings_and_a_read_only_disk_take_effect_at_their_instant(self):
        for host in HOSTS:
            with self.subTest(host=host):
                rep = run(ASSORTED, host=host)
                lossy = rep["links"]["a -> b"]
                self.assertGreater(lossy["lost"], 0)
                self.assertEqual(sum(lossy["delivered_series"][int(15 // rep["bucket_s"]) + 1:]), 0)
                self.assertGreater(rep["links"]["b -> a"]["delivered"], 0)  # only one way
                self.assertFalse(message(rep, "into the void")["delivered"])
                far = [rep["links"].get(f"{x} -> d", {}).get("delivered_series", []) for x in "abc"]
                self.assertTrue(all(sum(s[int(40 // rep["bucket_s"]) + 1:]) == 0 for s in far))
                self.assertFalse(message(rep, "gone far away")["delivered"])
                forward, back = [f for f in rep["faults"] if f["do"] == "clock"]
                self.assertEqual((forward["clock_after"] - forward["clock_before"], forward["refused"]), (3600, None))
                self.assertTrue(message(rep, "from the future")["acknowledged"])
                # A node's clock only moves forward: the jump back is refused and the clock runs on.
                self.assertEqual(back["refused"], "ERR_BAD_ARGUMENT")
                self.assertGreaterEqual(back["clock_after"], forward["clock_after"] + 4)
                radio = fault(rep, "radio")
                self.assertEqual((radio["sf"], radio["refused"]), (11, None))
                self.assertFalse(message(rep, "other spreading factor")["delivered"])
                # A read-only disk: the contact learned since is known but not saved.
                self.assertEqual((rep["nodes"]["a"]["contacts"], rep["nodes"]["a"]["contacts_saved"]),
                                 (["b", "c", "d", "e"], ["b", "c", "d"]))
                stop = fault(rep, "stop")  # the node may end cleanly on SIGTERM, never as if killed
                self.assertEqual(stop["signal"], "SIGTERM")
                if host == "processes":
                    self.assertIn(stop["status"], (0, -15))


if __name__ == "__main__":
    unittest.main()
