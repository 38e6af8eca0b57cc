"""Scenario files as read and checked, without starting anything: every fault is named by where it is."""

import copy
import json
import pathlib
import tempfile
import unittest

from ombrix.ether_control import DEFAULT_EPOCH, EtherControl
from ombrix.scenario import VIRTUAL_ORIGIN, Scenario, ScenarioError, VirtualClock
from test_ether_control import FakeEther

BASE = {
    "seed": 5,
    "topology": {"default": None, "links": [{"from": 1, "to": 2, "both": True, "snr": 10, "rssi": -70}]},
    "nodes": {"alice": {"id": 1}, "relay": {"id": 2, "repeat": True}, "bob": {"id": 3}},
    "actions": [
        {"at": "20s", "do": "send", "from": "alice", "to": "bob", "text": "hello", "attempts": 3, "wait": "8s"},
        {"at": "1s", "do": "advert", "node": "alice"},
        {"at": "30s", "do": "stop", "node": "relay"},
        {"at": 40000, "do": "start", "node": "relay"},
        {"at": "45s", "do": "channel", "from": "bob", "text": "all", "channel": 1},
        {"at": "50s", "do": "advert", "node": "relay", "flood": False},
    ],
    "until": "1m",
}


def changed(edit):
    data = copy.deepcopy(BASE)
    edit(data)
    return data


class ScenarioTest(unittest.TestCase):
    def test_a_scenario_is_read_in_the_order_of_its_instants_with_defaults(self):
        s = Scenario(BASE)
        self.assertEqual([(a.at, a.do) for a in s.actions],
                         [(1_000_000_000, "advert"), (20_000_000_000, "send"), (30_000_000_000, "stop"),
                          (40_000_000_000, "start"), (45_000_000_000, "channel"), (50_000_000_000, "advert")])
        send, advert = s.actions[1], s.actions[0]
        self.assertEqual((send.attempts, send.flood_after, send.wait_s), (3, 2, 8.0))
        self.assertTrue(advert.flood)
        self.assertFalse(s.actions[5].flood)
        self.assertEqual(s.actions[4].channel, 1)
        self.assertEqual(s.until, 60_000_000_000)
        self.assertEqual({n.name: (n.id, n.repeat) for n in s.nodes.values()},
                         {"alice": (1, False), "relay": (2, True), "bob": (3, False)})
        self.assertEqual(Scenario(changed(lambda d: d.pop("until"))).until, 50_000_000_000)
        self.assertEqual(Scenario(changed(lambda d: d["actions"][0].update(to="*"))).actions[1].to, "*")

    def test_faults_are_named_by_where_they_are(self):
        cases = [
            (lambda d: d.update(seeed=1), r"^scenario: unknown key 'seeed' \(known: seed, topology"),
            (lambda d: d["nodes"]["bob"].update(repeats=True), r"^nodes\.bob: unknown key 'repeats'"),
            (lambda d: d["actions"][0].update(txt="x"), r"^actions\[0\]: unknown key 'txt' \(known: at, do, from"),
            (lambda d: d["actions"][1].update(text="x"), r"^actions\[1\]: unknown key 'text'"),
            (lambda d: d["actions"][0].update(to="carol"), r"^actions\[0\]\.to: unknown node 'carol' \(nodes: alice"),
            (lambda d: d["actions"][1].update(node="dave"), r"^actions\[1\]\.node: unknown node 'dave'"),
            (lambda d: d["actions"][0].update(**{"from": "*"}), r"^actions\[0\]\.from: unknown node '\*'"),
            (lambda d: d["actions"][0].update(at="10 parsecs"), r"^actions\[0\]\.at: '10 parsecs' is not a duration"),
            (lambda d: d["actions"][0].update(at="-1s"), r"^actions\[0\]\.at: '-1s' is not a duration"),
            (lambda d: d["actions"][0].update(wait="soon"), r"^actions\[0\]\.wait: 'soon' is not a duration"),
            (lambda d: d.update(until="forever"), r"^until: 'forever' is not a duration"),
            (lambda d: d.update(until="49s"), r"^until: 49s is before the last action \(50s\)"),
            (lambda d: d["actions"][0].pop("text"), r"^actions\[0\]: missing key 'text' for 'send'"),
            (lambda d: d["actions"][0].pop("at"), r"^actions\[0\]: missing key 'at'"),
            (lambda d: d["actions"][0].update(do="shout"), r"^actions\[0\]\.do: 'shout' is not one of advert, send"),
            (lambda d: d["actions"][0].update(to="alice"), r"^actions\[0\]: 'alice' sends to itself"),
            (lambda d: d["actions"][0].update(text=""), r"^actions\[0\]\.text: give the message as a text"),
            (lambda d: d["actions"][0].update(attempts=0), r"^actions\[0\]\.attempts: 0 is not a whole number"),
            (lambda d: d["actions"][4].update(channel=40), r"^actions\[4\]\.channel: 40 is not a whole number from 0"),
            (lambda d: d["actions"][5].update(flood="yes"), r"^actions\[5\]\.flood: 'yes' is not true or false"),
            (lambda d: d["nodes"]["bob"].update(id=2), r"^nodes\.bob: station id 2 is already relay's"),
            (lambda d: d["nodes"]["bob"].update(id=-1), r"^nodes\.bob\.id: -1 is not a whole number"),
            (lambda d: d["nodes"]["bob"].pop("id"), r"^nodes\.bob: missing key 'id'"),
            (lambda d: d["nodes"].update({"x" * 32: {"id": 9}}), r"^nodes\.x+: a node's name has 1 to 31 bytes"),
            (lambda d: d.update(nodes={}), r"^nodes: name the nodes"),
            (lambda d: d.update(seed="five"), r"^seed: 'five' is not a whole number"),
            (lambda d: d["actions"][4].update(**{"from": "relay", "at": "35s"}),
             r"^actions\[4\]: 'relay' is stopped at 35s"),
            (lambda d: d["actions"][3].update(at="30s"), r"^actions\[3\]: 'relay' starts at the instant it stops"),
            (lambda d: d["actions"].append({"at": "55s", "do": "start", "node": "bob"}),
             r"^actions\[6\]: 'bob' is running at 55s"),
            (lambda d: d.update(topology=7), r"^topology: give the topology itself"),
            (lambda d: d["actions"].append({"at": "5s", "do": "cut", "from": "alice", "to": "alice"}),
             r"^actions\[6\]: a link joins two different nodes"),
            (lambda d: d["actions"].append({"at": "5s", "do": "link", "from": "alice", "to": "bob"}),
             r"^actions\[6\]: give the link's new snr, rssi or loss"),
            (lambda d: d["actions"].append({"at": "5s", "do": "link", "from": "alice", "to": "bob", "loss": 2}),
             r"^actions\[6\]\.loss: 2 is not a number from 0 to 1"),
            (lambda d: d["actions"].append({"at": "5s", "do": "clock", "node": "bob", "by": "+soon"}),
             r"^actions\[6\]\.by: 'soon' is not a duration"),
            (lambda d: d["actions"].append({"at": "5s", "do": "storage", "node": "bob", "state": "wet"}),
             r"^actions\[6\]\.state: 'wet' is not one of ok, full, read-only"),
            (lambda d: d["actions"].append({"at": "5s", "do": "radio", "node": "bob", "sf": 13}),
             r"^actions\[6\]\.sf: 13 is not a whole number from 5 to 12"),
            (lambda d: d["actions"].append({"at": "5s", "do": "move", "node": "bob", "x": 1}),
             r"^actions\[6\]: missing key 'y' for 'move'"),
            (lambda d: d["actions"].append({"at": "35s", "do": "clock", "node": "relay", "by": "1h"}),
             r"^actions\[6\]: 'relay' is stopped at 35s"),
            (lambda d: (d["actions"][2].update(do="kill"), d["actions"][3].update(do="advert")),
             r"^actions\[3\]: 'relay' is stopped at 40s"),
            (lambda d: d.update(actions={}), r"^actions: give a list"),
        ]
        for edit, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(ScenarioError, message):
                    Scenario(changed(edit))

    def test_faults_of_the_ether_are_refused_in_real_time_before_anything_starts(self):
        cut = changed(lambda d: d["actions"].append({"at": "5s", "do": "cut", "from": "alice", "to": "relay"}))
        self.assertEqual(Scenario(cut).actions[1].do, "cut")
        with self.assertRaisesRegex(ScenarioError, r"^cut: faults of the ether need virtual time"):
            Scenario(cut).run(virtual_time=False, bin_dir="/nonexistent")

    def test_a_topology_file_is_read_relative_to_the_scenario(self):
        with tempfile.TemporaryDirectory() as d:
            folder = pathlib.Path(d)
            (folder / "line.json").write_text(json.dumps(BASE["topology"]))
            (folder / "run.json").write_text(json.dumps(changed(lambda s: s.update(topology="line.json"))))
            self.assertEqual(Scenario.load(folder / "run.json").topology, BASE["topology"])
            (folder / "run.json").write_text(json.dumps(changed(lambda s: s.update(topology="none.json"))))
            with self.assertRaisesRegex(ScenarioError, r"^topology: cannot read .*none\.json"):
                Scenario.load(folder / "run.json")
            (folder / "bad.json").write_text("{nodes")
            with self.assertRaisesRegex(ScenarioError, r"bad\.json is not JSON"):
                Scenario.load(folder / "bad.json")
            with self.assertRaisesRegex(ScenarioError, r"cannot read the scenario .*missing\.json"):
                Scenario.load(folder / "missing.json")


class VirtualClockTest(unittest.TestCase):
    def test_time_zero_of_a_run_is_a_fixed_instant_after_the_start(self):
        ether = FakeEther()
        ether.now = 5_300_000_000  # the nodes took a few steps to answer
        try:
            with EtherControl(ether.addr, timeout=10) as control:
                clock = VirtualClock(control)
                self.assertEqual(ether.now, VIRTUAL_ORIGIN)
                self.assertEqual(clock.now(), 0)
                clock.advance_to(2_500_000_000)
                self.assertEqual((clock.now(), ether.now), (2_500_000_000, VIRTUAL_ORIGIN + 2_500_000_000))
                self.assertEqual(clock.timestamp(), DEFAULT_EPOCH + 12)
                ether.now = VIRTUAL_ORIGIN + 60_000_000_000  # started later than the origin: it starts now
                self.assertEqual(VirtualClock(control).origin, VIRTUAL_ORIGIN + 60_000_000_000)
        finally:
            ether.close()


if __name__ == "__main__":
    unittest.main()
