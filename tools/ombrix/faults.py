"""Faults a scenario puts on a mesh on purpose, at an instant: links whose quality changes or that are
cut and restored, nodes moved in the path-loss model (these four on the ether, on virtual time), nodes
killed outright, clocks that jump, storage that fills or turns read-only, and radio settings changed.

    {"at": "30s", "do": "cut", "from": "alice", "to": "relay"}           # both ways unless "both": false
    {"at": "60s", "do": "restore", "from": "alice", "to": "relay"}       # the topology's own link again
    {"at": "10s", "do": "link", "from": "alice", "to": "relay", "loss": 0.5, "snr": 2}
    {"at": "20s", "do": "move", "node": "bob", "x": 1500, "y": 0}
    {"at": "40s", "do": "kill", "node": "relay"}                          # SIGKILL; "stop" is SIGTERM
    {"at": "50s", "do": "clock", "node": "bob", "by": "-1h"}
    {"at": "70s", "do": "storage", "node": "bob", "state": "full"}       # "read-only", "ok"
    {"at": "80s", "do": "radio", "node": "bob", "sf": 10}                 # "freq" MHz, "bw" kHz, "cr"

`FaultActions` is the part of a scenario run that carries them out and keeps their timeline.
A node's storage faults go through a switch file the host writes and the node's platform file layer
reads before each change to its files (`storage_switch`); nothing of the node but that layer knows.
"""

import os
import signal

from .client import CommandError, NodeError
from .ether_control import DurationError, parse_duration, seconds

FAULT_KEYS = {  # what each kind takes besides `at` and `do`, the required ones first
    "kill": (("node",), ()),
    "link": (("from", "to"), ("snr", "rssi", "loss", "both")),
    "cut": (("from", "to"), ("both",)),
    "restore": (("from", "to"), ("both",)),
    "move": (("node", "x", "y"), ("z",)),
    "clock": (("node", "by"), ()),
    "storage": (("node", "state"), ()),
    "radio": (("node",), ("freq", "bw", "sf", "cr")),
}
# Faults the ether carries out: they need its control interface (virtual time) and no running node.
ETHER_FAULTS = ("link", "cut", "restore", "move")
# Faults the mesh host carries out too (the others act on a node's process or the ether's control).
HOSTED_FAULTS = ("radio",)
STORAGE_STATES = ("ok", "full", "read-only")
STORAGE_SWITCH_ENV = "OMBRIX_SIM_STORAGE_FAULT"
LINK_RANGES = {"snr": (-100.0, 100.0), "rssi": (-200.0, 50.0), "loss": (0.0, 1.0)}
POSITION_LIMIT_M = 1e8
RADIO_RANGES = {"freq": (150.0, 960.0), "bw": (7.8, 500.0), "sf": (5, 12), "cr": (5, 8)}
CONTACT_RECORD_BYTES = 152  # one record of a node's contact file


class FaultError(ValueError):
    pass


def parse_jump(where, value):
    """Signed nanoseconds of a clock jump: '+1h', '-30m', '90s'."""
    text = str(value).strip() if isinstance(value, (str, int)) and not isinstance(value, bool) else None
    if not text:
        raise FaultError(f"{where}: {value!r} is not a jump such as '+1h' or '-30m'")
    sign = -1 if text.startswith("-") else 1
    try:
        return sign * parse_duration(text.lstrip("+-"))
    except DurationError as e:
        raise FaultError(f"{where}: {e}") from None


def _number(where, value, low, high, whole=False):
    kinds = int if whole else (int, float)
    if isinstance(value, bool) or not isinstance(value, kinds) or not low <= value <= high:
        raise FaultError(f"{where}: {value!r} is not a {'whole ' if whole else ''}number from {low:g} to {high:g}")
    return value


def check_fault(where, do, action):
    """Checks the values of a fault action (its keys are checked already); FaultError names the mistake."""
    if do in ("link", "cut", "restore"):
        if action["from"] == action["to"]:
            raise FaultError(f"{where}: a link joins two different nodes")
        if "both" in action and not isinstance(action["both"], bool):
            raise FaultError(f"{where}.both: {action['both']!r} is not true or false")
    if do == "link":
        given = [k for k in LINK_RANGES if k in action]
        if not given:
            raise FaultError(f"{where}: give the link's new snr, rssi or loss")
        for key in given:
            _number(f"{where}.{key}", action[key], *LINK_RANGES[key])
    elif do == "move":
        for key in ("x", "y", "z"):
            if key in action:
                _number(f"{where}.{key}", action[key], -POSITION_LIMIT_M, POSITION_LIMIT_M)
    elif do == "clock":
        parse_jump(f"{where}.by", action["by"])
    elif do == "storage":
        if action["state"] not in STORAGE_STATES:
            raise FaultError(f"{where}.state: {action['state']!r} is not one of {', '.join(STORAGE_STATES)}")
    elif do == "radio":
        given = [k for k in RADIO_RANGES if k in action]
        if not given:
            raise FaultError(f"{where}: give the radio's new freq, bw, sf or cr")
        for key in given:
            _number(f"{where}.{key}", action[key], *RADIO_RANGES[key], whole=key in ("sf", "cr"))


def storage_switch(folder, node_id):
    """The host file whose content ('full', 'read-only', or nothing) makes the node's file writes fail."""
    return folder / f"node{node_id}.storage"


def contacts_on_disk(fsdir):
    """The public keys in a node's contact file, as the node last wrote it."""
    try:
        data = (fsdir / "contacts3").read_bytes()
    except OSError:
        return []
    return [data[i:i + 32] for i in range(0, len(data) - len(data) % CONTACT_RECORD_BYTES, CONTACT_RECORD_BYTES)]


class FaultActions:
    """The fault actions of a `ScenarioRun`; each adds an entry to `self.faults`: its instant, kind,
    target and what was seen (`ScenarioRun` provides `mesh`, `nodes`, `clock`, `client`, `clients`)."""

    def note_fault(self, action, target, **detail):
        entry = {"at": seconds(action.at), "do": action.do, "target": target}
        entry.update(detail)
        self.faults.append(entry)
        return entry

    def link_ids(self, action):
        a, b = self.nodes[action.sender].id, self.nodes[action.to].id
        return [(a, b), (b, a)] if action.fields.get("both", True) else [(a, b)]

    def link_target(self, action):
        arrow = " <-> " if action.fields.get("both", True) else " -> "
        return action.sender + arrow + action.to

    def ether_control(self):
        if self.mesh.control is None:
            raise FaultError("faults on links and positions need the ether's control (run on virtual time)")
        return self.mesh.control

    def do_link(self, action):
        quality = {k: action.fields[k] for k in LINK_RANGES if k in action.fields}
        for a, b in self.link_ids(action):
            self.ether_control().set_link(a, b, **quality)
        self.note_fault(action, self.link_target(action), **quality)

    def do_cut(self, action):
        for a, b in self.link_ids(action):
            self.ether_control().cut_link(a, b)
        self.note_fault(action, self.link_target(action))

    def do_restore(self, action):
        for a, b in self.link_ids(action):
            self.ether_control().restore_link(a, b)
        self.note_fault(action, self.link_target(action))

    def do_move(self, action):
        x, y, z = (action.fields.get(k, 0) for k in ("x", "y", "z"))
        self.ether_control().move(self.nodes[action.node].id, x, y, z)
        self.note_fault(action, action.node, x=x, y=y, z=z)

    def do_kill(self, action):
        self.end_node(action, signal.SIGKILL)

    def end_node(self, action, how):
        """Stops (SIGTERM) or kills (SIGKILL) a node, noting what it knew and what its files keep."""
        node = self.nodes[action.node]
        # Asking costs the node virtual time; a stop leaves runs as they were before kills existed.
        known = self.contact_names(action.node) if how == signal.SIGKILL else None
        if self.track_received:
            self.fetch_inbox(action.node)  # what it holds is lost with it
        with self._lock:
            self.contact_keys.pop(action.node, None)
        c = self.clients.pop(action.node, None)
        if c:
            c.close()
        self.mesh.stop_node(node, how)
        kept = self.names_of(contacts_on_disk(node.fsdir))
        self.note_fault(action, action.node, signal=signal.Signals(how).name, contacts_known=known,
                        contacts_saved=kept, status=node.process.returncode)

    def contact_names(self, name):
        try:
            return self.names_of(c.key for c in self.client(name).contacts())
        except NodeError:
            return None

    def names_of(self, keys):
        by_key = {node.key: other for other, node in self.nodes.items()}
        return sorted(by_key.get(bytes(k), bytes(k)[:6].hex()) for k in keys)

    def do_clock(self, action):
        c = self.client(action.node)
        jump = parse_jump("by", action.fields["by"])
        before = c.call("CMD_CLOCK_GET").time
        after = max(0, min(0xFFFFFFFF, before + jump // 1_000_000_000))
        try:
            c.call("CMD_CLOCK_SET", time=after)
            refused = None
        except CommandError as e:
            refused = e.error  # a node may refuse to go back in time
        now = c.call("CMD_CLOCK_GET").time
        self.note_fault(action, action.node, by=action.fields["by"], clock_before=before, clock_after=now,
                        refused=refused)

    def do_storage(self, action):
        node = self.nodes[action.node]
        state = action.fields["state"]
        switch = storage_switch(self.mesh.folder, node.id)
        # What it knew and what its files kept until now: the writes refused while full differ.
        known = self.contact_names(action.node) if node.running else None
        staged = switch.with_suffix(".new")
        staged.write_text("" if state == "ok" else state)
        os.replace(staged, switch)  # the node never reads half a word
        self.note_fault(action, action.node, state=state, contacts_known=known,
                        contacts_saved=self.names_of(contacts_on_disk(node.fsdir)))

    def do_radio(self, action):
        c = self.client(action.node)
        info = c.hello()
        repeat = c.call("CMD_DEVICE_INFO", app_level=3).repeat
        f = action.fields
        freq = round(f["freq"] * 1000) if "freq" in f else info.freq_khz
        bw = round(f["bw"] * 1000) if "bw" in f else info.bw_hz
        sf, cr = f.get("sf", info.sf), f.get("cr", info.cr)
        try:
            c.call("CMD_RADIO_SET", freq_khz=freq, bw_hz=bw, sf=sf, cr=cr, repeat=repeat)
            refused = None
        except CommandError as e:
            refused = e.error
        self.note_fault(action, action.node, freq_khz=freq, bw_hz=bw, sf=sf, cr=cr, refused=refused)


def describe(entry):
    """One line for a fault of the timeline."""
    extra = {k: v for k, v in entry.items() if k not in ("at", "do", "target") and v is not None}
    words = ", ".join(f"{k} {v}" for k, v in extra.items())
    return f"{entry['at']:10.3f} s  {entry['do']} {entry['target']}" + (f"  ({words})" if words else "")

