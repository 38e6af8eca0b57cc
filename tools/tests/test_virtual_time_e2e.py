"""Whole scenarios on the real ether and nodes: on virtual time a seeded run comes out the same twice,
byte for byte in the ether's log, and a scenario whose messages all arrive delivers the same on
virtual time as in real time. The mesh host, which runs every node in one process, gives the same
log as the ether with a process per node, and the same log twice."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from meshcase import have_binaries
from ombrix import framing, protocol
from ombrix.ether_control import EtherControl, EtherControlError
from ombrix.mesh import Mesh, find_bin_dir
from ombrix.node_identity import NodeIdentity
from ombrix.scenario import Scenario

TOOL = pathlib.Path(__file__).resolve().parents[1] / "bin" / "ombrix"
RUN_TIMEOUT = 600  # real seconds for a whole run under sanitizers on a busy machine
# The ether log of THROUGH_A_REPEATER as the medium and the nodes gave it when it was recorded. A
# change that alters any instant, draw or delivery of that run shows here; one meant to do so
# records it anew (the scenario's ether.log, copied over this file).
RECORDED_LOG = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "sim" / "through_a_repeater.ether.log"


def ether_has_virtual_time():
    if not have_binaries():
        return False
    ether = find_bin_dir() / "simradio-ether"
    usage = subprocess.run([ether, "--help"], capture_output=True, text=True, timeout=30)
    return "--virtual-time" in usage.stdout + usage.stderr


def link(a, b, snr, rssi):
    return {"from": a, "to": b, "both": True, "snr": snr, "rssi": rssi}


# A repeater in the middle of three nodes that hear only it; the repeater is stopped for a while.
THROUGH_A_REPEATER = {
    "seed": 11,
    "topology": {"default": None, "links": [link(1, 2, 10, -70), link(2, 3, 8, -80), link(2, 4, 6, -90)]},
    "nodes": {"alice": {"id": 1}, "relay": {"id": 2, "repeat": True}, "bob": {"id": 3}, "carol": {"id": 4}},
    "actions": [
        {"at": "0s", "do": "advert", "node": "alice"},
        {"at": "5s", "do": "advert", "node": "bob"},
        {"at": "10s", "do": "advert", "node": "carol"},
        {"at": "15s", "do": "send", "from": "alice", "to": "bob", "text": "hello bob"},
        {"at": "25s", "do": "send", "from": "carol", "to": "alice", "text": "hello alice"},
        {"at": "35s", "do": "channel", "from": "bob", "text": "news for all"},
        {"at": "40s", "do": "stop", "node": "relay"},
        {"at": "45s", "do": "send", "from": "alice", "to": "bob", "text": "are you there"},
        {"at": "50s", "do": "start", "node": "relay"},
        {"at": "70s", "do": "advert", "node": "relay", "flood": False},
        {"at": "80s", "do": "send", "from": "bob", "to": "carol", "text": "hi carol"},
        {"at": "95s", "do": "send", "from": "carol", "to": "*", "text": "to a contact"},
    ],
    "until": "2m",
}

# The same mesh broken on purpose: a lossy link, a cut that heals, a full disk, a clock jump, a relay
# killed as a frame comes for it, and a node killed with nothing coming (found gone at its next wake).
BROKEN_ON_PURPOSE = dict(THROUGH_A_REPEATER, actions=[
    {"at": "0s", "do": "advert", "node": "alice"},
    {"at": "5s", "do": "advert", "node": "bob"},
    {"at": "10s", "do": "advert", "node": "carol"},
    {"at": "15s", "do": "send", "from": "alice", "to": "bob", "text": "hello bob"},
    {"at": "20s", "do": "link", "from": "relay", "to": "carol", "loss": 0.5, "snr": 2},
    {"at": "25s", "do": "send", "from": "carol", "to": "alice", "text": "hello alice"},
    {"at": "30s", "do": "cut", "from": "alice", "to": "relay"},
    {"at": "35s", "do": "send", "from": "alice", "to": "bob", "text": "cut off", "attempts": 2},
    {"at": "45s", "do": "restore", "from": "alice", "to": "relay"},
    {"at": "50s", "do": "storage", "node": "bob", "state": "full"},
    {"at": "52s", "do": "advert", "node": "carol"},
    {"at": "55s", "do": "kill", "node": "relay"},
    {"at": "55s", "do": "send", "from": "alice", "to": "bob", "text": "relay down", "attempts": 2},
    {"at": "70s", "do": "start", "node": "relay"},
    {"at": "75s", "do": "storage", "node": "bob", "state": "ok"},
    {"at": "80s", "do": "clock", "node": "carol", "by": "+1h"},
    {"at": "85s", "do": "send", "from": "bob", "to": "carol", "text": "hi carol"},
    {"at": "100s", "do": "kill", "node": "carol"},
])

# Three nodes in range of each other, at a pace that real time on a busy machine keeps up with.
IN_RANGE = {
    "seed": 3,
    "topology": {"default": {"snr": 9, "rssi": -75}},
    "nodes": {"alice": {"id": 1}, "bob": {"id": 2}, "carol": {"id": 3}},
    "actions": [
        {"at": "0s", "do": "advert", "node": "alice", "flood": False},
        {"at": "1200ms", "do": "advert", "node": "bob", "flood": False},
        {"at": "2400ms", "do": "advert", "node": "carol", "flood": False},
        {"at": "4s", "do": "send", "from": "alice", "to": "bob", "text": "one", "wait": "2s"},
        {"at": "6s", "do": "send", "from": "carol", "to": "alice", "text": "two", "wait": "2s"},
        {"at": "9s", "do": "channel", "from": "bob", "text": "three"},
    ],
    "until": "10s",
}


def have_mesh_host():
    return have_binaries() and (find_bin_dir() / "ombrix-mesh-host").exists()


def medium_counters(stop_line):
    return {k: stop_line[k] for k in ("transmissions", "deliveries", "lost", "inaudible", "malformed", "t_ms")}


@unittest.skipUnless(ether_has_virtual_time(), "simradio-ether is not built or has no --virtual-time")
class VirtualTimeTest(unittest.TestCase):
    def run_scenario(self, data, folder, virtual_time=True):
        # The ether's own runs, with a process per node (the mesh host has its tests below).
        return Scenario(data).run(virtual_time=virtual_time, folder=folder, host="processes")

    def test_a_seeded_scenario_gives_the_same_ether_log_and_deliveries_twice(self):
        with tempfile.TemporaryDirectory() as d:
            folder = pathlib.Path(d)
            first = self.run_scenario(THROUGH_A_REPEATER, folder / "first")
            second = self.run_scenario(THROUGH_A_REPEATER, folder / "second")
            log = (folder / "first" / "ether.log").read_text().splitlines()
            self.assertEqual(log, (folder / "second" / "ether.log").read_text().splitlines())
            self.assertEqual((folder / "first" / "ether.log").read_bytes(),
                             (folder / "second" / "ether.log").read_bytes())
        self.assertEqual([o.as_dict() for o in first.outcomes], [o.as_dict() for o in second.outcomes])
        events = [json.loads(line) for line in log]
        self.assertEqual([e["id"] for e in events if e.get("event") == "join"], [1, 2, 3, 4, 2])  # relay came back
        self.assertEqual(events[-1]["event"], "stop")
        self.assertGreater(events[-1]["transmissions"], 10)
        # What happened before the repeater was stopped went through it.
        self.assertEqual([o.delivered for o in first.outcomes[:3]], [True, True, True])
        self.assertEqual(first.outcomes[2].heard_by, ["alice", "carol", "relay"])
        self.assertIn(first.outcomes[-1].to, ("alice", "bob", "relay"))  # drawn from carol's contacts

    def test_the_seeded_scenario_gives_the_recorded_ether_log_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as d:
            self.run_scenario(THROUGH_A_REPEATER, pathlib.Path(d) / "run")
            log = (pathlib.Path(d) / "run" / "ether.log").read_bytes()
        self.assertEqual(log.decode().splitlines(), RECORDED_LOG.read_text().splitlines())  # readable when not
        self.assertEqual(log, RECORDED_LOG.read_bytes())

    def test_messages_that_all_arrive_are_delivered_the_same_on_virtual_and_real_time(self):
        with tempfile.TemporaryDirectory() as d:
            virtual = self.run_scenario(IN_RANGE, pathlib.Path(d) / "virtual")
            real = self.run_scenario(IN_RANGE, pathlib.Path(d) / "real", virtual_time=False)
        self.assertEqual(virtual.deliveries(), [("alice", "bob", "one", True), ("carol", "alice", "two", True),
                                                ("bob", "channel 0", "three", True)])
        self.assertEqual(real.deliveries(), virtual.deliveries())
        self.assertEqual([o.heard_by for o in real.outcomes], [o.heard_by for o in virtual.outcomes])
        self.assertEqual(virtual.outcomes[2].heard_by, ["alice", "carol"])

    def test_nodes_on_virtual_time_answer_with_the_keys_derived_for_them(self):
        with Mesh(2, seed=9, virtual_time=True) as mesh:
            for node in mesh.nodes:
                with node.client(timeout=20) as c:  # the clock stands still; the node answers at once
                    self.assertEqual(c.hello().key, NodeIdentity.derived(9, f"node{node.id}").public_key)

    def test_the_tool_runs_a_scenario_file_and_prints_what_was_delivered(self):
        with tempfile.TemporaryDirectory() as d:
            path = pathlib.Path(d) / "in_range.json"
            path.write_text(json.dumps(IN_RANGE))
            env = dict(os.environ, OMBRIX_BIN_DIR=str(find_bin_dir()))
            run = subprocess.run([sys.executable, TOOL, "mesh", "--scenario", path, "--virtual-time", "--quiet"],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("alice -> bob  'one'  delivered, attempt 1", run.stdout)
        self.assertIn("bob -> channel 0  'three'  delivered, heard by alice, carol", run.stdout)
        self.assertIn("3 of 3 delivered", run.stdout)

    def test_the_tool_moves_time_for_as_long_as_asked_and_refuses_the_real_time_demonstration(self):
        env = dict(os.environ, OMBRIX_BIN_DIR=str(find_bin_dir()))
        with tempfile.TemporaryDirectory() as d:
            run = subprocess.run([sys.executable, TOOL, "mesh", "--nodes", "2", "--virtual-time", "--for", "90",
                                  "--step", "7s", "--quiet", "--dir", d], capture_output=True, text=True,
                                 timeout=RUN_TIMEOUT, env=env)
            self.assertEqual(run.returncode, 0, run.stderr)
            stop = json.loads((pathlib.Path(d) / "ether.log").read_text().splitlines()[-1])
        self.assertEqual(stop["event"], "stop")
        # 90 s after the nodes answered, in steps of 7 s and a last shorter one.
        began = stop["t_ms"] - 90_000
        self.assertGreaterEqual(began, 5_000)
        self.assertLess(began, 30_000)
        refused = subprocess.run([sys.executable, TOOL, "mesh", "--virtual-time", "--demo"], capture_output=True,
                                 text=True, timeout=RUN_TIMEOUT, env=env)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--demo runs in real time", refused.stderr)


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(have_mesh_host(), "ombrix-mesh-host is not built")
class MeshHostTest(unittest.TestCase):
    def run_scenario(self, folder, host, scenario=THROUGH_A_REPEATER):
        result = Scenario(scenario).run(virtual_time=True, folder=folder, host=host)
        return result, (folder / "ether.log").read_bytes()

    def test_the_mesh_host_gives_the_log_of_a_process_per_node(self):
        joins = [("join", 1), ("join", 2), ("join", 3), ("join", 4), ("gone", 2), ("join", 2)]
        for scenario, membership in ((THROUGH_A_REPEATER, joins), (BROKEN_ON_PURPOSE, joins + [("gone", 4)])):
            with self.subTest(actions=sorted({a["do"] for a in scenario["actions"]})), \
                    tempfile.TemporaryDirectory() as d:
                hosted, hosted_log = self.run_scenario(pathlib.Path(d) / "hosted", "in-process", scenario)
                apart, apart_log = self.run_scenario(pathlib.Path(d) / "apart", "processes", scenario)
                # Every event line alike; the stop lines differ only in what each host counts of its
                # own work.
                *hosted_events, hosted_stop = hosted_log.splitlines()
                *apart_events, apart_stop = apart_log.splitlines()
                self.assertEqual(hosted_events, apart_events)
                self.assertEqual(medium_counters(json.loads(hosted_stop)), medium_counters(json.loads(apart_stop)))
                self.assertEqual([o.as_dict() for o in hosted.outcomes], [o.as_dict() for o in apart.outcomes])
                events = [json.loads(line) for line in hosted_events]
                self.assertEqual([(e["event"], e["id"]) for e in events if "id" in e], membership)

    def test_the_mesh_host_gives_the_same_log_twice(self):
        for scenario, delivered in ((THROUGH_A_REPEATER, 6), (BROKEN_ON_PURPOSE, 5)):
            with self.subTest(actions=sorted({a["do"] for a in scenario["actions"]})), \
                    tempfile.TemporaryDirectory() as d:
                first, first_log = self.run_scenario(pathlib.Path(d) / "first", "in-process", scenario)
                second, second_log = self.run_scenario(pathlib.Path(d) / "second", "in-process", scenario)
                self.assertEqual(first_log, second_log)
                self.assertEqual([o.as_dict() for o in first.outcomes], [o.as_dict() for o in second.outcomes])
                self.assertEqual(len(first.deliveries()), delivered)

    def test_input_given_ahead_is_taken_at_its_instant_and_bad_input_is_refused(self):
        advert = framing.encode(protocol.build("CMD_ADVERT_SEND", flood=0))
        with tempfile.TemporaryDirectory() as d:
            with Mesh(2, virtual_time=True, host="in-process", folder=d) as mesh:
                control = mesh.control
                now = control.now()
                for inputs, refusal in (([(now - 1, 1, advert)], "is past"), ([(now, 9, advert)], "no such node: 9"),
                                        ([(now, 1, b"")], "not the hex")):
                    with self.subTest(refusal=refusal), self.assertRaisesRegex(EtherControlError, refusal):
                        control.give_input(inputs)
                given_at = now + 20 * 10 ** 9
                with mesh.nodes[0].client(timeout=20) as c:
                    control.give_input([(given_at, 1, advert)])
                    control.go_until(given_at + 5 * 10 ** 9)
                    self.assertEqual(c.reply_to("CMD_ADVERT_SEND").type, "RSP_OK")
            events = [json.loads(line) for line in (pathlib.Path(d) / "ether.log").read_text().splitlines()]
        sent = [e["t_ms"] for e in events if e.get("event") == "tx" and e.get("from") == 1]
        # Held until its instant, then sent once the node has listened before talking.
        self.assertEqual(len(sent), 1, sent)
        self.assertGreaterEqual(sent[0], given_at / 1e6)
        self.assertLess(sent[0], given_at / 1e6 + 2000)

    def test_each_node_prints_to_its_own_file_and_many_nodes_need_no_raised_limit_first(self):
        host = find_bin_dir() / "ombrix-mesh-host"
        with tempfile.TemporaryDirectory() as d:
            # A listener and an output file per node: more descriptors than the soft limit it starts with.
            started = subprocess.Popen(["bash", "-c", f'ulimit -Sn 64 && exec "$0" "$@"', host, "--nodes", "40",
                                        "--dir", d, "--node-output-dir", d, "--quiet"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                listen = json.loads(started.stdout.readline() or "{}")
                control = EtherControl(listen["control"]) if "control" in listen else None
                if control:
                    with control:
                        control.go("5s")  # every node has booted and printed its banner
            finally:
                started.terminate()
                _, err = started.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(len(listen.get("nodes", {})), 40, err)
            for node_id in (1, 40):
                banner = (pathlib.Path(d) / f"node{node_id}.log").read_text()
                self.assertIn(f"filesystem: {d}/node{node_id}\n", banner)
                self.assertIn(f"node: {node_id}, on the mesh host's medium\n", banner)
