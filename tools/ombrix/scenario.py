"""A scenario: a mesh (topology, named nodes, which of them repeat, a seed) and timed actions on it
(adverts, direct messages, channel messages, nodes stopped and started), run to the end on virtual
time or in real time, reporting what was delivered.

    {"seed": 7,
     "topology": {"default": null, "links": [{"from": 1, "to": 2, "both": true, "snr": 10, "rssi": -70}]},
     "nodes": {"alice": {"id": 1}, "bob": {"id": 2, "repeat": true}},
     "actions": [{"at": "1s", "do": "advert", "node": "alice"},
                 {"at": "20s", "do": "send", "from": "alice", "to": "bob", "text": "hello"}],
     "until": "1m"}

`topology` may also be a file name, relative to the scenario file. Times are durations from the
start of the run (see `ether_control.parse_duration`). A message `"to": "*"` goes to one of the
sender's contacts, drawn at random (from the scenario's seed). On virtual time the run is the same every time:
every action happens at its instant of virtual time, and each wait for an acknowledgement moves the
ether's clock instead of sleeping.
"""

import heapq
import json
import os
import pathlib
import random
import shutil
import signal
import tempfile
import threading
import time

from . import framing, protocol
from .client import CommandError, NodeError
from .delivery import MIN_WAIT, MessageSend
from .ether_control import DEFAULT_EPOCH, NS_PER_UNIT, DurationError, format_duration, parse_duration, seconds
from .faults import ETHER_FAULTS, FAULT_KEYS, FaultActions, FaultError, check_fault, contacts_on_disk
from .mesh import Mesh
from .report import log_warnings
from .traffic import read_traffic

SCENARIO_KEYS = ("seed", "topology", "nodes", "actions", "until")
NODE_KEYS = ("id", "repeat")
ACTION_KEYS = {  # what each kind of action takes besides `at` and `do`, the required ones first
    "advert": (("node",), ("flood",)),
    "send": (("from", "to", "text"), ("attempts", "flood_after", "wait")),
    "channel": (("from", "text"), ("channel",)),
    "stop": (("node",), ()),
    "start": (("node",), ()),
    **FAULT_KEYS,
}
ANY_CONTACT = "*"
MAX_STATION_ID = 2147483647
MAX_NAME_BYTES = 31
CHANNEL_SLOTS = 40
# Virtual instant at which a run's time 0 falls: after the nodes have booted and answered, whatever
# steps that took, so that the actions fall on the same instants on every run.
VIRTUAL_ORIGIN = parse_duration("10s")
# How often the nodes' inboxes are emptied (a node keeps 16 messages); always at the same instants,
# as anything asked of a node takes it a little virtual time.
INBOX_SWEEP = parse_duration("10s")
# The actions whose answer nothing waits for before the next action: on the mesh host they go ahead of
# their instants, many in one round trip.
GIVEN_AHEAD = ("advert", "channel")


class ScenarioError(ValueError):
    pass


class NodeSpec:
    def __init__(self, name, station_id, repeat):
        self.name, self.id, self.repeat = name, station_id, repeat


class Action:
    def __init__(self, index, at, do, fields):
        self.index, self.at, self.do = index, at, do
        self.node = fields.get("node")
        self.sender = fields.get("from")
        self.to = fields.get("to")
        self.text = fields.get("text")
        self.flood = fields.get("flood", True)
        self.channel = fields.get("channel", 0)
        self.attempts = fields.get("attempts", 5)
        self.flood_after = fields.get("flood_after", 2)
        self.wait_s = seconds(fields["wait"]) if "wait" in fields else MIN_WAIT
        self.fields = fields

    @property
    def actor(self):
        return self.node or self.sender


def _check_keys(where, given, known):
    for key in given:
        if key not in known:
            raise ScenarioError(f"{where}: unknown key {key!r} (known: {', '.join(known)})")


def _whole(where, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ScenarioError(f"{where}: {value!r} is not a whole number from {low} to {high}")
    return value


def _duration(where, value):
    try:
        return parse_duration(value)
    except DurationError as e:
        raise ScenarioError(f"{where}: {e}") from None


class Scenario:
    def __init__(self, data, base=None):
        """`data` as read from a scenario file; `base` is the folder file names are relative to."""
        if not isinstance(data, dict):
            raise ScenarioError("a scenario is a JSON object")
        _check_keys("scenario", data, SCENARIO_KEYS)
        self.seed = _whole("seed", data.get("seed", 0), 0, 2 ** 63 - 1)
        self.topology = self._read_topology(data.get("topology"), pathlib.Path(base or "."))
        self.nodes = self._read_nodes(data.get("nodes"))
        self.actions = self._read_actions(data.get("actions", []))
        last = max((a.at for a in self.actions), default=0)
        self.until = _duration("until", data["until"]) if "until" in data else last
        if self.until < last:
            raise ScenarioError(f"until: {format_duration(self.until)} is before the last action "
                                f"({format_duration(last)})")

    @classmethod
    def load(cls, path):
        path = pathlib.Path(path)
        try:
            data = json.loads(path.read_text())
        except OSError as e:
            raise ScenarioError(f"cannot read the scenario {path}: {e.strerror}") from None
        except ValueError as e:
            raise ScenarioError(f"{path} is not JSON: {e}") from None
        return cls(data, base=path.parent)

    @staticmethod
    def _read_topology(topology, base):
        if topology is None:
            return None
        if isinstance(topology, dict):
            return topology
        if not isinstance(topology, str):
            raise ScenarioError("topology: give the topology itself (an object) or a file name")
        path = base / topology
        try:
            return json.loads(path.read_text())
        except OSError as e:
            raise ScenarioError(f"topology: cannot read {path}: {e.strerror}") from None
        except ValueError as e:
            raise ScenarioError(f"topology: {path} is not JSON: {e}") from None

    @staticmethod
    def _read_nodes(nodes):
        if not isinstance(nodes, dict) or not nodes:
            raise ScenarioError("nodes: name the nodes, e.g. {\"alice\": {\"id\": 1}}")
        specs, ids = {}, {}
        for name, entry in nodes.items():
            where = f"nodes.{name}"
            if not name or len(name.encode()) > MAX_NAME_BYTES:
                raise ScenarioError(f"{where}: a node's name has 1 to {MAX_NAME_BYTES} bytes")
            if not isinstance(entry, dict):
                raise ScenarioError(f"{where}: give the node as an object, e.g. {{\"id\": 1}}")
            _check_keys(where, entry, NODE_KEYS)
            if "id" not in entry:
                raise ScenarioError(f"{where}: missing key 'id' (the node's station id)")
            station = _whole(f"{where}.id", entry["id"], 0, MAX_STATION_ID)
            if station in ids:
                raise ScenarioError(f"{where}: station id {station} is already {ids[station]}'s")
            repeat = entry.get("repeat", False)
            if not isinstance(repeat, bool):
                raise ScenarioError(f"{where}.repeat: {repeat!r} is not true or false")
            ids[station] = name
            specs[name] = NodeSpec(name, station, repeat)
        return specs

    def _read_actions(self, actions):
        if not isinstance(actions, list):
            raise ScenarioError("actions: give a list of actions")
        read = [self._read_action(i, a) for i, a in enumerate(actions)]
        read.sort(key=lambda a: (a.at, a.index))
        self._check_running(read)
        return read

    def _read_action(self, index, action):
        where = f"actions[{index}]"
        if not isinstance(action, dict):
            raise ScenarioError(f"{where}: give the action as an object")
        do = action.get("do")
        if do not in ACTION_KEYS:
            raise ScenarioError(f"{where}.do: {do!r} is not one of {', '.join(ACTION_KEYS)}")
        required, optional = ACTION_KEYS[do]
        _check_keys(where, action, ("at", "do") + required + optional)
        for key in ("at",) + required:
            if key not in action:
                raise ScenarioError(f"{where}: missing key {key!r} for {do!r}")
        at = _duration(f"{where}.at", action["at"])
        for key in ("node", "from", "to"):
            if key in action and action[key] not in self.nodes and (key, action[key]) != ("to", ANY_CONTACT):
                raise ScenarioError(f"{where}.{key}: unknown node {action[key]!r} "
                                    f"(nodes: {', '.join(sorted(self.nodes))})")
        if do == "send" and action["from"] == action["to"]:
            raise ScenarioError(f"{where}: {action['from']!r} sends to itself")
        if "text" in action and (not isinstance(action["text"], str) or not action["text"]):
            raise ScenarioError(f"{where}.text: give the message as a text")
        if "flood" in action and not isinstance(action["flood"], bool):
            raise ScenarioError(f"{where}.flood: {action['flood']!r} is not true or false")
        if "channel" in action:
            _whole(f"{where}.channel", action["channel"], 0, CHANNEL_SLOTS - 1)
        if "attempts" in action:
            _whole(f"{where}.attempts", action["attempts"], 1, 255)
        if "flood_after" in action:
            _whole(f"{where}.flood_after", action["flood_after"], 0, 255)
        if do in FAULT_KEYS:
            try:
                check_fault(where, do, action)
            except FaultError as e:
                raise ScenarioError(str(e)) from None
        fields = dict(action)
        if "wait" in action:
            fields["wait"] = _duration(f"{where}.wait", action["wait"])
        return Action(index, at, do, fields)

    def _check_running(self, actions):
        """Nodes act only while they run, stop only when running and start only when stopped; the
        ether's faults and a node's storage do not need it running."""
        running = set(self.nodes)
        stopped_at = {}
        for a in actions:
            where = f"actions[{a.index}]"
            if a.do in ETHER_FAULTS or a.do == "storage":
                continue
            if a.do == "start":
                if a.node in running:
                    raise ScenarioError(f"{where}: {a.node!r} is running at {format_duration(a.at)}")
                if stopped_at[a.node] == a.at:
                    # The ether lets a stopped node's id go at its next step, not before.
                    raise ScenarioError(f"{where}: {a.node!r} starts at the instant it stops; start it later")
                running.add(a.node)
            elif a.actor not in running:
                raise ScenarioError(f"{where}: {a.actor!r} is stopped at {format_duration(a.at)}")
            elif a.do in ("stop", "kill"):
                running.discard(a.node)
                stopped_at[a.node] = a.at

    # ---- running it ----

    def mesh(self, virtual_time=False, bin_dir=None, folder=None, quiet=False, progress=None, host=None):
        """The mesh this scenario runs on (not started); both hosts carry out every fault."""
        return Mesh(topology=self.topology, ids=[n.id for n in self.nodes.values()], bin_dir=bin_dir, folder=folder, seed=self.seed,
                    repeaters={n.id for n in self.nodes.values() if n.repeat}, progress=progress,
                    virtual_time=virtual_time, identity_seed=self.seed,
                    node_names={n.id: n.name for n in self.nodes.values()}, quiet=quiet, host=host)

    def run(self, virtual_time=False, bin_dir=None, folder=None, quiet=False, out=None, progress=None,
            received=True, traffic=False, prepare=None, on_run=None, host=None):
        """Starts the mesh, runs every action, stops the mesh; returns a `ScenarioResult`. Without
        `received` the nodes' inboxes are not read: faster, but nobody is known to have heard a message.
        With `traffic` the ether logs every event and the result keeps them (`ScenarioResult.traffic`).
        To watch it, `prepare(mesh)` is called before the mesh starts and `on_run(run)` with the
        `ScenarioRun` before its first action."""
        ether_faults = sorted({a.do for a in self.actions if a.do in ETHER_FAULTS})
        if ether_faults and not virtual_time:
            raise ScenarioError(f"{', '.join(ether_faults)}: faults of the ether need virtual time")
        own_folder = folder is None
        folder = pathlib.Path(folder or tempfile.mkdtemp(prefix="ombrix-scenario-"))
        try:
            return self._run_in(folder, virtual_time, bin_dir, quiet and not traffic, out, progress, received,
                                traffic, prepare, on_run, host)
        finally:
            if own_folder:
                shutil.rmtree(folder, ignore_errors=True)

    def _run_in(self, folder, virtual_time, bin_dir, quiet, out, progress, received, traffic, prepare, on_run, host):
        mesh = self.mesh(virtual_time, bin_dir, folder, quiet, progress, host)
        if prepare:
            prepare(mesh)
        began = time.monotonic()
        mesh.start()
        try:
            clock = VirtualClock(mesh.control) if virtual_time else RealClock(mesh.ether.started_ns)
            run = ScenarioRun(self, mesh, clock, progress, received)
            if on_run:
                on_run(run)
            run_began = time.monotonic()
            outcomes = run.run()
            run_wall_s = time.monotonic() - run_began
            simulated_ns = clock.now()
            cpu = {"ether": process_cpu_seconds([mesh.ether.process]),
                   "nodes": process_cpu_seconds({n.process for n in mesh.nodes} - {mesh.ether.process})}
        finally:
            mesh.stop()
        for name, node in run.nodes.items():
            run.node_summaries[name]["log_warnings"] = log_warnings(node.log_path)  # all written now
        result = ScenarioResult(outcomes, mesh.ether.stop_line, time.monotonic() - began, run_wall_s, simulated_ns,
                                cpu, mesh.folder)
        result.faults, result.nodes = run.faults, run.node_summaries
        result.origin_ns, result.until_ns = clock.ether_origin_ns(), self.until
        if traffic:
            result.traffic = read_traffic(mesh.ether.log_path)
        if out:
            for outcome in outcomes:
                out(outcome.line())
        return result


class ScenarioResult:
    def __init__(self, outcomes, stop_line, wall_s, run_wall_s, simulated_ns, cpu_s, folder):
        self.outcomes, self.stop_line, self.folder = outcomes, stop_line or {}, folder
        self.wall_s = wall_s  # from starting the mesh to having stopped it
        self.run_wall_s = run_wall_s  # the actions only
        self.simulated_ns = simulated_ns
        self.cpu_s = cpu_s  # {"ether": seconds, "nodes": seconds}, up to the end of the run
        self.faults = []  # the timeline of faults and restarts
        self.nodes = {}  # name -> what it knew at the end and what its files keep
        self.origin_ns = 0  # the ether's time at the run's time 0
        self.until_ns = simulated_ns
        self.traffic = None  # the ether's transmissions, deliveries and losses, when asked for

    def deliveries(self):
        """(from, to, text, delivered) of each message, in the order they were sent."""
        return [(o.sender, o.to, o.text, o.delivered) for o in self.outcomes]


def process_cpu_seconds(processes):
    """User and system time the running processes have used so far, together (from /proc)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for p in processes:
        try:
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
        except (OSError, IndexError, ValueError, AttributeError):
            pass  # ended already
    return total


def hop_count(path_len, direct_path_len):
    """Repeaters a received message went through: its flood path, or the direct path it was sent along."""
    return (direct_path_len if path_len == 0xFF else path_len) & 0x3F


class Outcome:
    """What became of one message: `to` is a node's name, or 'channel N'. `delivered` is whether it was
    acknowledged (a channel message: heard by some node); `heard_by` who had it in their inbox."""

    def __init__(self, at_ns, sender, to, text):
        self.at_ns, self.sender, self.to, self.text = at_ns, sender, to, text
        self.direct = False  # a direct message (acknowledged), not a channel one
        self.direct_path_len = 0xFF
        self.hops = None
        self.delivered = False
        self.attempts = 0
        self.trip_ms = None
        self.heard_by = []  # the nodes whose inbox had it
        self.note = None

    def as_dict(self):
        return {"at": seconds(self.at_ns), "from": self.sender, "to": self.to, "text": self.text,
                "delivered": self.delivered, "attempts": self.attempts, "trip_ms": self.trip_ms,
                "heard_by": list(self.heard_by), "hops": self.hops, "note": self.note}

    def line(self):
        head = f"{seconds(self.at_ns):10.3f} s  {self.sender} -> {self.to}  {self.text!r}  "
        if self.to.startswith("channel "):
            heard = ", ".join(self.heard_by) or "nobody"
            return head + f"{'delivered' if self.delivered else 'not delivered'}, heard by {heard}"
        if self.delivered:
            trip = f", round trip {self.trip_ms} ms" if self.trip_ms is not None else ""
            return head + f"delivered, attempt {self.attempts}{trip}"
        return head + f"not delivered after {self.attempts} attempt{'s' if self.attempts != 1 else ''}" + (
            f" ({self.note})" if self.note else "")


class VirtualClock:
    """Time 0 of the run at `VIRTUAL_ORIGIN` of virtual time (later only if starting took longer)."""

    def __init__(self, control, epoch=DEFAULT_EPOCH):
        self.control, self.epoch = control, epoch
        self.origin = max(control.now(), VIRTUAL_ORIGIN)
        self._now = control.go_until(self.origin)

    def now(self):
        return self._now - self.origin

    def ether_origin_ns(self):
        return self.origin

    def advance_to(self, at):
        self._now = self.control.go_until(self.origin + at)

    def resync(self):
        """Reads the ether's time again, after something else moved it."""
        self._now = self.control.now()

    @staticmethod
    def settle(client):
        # The node has pushed all that happened before this instant once it answers a command after it.
        client.call("CMD_CLOCK_GET")

    def timestamp(self, at=None):
        """The stations' wall clock, whole seconds: now, or at the run's instant `at`."""
        return self.epoch + (self._now if at is None else self.origin + at) // NS_PER_UNIT["s"]


class RealClock:
    def __init__(self, ether_started_ns=None):
        self.origin = time.monotonic_ns()
        self.ether_started_ns = self.origin if ether_started_ns is None else ether_started_ns

    def now(self):
        return time.monotonic_ns() - self.origin

    def ether_origin_ns(self):
        """The ether's time (from its start, as its log counts) at the run's time 0, about."""
        return self.origin - self.ether_started_ns

    def advance_to(self, at):
        left = at - self.now()
        if left > 0:
            time.sleep(left / NS_PER_UNIT["s"])

    @staticmethod
    def settle(client):
        pass

    def resync(self):
        pass

    @staticmethod
    def timestamp():
        return int(time.time())


class ScenarioRun(FaultActions):
    """The actions of a scenario on a started mesh, in the order of their instants; each attempt of a
    message is checked for its acknowledgement when its wait is over."""

    def __init__(self, scenario, mesh, clock, progress=None, received=True):
        self.scenario, self.mesh, self.clock = scenario, mesh, clock
        self.progress = progress
        self.track_received = received
        by_id = {n.id: n for n in mesh.nodes}
        self.nodes = {entry.name: by_id[entry.id] for entry in scenario.nodes.values()}
        self.clients = {}
        self.acks = {name: {} for name in self.nodes}  # acknowledgement code -> EVT_DELIVERED push
        self.inbox_waiting = set()
        self.received = {name: [] for name in self.nodes}
        self.contact_keys = {}  # name -> the keys of its contacts, kept up to date from its pushes
        self.outcomes = []
        self.faults = []  # the timeline of faults, as FaultActions notes them
        self.node_summaries = {}
        self.random = random.Random(scenario.seed)
        self._lock = threading.Lock()
        self._queue = []
        self._order = 0
        # The mesh host takes companion commands ahead of their instants (the processes' ether cannot):
        # those whose answers nothing waits for go to it together, and their answers are taken later.
        self.gives_ahead = mesh.virtual_time and mesh.host == "in-process"
        self._awaited = []  # (client, command) of the commands given ahead whose answers are still to take

    def at(self, instant, step, action=None):
        heapq.heappush(self._queue, (instant, self._order, step, action))
        self._order += 1

    def run(self):
        for action in self.scenario.actions:
            self.at(action.at, lambda a=action: self.act(a), action)
        self.at(self.scenario.until, lambda: None)
        if self.track_received:
            self.at(INBOX_SWEEP, self.sweep_inboxes)
        try:
            while self._queue:
                if self.give_ahead():
                    continue
                instant, _, step, _ = heapq.heappop(self._queue)
                self.clock.advance_to(instant)
                self.take_answers()
                step()
            if self.track_received:
                for name in self.nodes:
                    if self.nodes[name].running:
                        self.fetch_inbox(name)
            self.summarise_nodes()
        finally:
            for c in self.clients.values():
                c.close()
        if self.track_received:
            self.match_received()
        return self.outcomes

    # ---- the nodes' clients ----

    def client(self, name):
        c = self.clients.get(name)
        if c is None:
            c = self.mesh.wait_answering(self.nodes[name])
            self.clock.resync()  # on virtual time, reaching a node that was booting moved the clock
            c.ignore_pushes("EVT_RX_LOG")
            c.on_push(lambda push, name=name: self.on_push(name, push))
            self.clients[name] = c
        return c

    def on_push(self, name, push):
        with self._lock:
            if push.type == "EVT_DELIVERED":
                self.acks[name][push.ack] = push
            elif push.type == "EVT_INBOX_WAITING":
                self.inbox_waiting.add(name)
            elif push.type == "EVT_ADVERT_KNOWN" and name in self.contact_keys:
                self.contact_keys[name].add(push.key)  # an advert of a contact in its table
            elif push.type == "EVT_CONTACT_EVICTED" and name in self.contact_keys:
                self.contact_keys[name].discard(push.key)

    # ---- commands given ahead ----

    def give_ahead(self):
        """On the mesh host, gives it the actions at the front of the queue that need no answer before
        the next one, each for its instant, in one round trip; False when the front is not one."""
        given = []
        while self.gives_ahead and self._queue and self.can_give(self._queue[0][3]):
            instant, _, _, action = heapq.heappop(self._queue)
            self.announce(action, instant)
            if action.do == "channel":
                self.outcomes.append(self.channel_outcome(action))
            given.append((instant, action.actor, *self.command_of(action, self.clock.timestamp(instant))))
        if given:
            self.give(given)
        return bool(given)

    def can_give(self, action):
        """An advert or a channel message of a node whose client is open (opening one asks the node)."""
        if action is None or action.do not in GIVEN_AHEAD:
            return False
        client = self.clients.get(action.actor)
        return client is not None and not client.closed

    @staticmethod
    def command_of(action, timestamp):
        """The command an advert or a channel message sends, with its fields, whether sent at its
        instant or given ahead; `timestamp` is the stations' wall clock at that instant."""
        if action.do == "advert":
            return "CMD_ADVERT_SEND", {"flood": 1 if action.flood else 0}
        return "CMD_CHANNEL_TEXT_SEND", {"channel": action.channel, "timestamp": timestamp, "text": action.text}

    def send_now(self, action):
        command, fields = self.command_of(action, self.clock.timestamp())
        self.client(action.actor).call(command, **fields)

    def give(self, commands):
        """Gives each `(instant, node name, command, fields)` to the host for that instant of the run."""
        inputs = [(self.clock.origin + instant, self.nodes[name].id, framing.encode(protocol.build(command, **fields)))
                  for instant, name, command, fields in commands]
        self.mesh.control.give_input(inputs)
        self._awaited += [(self.clients[name], command) for _, name, command, _ in commands]

    def take_answers(self):
        """The answers to the commands given ahead, all taken by the nodes by now; a refusal raises as
        it would have when sent."""
        awaited, self._awaited = self._awaited, []
        for client, command in awaited:
            client.reply_to(command)

    def settle_all(self, names):
        """Every node named has pushed all that happened before this instant (one command each, in
        this order, given together on the mesh host)."""
        if self.gives_ahead:
            self.give([(self.clock.now(), name, "CMD_CLOCK_GET", {}) for name in names])
            self.take_answers()
            return
        for name in names:
            self.clock.settle(self.clients[name])

    def sweep_inboxes(self):
        """Empties the inboxes that have something, and comes again while there is more to run."""
        self.settle_all(sorted(self.clients))  # so that the same nodes are found waiting every run
        with self._lock:
            waiting, self.inbox_waiting = self.inbox_waiting, set()
        for name in sorted(waiting & set(self.clients)):
            self.fetch_inbox(name)
        if self._queue:
            self.at(self.clock.now() + INBOX_SWEEP, self.sweep_inboxes)

    def fetch_inbox(self, name):
        try:
            self.received[name] += self.client(name).inbox()
        except NodeError as e:
            if self.progress:
                self.progress(f"{name}: its inbox could not be fetched: {e}")

    # ---- the actions ----

    def act(self, action):
        self.announce(action, self.clock.now())
        getattr(self, "do_" + action.do)(action)

    def announce(self, action, instant):
        if self.progress:
            zero_hop = " (zero hop)" if action.do == "advert" and not action.flood else ""
            self.progress(f"{seconds(instant):.3f} s: {action.do} {action.actor}{zero_hop}")

    def do_advert(self, action):
        self.send_now(action)

    def do_stop(self, action):
        self.end_node(action, signal.SIGTERM)

    def do_start(self, action):
        self.mesh.start_node(self.nodes[action.node])
        self.note_fault(action, action.node)

    def summarise_nodes(self):
        """What each node knows at the end of the run, and what its files keep."""
        for name, node in self.nodes.items():
            running = node.running
            self.node_summaries[name] = {
                "id": node.id, "running": running, "starts": node.starts,
                "contacts": self.contact_names(name) if running else None,
                "contacts_saved": self.names_of(contacts_on_disk(node.fsdir)),
            }

    def do_channel(self, action):
        outcome = self.channel_outcome(action)
        self.outcomes.append(outcome)
        self.send_now(action)

    @staticmethod
    def channel_outcome(action):
        outcome = Outcome(action.at, action.sender, f"channel {action.channel}", action.text)
        outcome.attempts = 1  # sent once; a refusal ends the run
        return outcome

    def do_send(self, action):
        c = self.client(action.sender)
        to = self.any_contact(action.sender, c) if action.to == ANY_CONTACT else action.to
        outcome = Outcome(action.at, action.sender, to or ANY_CONTACT, action.text)
        outcome.direct = True
        self.outcomes.append(outcome)
        if to is None:
            outcome.note = f"{action.sender} has no contacts"
            return
        try:
            contact = c.call("CMD_CONTACT_GET", key=self.nodes[to].key)
        except CommandError as e:
            outcome.note = f"{to} is not among {action.sender}'s contacts ({e.error})"
            return
        outcome.direct_path_len = contact.out_path_len
        sending = MessageSend(c, contact, action.text, action.attempts, action.flood_after, action.wait_s,
                              timestamp=self.clock.timestamp())
        self.attempt(outcome, sending)

    def any_contact(self, name, client):
        """One of the node's contacts that is a node of this scenario, at random; None without any."""
        if name in self.contact_keys:
            self.clock.settle(client)  # every advert it has pushed so far is in its keys
        else:
            keys = {c.key for c in client.contacts()}
            with self._lock:
                self.contact_keys[name] = keys
        with self._lock:
            keys = set(self.contact_keys[name])
        known = sorted(other for other, node in self.nodes.items() if node.key in keys)
        return self.random.choice(known) if known else None

    def attempt(self, outcome, sending):
        wait = sending.send_next()
        outcome.attempts = sending.sent
        if wait is None:
            self.finish(outcome, sending.failed(self.waited_s(outcome)))
            return
        self.at(self.clock.now() + round(wait * NS_PER_UNIT["s"]), lambda: self.check(outcome, sending))

    def check(self, outcome, sending):
        # A sender stopped since (and perhaps started again) has forgotten the message.
        if not self.nodes[outcome.sender].running or self.clients.get(outcome.sender) is not sending.client:
            outcome.note = f"{outcome.sender} was stopped"
            self.finish(outcome, sending.failed(self.waited_s(outcome)))
            return
        self.clock.settle(self.client(outcome.sender))
        with self._lock:
            acks = [self.acks[outcome.sender][tag] for tag in sorted(sending.expected)
                    if tag in self.acks[outcome.sender]]
        if acks:
            self.finish(outcome, sending.delivered(acks[0], self.waited_s(outcome)))
        else:
            self.attempt(outcome, sending)

    def waited_s(self, outcome):
        return seconds(self.clock.now() - outcome.at_ns)

    @staticmethod
    def finish(outcome, delivery):
        outcome.delivered, outcome.attempts, outcome.trip_ms = delivery.delivered, delivery.attempts, delivery.trip_ms

    # ---- what the nodes received ----

    def match_received(self):
        for outcome in self.outcomes:
            if outcome.to.startswith("channel "):
                channel = int(outcome.to.split()[1])
                outcome.heard_by = [name for name in sorted(self.received) if name != outcome.sender and any(
                    m.type.startswith("RSP_CHANNEL_TEXT") and m.channel == channel and m.text.endswith(outcome.text)
                    for m in self.received[name])]
                outcome.delivered = bool(outcome.heard_by)
            elif outcome.to in self.received:
                sender_prefix = self.nodes[outcome.sender].key[:6]
                heard = [m for m in self.received[outcome.to]
                         if m.type.startswith("RSP_DM") and m.text == outcome.text and m.prefix == sender_prefix]
                if heard:
                    outcome.heard_by = [outcome.to]
                    outcome.hops = hop_count(heard[0].path_len, outcome.direct_path_len)
