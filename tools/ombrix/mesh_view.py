"""`ombrix mesh`: start a local mesh, print its table, optionally run the demonstration, then show the
traffic live until Ctrl-C, and stop everything that was started. On virtual time the mesh's clock
moves in steps, as fast as the nodes go or at a chosen speed; a scenario runs to its end instead."""

import json
import os
import pathlib
import queue
import signal
import sys
import threading
import time

from . import faults, packets, report
from .client import CommandError, NodeError, NodeTimeout
from .delivery import send_message
from .ether_control import EtherControlError, parse_duration, seconds
from .mesh import Mesh, MeshError
from .mesh_web import WebError, parse_listen, serve_mesh
from .scenario import Scenario, ScenarioError
from .text import hops_of, table

ADVERT_WAIT = 30.0
AIR_QUIET = 1.5  # seconds without a transmission after which a flood has spread


def say(text=""):
    try:
        print(text, flush=True)
    except BrokenPipeError:  # the reader went away; the mesh must still be stopped
        pass


class LiveView:
    """Prints the ether's events: each transmission with its kind, then who received it and how well."""

    def __init__(self, mesh, out=say):
        self.names = {n.id: n.name or f"node{n.id}" for n in mesh.nodes}
        self.out = out
        self.enabled = False

    def name(self, station):
        return self.names.get(station, f"station {station}")

    def __call__(self, event):
        if not self.enabled:
            return
        kind = event.get("event")
        t = event.get("t_ms", 0.0) / 1000.0
        if kind == "tx":
            air = event.get("airtime_us", 0) / 1000.0
            self.out(f"{t:9.3f} s  {self.name(event['from']):>8} sends {packets.describe_header(event.get('head'))}, "
                     f"{event['len']} B, {air:.0f} ms on air")
        elif kind == "rx":
            self.out(f"{'':21} -> {self.name(event['to'])}: SNR {event['snr']:.1f} dB, "
                     f"RSSI {event['rssi']:.1f} dBm")
        elif kind == "lost":
            self.out(f"{'':21} -> {self.name(event['to'])}: lost on the link")
        elif kind == "cut":
            self.out(f"{t:9.3f} s  {self.name(event['from']):>8} cut its transmission short after "
                     f"{event.get('on_air_us', 0) / 1000.0:.0f} ms")
        elif kind == "join":
            self.out(f"{t:9.3f} s  {self.name(event['id']):>8} joined the ether")


class Demonstration:
    """Adverts exchanged along the mesh, then one message from the first node to the last."""

    def __init__(self, mesh, out=say):
        self.mesh, self.out = mesh, out
        self.first, self.last = mesh.nodes[0], mesh.nodes[-1]
        self.missing = []

    def run(self):
        if len(self.mesh.nodes) < 2:
            self.out("the demonstration needs two nodes or more")
            return False
        with self.first.client() as a, self.last.client() as b:
            if not self.exchange_adverts(a, b):
                return False
            contact = self.contact_of(a, self.last)
            if contact is None:
                return False
            return self.deliver(a, b, contact)

    def unsupported(self, command, e):
        self.missing.append(command)
        self.out(f"  {command} is not available on this node ({e.error}): the demonstration stops here")
        return False

    def exchange_adverts(self, a, b):
        # One at a time: adverts sent together collide at the nodes that hear both.
        self.out("sending adverts: each node floods its advert in turn, once the air is quiet")
        held = {self.first.id: a, self.last.id: b}  # a node serves one client at a time
        began = time.monotonic()
        for node in self.mesh.nodes:
            try:
                if node.id in held:
                    held[node.id].call("CMD_ADVERT_SEND", flood=1)
                else:
                    with node.client() as c:
                        c.call("CMD_ADVERT_SEND", flood=1)
            except CommandError as e:
                return self.unsupported("CMD_ADVERT_SEND", e)
            self.out(f"  {node.name} advert sent, waiting for its flood to settle")
            self.mesh.ether.wait_quiet(AIR_QUIET, ADVERT_WAIT)
        self.out(f"waiting for {self.first.name} and {self.last.name} to know each other (at most {ADVERT_WAIT:.0f} s)")
        deadline = began + ADVERT_WAIT
        pending = {(a, self.last), (b, self.first)}
        while pending and time.monotonic() < deadline:
            for client, node in list(pending):
                if self.knows(client, node):
                    pending.discard((client, node))
            if pending:
                time.sleep(0.25)
        if pending:
            self.out("  the adverts did not arrive in time")
            return False
        self.out(f"  adverts exchanged in {time.monotonic() - began:.1f} s")
        for client, node, other in ((a, self.last, self.first), (b, self.first, self.last)):
            self.out(f"  {other.name} heard {node.name}'s advert{self.heard_path(client, node)}")
        return True

    def knows(self, client, node):
        """True once `node` is among the client's contacts, adding it when the node only announced it."""
        try:
            contacts = client.contacts()
        except CommandError as e:
            self.unsupported("CMD_CONTACT_LIST", e)
            raise
        if any(c.key == node.key for c in contacts):
            return True
        try:
            new = client.wait_push("EVT_ADVERT_NEW", match=lambda m: m.key == node.key, timeout=0)
        except NodeTimeout:
            return False
        fields = {k: v for k, v in new.fields.items() if k not in ("lat", "lon", "lastmod")}
        client.call("CMD_CONTACT_PUT", **fields)
        return True

    def heard_path(self, client, node):
        try:
            heard = client.call("CMD_HEARD_PATH_GET", key=node.key)
        except CommandError:
            return ""
        if heard.path_len == 0:
            return " directly"
        hops = [self.node_by_hash(heard.path[i:i + 1]) for i in range(len(heard.path))]
        return f" through {', '.join(hops)}"

    def node_by_hash(self, h):
        for n in self.mesh.nodes:
            if n.key and n.key[:len(h)] == h:
                return n.name
        return h.hex()

    def contact_of(self, client, node):
        for c in client.contacts():
            if c.key == node.key:
                return c
        self.out(f"  {node.name} is not among {self.first.name}'s contacts")
        return None

    def deliver(self, a, b, contact):
        text = f"hello from {self.first.name}"
        self.out(f"sending {text!r} from {self.first.name} to {self.last.name}")
        try:
            result = send_message(a, contact, text, progress=lambda t: self.out(f"  {t}"))
        except CommandError as e:
            return self.unsupported(e.command, e)
        if not result.delivered:
            self.out(f"  not delivered after {result.attempts} attempts ({result.waited_s:.1f} s)")
            return False
        through = self.learned_path(a)
        self.out(f"message delivered{through}: acknowledged after {result.trip_ms} ms round trip "
                 f"(measured by {self.first.name}; attempt {result.attempts}, {'flood' if result.flood else 'direct'})")
        self.show_received(b)
        return True

    def show_received(self, b):
        try:
            b.wait_push("EVT_INBOX_WAITING", timeout=5.0)
        except NodeTimeout:
            pass
        try:
            for msg in b.inbox():
                if msg.type in ("RSP_DM", "RSP_DM_V3"):
                    self.out(f"  {self.last.name} received {msg.text!r} ({hops_of(msg.path_len)})")
        except CommandError:
            pass

    def learned_path(self, a):
        """' through node2' as the path the first node learned from the acknowledgement, or ''."""
        try:
            c = next(c for c in a.contacts() if c.key == self.last.key)
        except (CommandError, StopIteration):
            return ""
        if c.out_path_len == 0xFF:
            return ""
        size = (c.out_path_len >> 6) + 1
        hops = [self.node_by_hash(c.out_path[i:i + size]) for i in range(0, (c.out_path_len & 0x3F) * size, size)]
        return f" through {', '.join(hops)}" if hops else " directly"


class BadMeshArguments(ValueError):
    """Options of `ombrix mesh` that do not fit together; nothing has been started."""


def parse_ids(text, ids):
    """`--repeat 2,3` as a set of ids, each of them a node of the mesh."""
    found = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if not part.isdigit() or int(part) not in ids:
            shown = f"1 to {max(ids)}" if ids == set(range(1, max(ids) + 1)) else ", ".join(map(str, sorted(ids)))
            raise BadMeshArguments(f"--repeat: {part!r} is not a node of this mesh (its nodes are {shown})")
        found.add(int(part))
    return found


def mesh_ids(args, count):
    if count:
        return set(range(1, count + 1))
    from .mesh import _topology_node_ids
    try:
        ids = set(_topology_node_ids(args.topology))
    except (AttributeError, KeyError, TypeError, ValueError) as e:
        raise BadMeshArguments(f"--topology: {args.topology!r} is not a topology that names its nodes ({e})") from None
    if not ids:
        raise BadMeshArguments(f"--topology: {args.topology!r} names no nodes; give --nodes N")
    return ids


def check_mesh_args(args, count):
    """The repeaters, once every option is known to fit with the others."""
    if args.report:
        raise BadMeshArguments("--report writes what a scenario did: give it with --scenario")
    if args.virtual_time and args.demo:
        raise BadMeshArguments("--demo runs in real time; on virtual time, write the same as a scenario (--scenario)")
    if args.host == "in-process" and not args.virtual_time:
        raise BadMeshArguments("--host in-process runs on virtual time only (add --virtual-time)")
    ids = mesh_ids(args, count)
    if args.demo and len(ids) < 2:
        raise BadMeshArguments(f"--demo: the demonstration needs two nodes or more, not {len(ids)}")
    if args.base_port and args.base_port + len(ids) - 1 > 65535:
        raise BadMeshArguments(f"--base-port: {len(ids)} nodes from port {args.base_port} would pass 65535")
    if args.repeat is not None:
        return parse_ids(args.repeat, ids)
    if args.line:
        return set(range(2, count)) if count else set()
    return set()


def run_mesh(args):
    if args.web:
        try:
            parse_listen(args.web)
        except ValueError as e:
            print(f"ombrix: --web: {e}", file=sys.stderr, flush=True)
            return 2
    if args.scenario:
        return run_scenario(args)
    count = args.nodes or (None if args.topology else 3)
    try:
        repeaters = check_mesh_args(args, count)
    except BadMeshArguments as e:
        print(f"ombrix: {e}", file=sys.stderr, flush=True)
        return 2
    step = parse_duration(args.step)
    # SIGTERM ends the mesh as Ctrl-C does, so that everything started is stopped.
    signal.signal(signal.SIGTERM, interrupt)
    mesh = Mesh(count, topology=args.topology, line=args.line, bin_dir=args.bin_dir, folder=args.dir,
                seed=args.seed, repeaters=repeaters, progress=lambda t: say(f"  {t}"), virtual_time=args.virtual_time,
                base_port=args.base_port, capture=bool(args.web), host=args.host)
    web = None
    try:
        say(f"starting a mesh of {count} nodes" + (" in a line" if args.line else "") if count else
            f"starting the nodes of {args.topology}")
        try:
            mesh.start()
        except (MeshError, EtherControlError) as e:
            print(f"ombrix: {e}", file=sys.stderr, flush=True)
            return 1
        say(f"all {mesh.count} nodes answered {mesh.started_in:.2f} s after the start"
            + (f" (simulated time {seconds(mesh.control.now()):.1f} s, seed {mesh.seed})" if args.virtual_time else ""))
        say()
        if args.json:
            say(json.dumps(mesh.describe()))
        else:
            rows = [(str(n.id), n.name or "?", n.key[:6].hex() if n.key else "?", n.addr,
                     "yes" if n.repeating else "no") for n in mesh.nodes]
            say(table(rows, ("node", "name", "key", "address", "repeats")))
        say()
        say(f"addresses, keys and files of the nodes: {mesh.addresses_path}")
        view = LiveView(mesh)
        mesh.ether.on_event(view)
        if args.demo:
            demo = Demonstration(mesh)
            try:
                demo.run()
            except NodeError as e:
                say(f"  the demonstration stopped: {e}")
            if demo.missing:
                say(f"missing on this node: {', '.join(demo.missing)}")
            say()
        say(f"attach to any node with: python3 tools/bin/ombrix --node ADDRESS info   "
            f"(e.g. --node {mesh.nodes[0].addr}; one client at a time)")
        say(f"files of this mesh: {mesh.folder}" + ("" if args.dir else " (removed at the end)"))
        watch = NodeWatch(mesh)
        control, speed = mesh.control, args.speed
        if args.web:
            # The page keeps the virtual clock's pace (one simulated second a second unless told).
            web, control = serve_mesh(mesh, args.web, speed or 1.0, say=say)
            speed = None
        if not args.quiet:
            say("live view of the mesh (Ctrl-C to stop; type `restart N` and Enter to start node N again):")
            view.enabled = True
        if args.virtual_time:
            run_virtual_time(control, step, args.duration, speed, watch.poll)
        else:
            wait_until_interrupted(args.duration, watch.poll)
    except KeyboardInterrupt:
        pass
    except (EtherControlError, WebError) as e:
        print(f"ombrix: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        # A second Ctrl-C or SIGTERM must not cut the stopping short and leave processes and files.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("\nstopping the mesh")
        if web:
            web.stop()
        mesh.stop()
        stop = mesh.ether.stop_line if mesh.ether else None
        if stop:
            say(f"the ether carried {stop['transmissions']} transmissions and {stop['deliveries']} deliveries")
    return 0


def interrupt(signum, frame):
    raise KeyboardInterrupt


def run_virtual_time(control, step, duration_s=None, speed=None, between=lambda: None):
    """Moves the ether's clock a step at a time until `duration_s` simulated seconds have passed (or
    Ctrl-C), at `speed` simulated seconds per real second if given, else as fast as it goes;
    `between()` runs between two steps."""
    began, began_real = control.now(), time.monotonic()
    end = began + round(duration_s * 1e9) if duration_s else None
    while end is None or control.now() < end:
        between()
        now = control.go(step if end is None else min(step, end - control.now()))
        if speed:
            ahead = seconds(now - began) / speed - (time.monotonic() - began_real)
            if ahead > 0:
                time.sleep(ahead)


def run_scenario(args):
    """`ombrix mesh --scenario FILE`: the scenario's own mesh, its actions, then what was delivered."""
    conflicting = [flag for flag, given in (("--nodes", args.nodes), ("--line", args.line),
                                            ("--topology", args.topology), ("--repeat", args.repeat),
                                            ("--demo", args.demo), ("--base-port", args.base_port),
                                            ("--json", args.json)) if given]
    if conflicting:
        print(f"ombrix: a scenario brings its own nodes and topology: drop {', '.join(conflicting)}",
              file=sys.stderr, flush=True)
        return 2
    try:
        scenario = Scenario.load(args.scenario)
    except ScenarioError as e:
        print(f"ombrix: {args.scenario}: {e}", file=sys.stderr, flush=True)
        return 2
    if args.seed is not None:
        scenario.seed = args.seed
    signal.signal(signal.SIGTERM, interrupt)
    mode = "virtual time" if args.virtual_time else "real time"
    say(f"running {args.scenario} on {mode}: {len(scenario.nodes)} nodes, {len(scenario.actions)} actions, "
        f"until {seconds(scenario.until):g} s, seed {scenario.seed}")
    progress = None if args.quiet else (lambda t: say(f"  {t}"))
    watch = ScenarioWatch(args.web, args.speed) if args.web else None
    try:
        result = scenario.run(virtual_time=args.virtual_time, bin_dir=args.bin_dir, folder=args.dir,
                              progress=progress, traffic=bool(args.report), prepare=watch.prepare if watch else None,
                              on_run=watch.on_run if watch else None, host=args.host)
    except ScenarioError as e:
        print(f"ombrix: {args.scenario}: {e}", file=sys.stderr, flush=True)
        return 2
    except KeyboardInterrupt:
        say("interrupted; the mesh is stopped")
        return 130
    except (MeshError, EtherControlError, NodeError, WebError) as e:
        print(f"ombrix: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        if watch:
            watch.stop()
    if result.faults:
        say("faults:")
        for entry in result.faults:
            say(faults.describe(entry))
    say("what was delivered:")
    for outcome in result.outcomes:
        say(outcome.line())
    delivered = sum(1 for o in result.outcomes if o.delivered)
    stop = result.stop_line
    ran = (f"{seconds(result.simulated_ns):.1f} s simulated in {result.run_wall_s:.1f} s" if args.virtual_time else
           f"ran {result.run_wall_s:.1f} s")
    say(f"{delivered} of {len(result.outcomes)} delivered; {ran}; the ether carried "
        f"{stop.get('transmissions', '?')} transmissions and {stop.get('deliveries', '?')} deliveries")
    if args.dir:
        say(f"files of this run, the ether's log among them: {args.dir}")
    if args.report:
        data = report.build(scenario, result, name=pathlib.Path(args.scenario).stem, virtual_time=args.virtual_time)
        json_path, html_path = report.write(args.report, data)
        say(f"report: {json_path} and {html_path}")
    return 0


class ScenarioWatch:
    """The page for a scenario's mesh: started once its nodes answer, stopped after the run. The
    scenario holds the nodes' connections, so the page watches the air and moves the clock only."""

    def __init__(self, listen, speed):
        self.listen, self.speed = listen, speed
        self.web = None
        self.run = None

    def prepare(self, mesh):
        mesh.capture_path = mesh.folder / "air.pcap"
        mesh.on_started.append(self.started)

    def started(self, mesh):
        self.web, _ = serve_mesh(mesh, self.listen, self.speed or 1.0, companions=False, say=say,
                                 messages=self.messages)

    def on_run(self, run):
        self.run = run

    def messages(self):
        """The scenario's direct messages so far, as the page's delivery charts take them."""
        outcomes = list(self.run.outcomes) if self.run else []
        return [{"sent_at": seconds(o.at_ns), "status": "delivered" if o.delivered else "sent", "trip_ms": o.trip_ms,
                 "from": o.sender, "to": o.to} for o in outcomes if not o.to.startswith("channel ")]

    def stop(self):
        if self.web:
            self.web.stop()


def wait_until_interrupted(duration=None, between=lambda: None, period=0.2):
    end = time.monotonic() + duration if duration else None
    while end is None or time.monotonic() < end:
        between()
        time.sleep(period if end is None else max(0.0, min(period, end - time.monotonic())))


class NodeWatch:
    """Tells when a node of the mesh ends, and restarts one on the input line `restart N`.

    Input lines are read on a thread of their own and acted on by `poll`, from the loop that moves
    the mesh on, so that the ether's control connection is used by one thread only."""

    def __init__(self, mesh, out=say, input_fd=0):
        self.mesh, self.out = mesh, out
        self.ended = set()
        self.commands = queue.SimpleQueue()
        if self._may_read(input_fd):
            threading.Thread(target=self._read, args=(input_fd,), name="mesh-input", daemon=True).start()

    @staticmethod
    def _may_read(fd):
        """Not when the input is a terminal this process is in the background of: reading it would stop us."""
        try:
            return not os.isatty(fd) or os.tcgetpgrp(fd) == os.getpgrp()
        except OSError:
            return False

    def _read(self, fd):
        # Plain reads of the descriptor: a buffered sys.stdin would hold its lock while the
        # interpreter ends, which it must not do on a daemon thread.
        pending = b""
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                return
            if not data:
                return
            *lines, pending = (pending + data).split(b"\n")
            for line in lines:
                self.commands.put(line.decode(errors="replace").strip())

    def poll(self):
        for node in self.mesh.nodes:
            if node.id not in self.ended and not node.running:
                self.ended.add(node.id)
                self.mesh.write_addresses()
                self.out(f"node {node.id} ({node.name or '?'}) ended with status {node.process.returncode}; "
                         f"`restart {node.id}` starts it again")
        while True:
            try:
                line = self.commands.get_nowait()
            except queue.Empty:
                return
            if line:
                self.act(line)

    def act(self, line):
        words = line.split()
        if len(words) != 2 or words[0] != "restart":
            self.out(f"unknown input {line!r}: type `restart N` to start node N again")
            return
        try:
            node = self.mesh.node(words[1])
        except KeyError:
            self.out(f"no node {words[1]!r} in this mesh")
            return
        if node.running:
            self.mesh.stop_node(node)
        try:
            self.mesh.start_node(node)
            with self.mesh.wait_answering(node):
                pass
        except (MeshError, NodeError, EtherControlError) as e:
            self.out(f"node {node.id} did not start again: {e}")
            return
        self.ended.discard(node.id)
        self.mesh.write_addresses()  # before the line, so that a reader of the line finds the file new
        self.out(f"node {node.id} ({node.name}) restarted, answering on {node.addr}")
