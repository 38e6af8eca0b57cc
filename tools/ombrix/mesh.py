"""A local mesh: one simulated ether and N companion nodes, each with its own file tree and TCP port.

`Mesh` starts the programs built in the project's build folder, waits until every node answers,
and stops everything it started. The ether's events (joins, transmissions, deliveries, losses)
reach `on_event` callbacks as dictionaries and are kept in `ether.log` in the mesh's folder.

With `virtual_time` the ether owns the clock and `ether.control` moves it: nothing happens between
two `go` commands, so a run depends only on the topology, the seed and what is done to the nodes,
and each node's key pair is derived from the seed and its name before it first starts.
"""

import errno
import json
import os
import pathlib
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from .client import Client, CommandError, NodeError
from .ether_control import EtherControl, parse_duration
from .faults import STORAGE_SWITCH_ENV, storage_switch
from .node_identity import IDENTITY_FILE, NodeIdentity

REPO = pathlib.Path(__file__).resolve().parents[2]
START_TIMEOUT = 30.0
START_TIMEOUT_PER_NODE = 1.0
STOP_TIMEOUT = 5.0
BOOT_TIME = parse_duration("5s")  # virtual time the nodes are given to boot before they are asked to answer
ANSWER_STEP = parse_duration("100ms")  # virtual time between two attempts to reach a node
ADDRESSES_FILE = "mesh.json"
LINE_LINK = {"snr": 10.0, "rssi": -70.0}
# How the nodes run: one process each beside the ether, or all of them inside the mesh host (virtual
# time only, and the default there: it gives the same run, faster).
HOSTS = ("processes", "in-process")
MESH_HOST = "ombrix-mesh-host"


class MeshError(Exception):
    """A program of the mesh could not be found or started."""


def find_bin_dir(explicit=None):
    """The folder with ombrix-companion and simradio-ether: the argument, $OMBRIX_BIN_DIR, or build/bin."""
    for candidate in (explicit, os.environ.get("OMBRIX_BIN_DIR"), REPO / "build" / "bin"):
        if candidate and (pathlib.Path(candidate) / "ombrix-companion").exists():
            return pathlib.Path(candidate)
    raise MeshError("ombrix-companion not found: build the project (bash scripts/run.sh) or give --bin-dir")


LISTENING_LINE = re.compile(rb"serial: listening on [0-9.]+:(\d+)")


class OutOfDescriptors(MeshError):
    """The launcher ran out of open files."""


def raise_open_file_limit():
    """Lifts the soft limit of open files to the hard one: a mesh of many nodes needs descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft == resource.RLIM_INFINITY or soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def out_of_descriptors(error, what):
    """The plain error for EMFILE/ENFILE, or None for any other OSError."""
    if isinstance(error, OSError) and error.errno in (errno.EMFILE, errno.ENFILE):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        return OutOfDescriptors(f"out of file descriptors while {what} (the limit of open files is {limit}; "
                                f"raise it with `ulimit -n`)")
    return None


def line_topology(count, link=LINE_LINK):
    """Node i hears only nodes i - 1 and i + 1."""
    return {"default": None,
            "links": [dict(link, **{"from": i, "to": i + 1, "both": True}) for i in range(1, count)]}


# Children stop with the launcher even when it is killed outright: they get SIGTERM when it ends.
# `setpriv` sets that between fork and exec; Python code there (a preexec_fn) can deadlock in a
# child forked while another thread of the launcher holds a lock, and Popen then waits forever.
_SETPRIV = shutil.which("setpriv")


def _with_parent_death_signal(argv):
    return [_SETPRIV, "--pdeathsig", "TERM", "--"] + argv if _SETPRIV else argv


def _spawn(argv, env=None, stdout=None, stderr=None):
    try:
        return subprocess.Popen(_with_parent_death_signal([str(a) for a in argv]), env=env,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, start_new_session=True)
    except OSError as e:
        raise out_of_descriptors(e, f"starting {pathlib.Path(str(argv[0])).name}") or e


def _stop(process, timeout=STOP_TIMEOUT, how=signal.SIGTERM):
    if process is None or process.poll() is not None:
        return
    process.send_signal(how)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class EtherProcess:
    """The ether; with `virtual_time`, `control` is its open control connection."""

    def __init__(self, bin_dir, folder, topology=None, seed=None, virtual_time=False, quiet=False, capture=None):
        self._start(self._program(bin_dir, virtual_time), folder, topology, seed, virtual_time, quiet, capture)

    @staticmethod
    def _program(bin_dir, virtual_time):
        return [bin_dir / "simradio-ether", "--listen", "127.0.0.1:0"] + (["--virtual-time"] if virtual_time else [])

    def _start(self, argv, folder, topology, seed, virtual_time, quiet, capture):
        if capture:
            argv += ["--pcap", capture]
        if quiet:
            argv.append("--quiet")
        if topology is not None:
            path = folder / "topology.json"
            path.write_text(json.dumps(topology, indent=2) if isinstance(topology, dict) else
                            pathlib.Path(topology).read_text())
            argv += ["--topology", path]
        if seed is not None:
            argv += ["--seed", seed]
        self.log_path = folder / "ether.log"
        self._stderr = open(folder / "ether.err", "wb")
        self.started_ns = time.monotonic_ns()  # about the ether's time 0 in real time
        self.process = _spawn(argv, stdout=subprocess.PIPE, stderr=self._stderr)
        listen = self.listen_line = self._read_listen_line()
        self.addr = listen["addr"]
        self.control = self._connect_control(listen) if virtual_time else None
        self._callbacks = []
        self.stop_line = None
        self.last_traffic = time.monotonic()
        self._log = open(self.log_path, "w")
        self._reader = threading.Thread(target=self._read_events, name="ether-log", daemon=True)
        self._reader.start()

    def _read_listen_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                byte = os.read(self.process.stdout.fileno(), 1)  # unbuffered: the events follow on the pipe
                if not byte:
                    break
                line += byte
        try:
            event = json.loads(line)
            if event.get("event") == "listen" and "addr" in event:
                return event
        except ValueError:
            pass
        err = pathlib.Path(self._stderr.name).read_text(errors="replace").strip()
        self._abandon()
        raise MeshError(f"the ether did not start: {err or line.decode(errors='replace') or 'no output'}")

    def _connect_control(self, listen):
        if not listen.get("control"):
            self._abandon()
            raise MeshError("the ether does not run on virtual time (its listen line names no control address)")
        try:
            return EtherControl(listen["control"])
        except Exception:
            self._abandon()
            raise

    def _abandon(self):
        """Stops an ether that did not start as it should."""
        _stop(self.process)
        self.process.stdout.close()
        self._stderr.close()

    def _read_events(self):
        for raw in self.process.stdout:
            self._log.write(raw.decode(errors="replace"))
            self._log.flush()
            try:
                event = json.loads(raw)
            except ValueError:
                continue
            if event.get("event") in ("tx", "rx"):
                self.last_traffic = time.monotonic()
            if event.get("event") == "stop":
                self.stop_line = event
            for cb in list(self._callbacks):
                cb(event)

    def on_event(self, callback):
        self._callbacks.append(callback)

    def wait_quiet(self, quiet=2.0, timeout=30.0):
        """Waits until nothing has been on the air for `quiet` seconds, counted from this call at the
        earliest (so that a packet just handed to a node is waited for); False after `timeout`."""
        called = time.monotonic()
        deadline = called + timeout
        while time.monotonic() < deadline:
            left = max(self.last_traffic, called) + quiet - time.monotonic()
            if left <= 0:
                return True
            time.sleep(min(left, 0.1))
        return False

    def stop(self):
        if self.control:
            self.control.close()
        _stop(self.process)
        self._reader.join(2)
        self.process.stdout.close()
        self._log.close()
        self._stderr.close()


class NodeProcess:
    """One companion node; `name` and `key` are filled once it has answered.

    Without a `port` the node binds any free one and reports it on its log; `port` and `addr` are
    known once it has (`learn_port`), and a restart binds the same port again."""

    def __init__(self, node_id, bin_dir, folder, ether_addr, port=None, start=True):
        self.id = node_id
        self.fsdir = folder / f"node{node_id}"
        self.fsdir.mkdir(parents=True, exist_ok=True)
        self.log_path = folder / f"node{node_id}.log"
        self.port = port
        self.name = None
        self.key = None
        self.info = None
        self.repeating = False
        self._env = dict(os.environ, TAMRIN_ETHER=ether_addr, TAMRIN_NODE_ID=str(node_id),
                         OMBRIX_SIM_FIRMWARE="ombrix-mesh")
        # The host makes the node's file writes fail by writing 'full' or 'read-only' here.
        self._env[STORAGE_SWITCH_ENV] = str(storage_switch(folder, node_id))
        self._argv = [bin_dir / "ombrix-companion", "--fsdir", self.fsdir]
        self.process = None
        self.starts = 0
        self._log_offset = 0
        if start:
            self.start()

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}" if self.port else None

    def start(self):
        """Starts the node's program; its output goes to the log, after that of earlier starts. The
        launcher keeps no descriptor of it open: a mesh of a thousand nodes must not need two thousand."""
        self._log_offset = self.log_path.stat().st_size if self.starts and self.log_path.exists() else 0
        env = dict(self._env, OMBRIX_SERIAL_LISTEN=f"127.0.0.1:{self.port or 0}")
        try:
            out = open(self.log_path, "ab" if self.starts else "wb")
        except OSError as e:
            raise out_of_descriptors(e, f"opening the log of node {self.id}") or e
        with out:
            self.process = _spawn(self._argv, env=env, stdout=out, stderr=subprocess.STDOUT)
        self.starts += 1

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def learn_port(self):
        """The port the node reported it listens on (from this start's log), or None while it has not."""
        if self.port:
            return self.port
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._log_offset)
                found = LISTENING_LINE.search(f.read())
        except OSError as e:
            raise out_of_descriptors(e, f"reading the log of node {self.id}") or e
        if found:
            self.port = int(found.group(1))
        return self.port

    def client(self, timeout=5.0):
        if not self.learn_port():
            raise ConnectionRefusedError(f"node {self.id} has not reported its port yet")
        return Client.tcp(self.addr, timeout=timeout)

    def wait_answering(self, deadline, idle=None, reply_timeout=5.0):
        """Connects until the node answers CMD_HELLO; returns the open client. `idle()` runs between
        two attempts (default: a short sleep; on virtual time it moves the clock, or the node never boots)."""
        idle = idle or (lambda: time.sleep(0.05))
        while True:
            if self.process.poll() is not None:
                raise MeshError(f"node {self.id} ended with status {self.process.returncode}: {self.log_tail()}")
            try:
                c = self.client(timeout=max(0.5, min(reply_timeout, deadline - time.monotonic())))
            except OSError as e:
                if (plain := out_of_descriptors(e, f"connecting to node {self.id}")) is not None:
                    raise plain from None
                if time.monotonic() > deadline:
                    where = f"on {self.addr}" if self.port else "(it never reported a listening port)"
                    raise MeshError(f"node {self.id} does not accept connections {where}: {self.log_tail()}")
                idle()
                continue
            try:
                self.info = c.hello()
                self.name, self.key = self.info.name, self.info.key
                return c
            except CommandError:
                return c  # it answers, though without its node information
            except NodeError:
                c.close()
                if time.monotonic() > deadline:
                    raise MeshError(f"node {self.id} does not answer on {self.addr}: {self.log_tail()}")
                idle()

    def describe(self):
        """The node's row of the mesh's addresses file and of `ombrix mesh --json`."""
        return {"id": self.id, "name": self.name, "key": self.key.hex() if self.key else None,
                "address": self.addr, "repeats": self.repeating, "running": self.running,
                "pid": self.process.pid if self.running else None,
                "files": str(self.fsdir), "log": str(self.log_path)}

    def log_tail(self, lines=5):
        try:
            text = self.log_path.read_text(errors="replace").strip().splitlines()
        except OSError:
            return ""
        return " | ".join(text[-lines:])

    def stop(self, how=signal.SIGTERM):
        """Ends the node's program with `how`: SIGTERM lets it end as it will, SIGKILL gives it no chance."""
        _stop(self.process, how=how)


class MeshHostProcess(EtherProcess):
    """The mesh host: every node in one process on virtual time, with the ether's control commands and
    log; `nodes` are the `HostedNode`s it runs."""

    def __init__(self, bin_dir, folder, nodes, topology=None, seed=None, quiet=False, capture=None):
        # Each node's output in a file of its own, named as a node process's is.
        argv = [bin_dir / MESH_HOST, "--node-output-dir", folder]
        for node in nodes:
            argv += ["--node", f"{node.id},{node.fsdir},127.0.0.1:{node.port or 0}"]
        self._start(argv, folder, topology, seed, True, quiet, capture)
        for node in nodes:
            node.attach(self, self.listen_line["nodes"][str(node.id)])


class HostedNode(NodeProcess):
    """One node of the mesh host: stopping it drops its memory as a kill would, starting it builds it
    afresh from its files; both at the present instant, through the host's control connection."""

    def __init__(self, node_id, bin_dir, folder, port=None):
        super().__init__(node_id, bin_dir, folder, ether_addr="", port=port, start=False)
        self._host = None
        self._running = False

    def attach(self, host, addr):
        self._host = host
        self.process = host.process
        self.port = int(addr.rsplit(":", 1)[1])
        self._running = True
        self.starts = 1

    def start(self):
        self._host.control.command(f"start {self.id}")
        self._running = True
        self.starts += 1

    def stop(self, how=signal.SIGTERM):
        """Ends the node as a stop signal would (it writes what it holds for its files), or as a kill
        (SIGKILL: what it had not written is lost); the host carries out no other signal."""
        verbs = {signal.SIGTERM: "stop", signal.SIGKILL: "kill"}
        if how not in verbs:
            raise MeshError(f"the mesh host cannot end node {self.id} with {signal.Signals(how).name}")
        if self._running and self._host and self._host.process.poll() is None:
            self._host.control.command(f"{verbs[how]} {self.id}")
        self._running = False

    @property
    def running(self):
        return self._running and self.process is not None and self.process.poll() is None


class Mesh:
    """An ether and `count` nodes (ids 1..count), or the nodes a topology names.

    `ids` chooses the station ids instead; `node_names` maps ids to names (default node<id>);
    `identity_seed` makes every node's key pair from that seed and the node's name (on virtual time:
    from `seed`, else 0); `quiet` keeps the ether from logging every event. With `capture` the ether
    records every transmission in `capture_path` (pcap); `on_started` callbacks get the mesh once
    every node answers."""

    def __init__(self, count=None, topology=None, line=False, bin_dir=None, folder=None, seed=None, names=True,
                 repeaters=(), progress=None, virtual_time=False, identity_seed=None, node_names=None, quiet=False,
                 ids=None, base_port=None, capture=False, host=None):
        if line:
            topology = line_topology(count)
        if ids is None:
            ids = range(1, count + 1) if count else _topology_node_ids(topology)
        self.ids = list(ids)
        if not self.ids:
            raise MeshError("a mesh needs at least one node (--nodes N or a topology that names its nodes)")
        self.count = len(self.ids)
        self.topology = topology
        self.bin_dir = find_bin_dir(bin_dir)
        self._own_folder = folder is None
        self.folder = pathlib.Path(folder or tempfile.mkdtemp(prefix="ombrix-mesh-"))
        self.folder.mkdir(parents=True, exist_ok=True)
        self.virtual_time = virtual_time
        self.seed = 0 if seed is None and virtual_time else seed
        if identity_seed is None and virtual_time:
            identity_seed = self.seed
        self.identity_seed = identity_seed
        self.names = names
        self.node_names = dict(node_names or {})
        self.repeaters = set(repeaters)
        self.quiet = quiet
        self.base_port = base_port
        self.host = host or ("in-process" if virtual_time and (self.bin_dir / MESH_HOST).exists() else "processes")
        if self.host not in HOSTS:
            raise MeshError(f"no such host: {self.host} (one of {', '.join(HOSTS)})")
        if self.host == "in-process" and not virtual_time:
            raise MeshError("the in-process host runs on virtual time only")
        self.progress = progress or (lambda text: None)
        self.capture_path = self.folder / "air.pcap" if capture else None
        self.on_started = []
        self.ether = None
        self.control = None
        self.nodes = []
        self.started_in = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        began = time.monotonic()
        raise_open_file_limit()
        try:
            if self.host == "in-process":
                self._start_hosted(began)
                return
            self.progress("starting the ether" + (" on virtual time" if self.virtual_time else ""))
            self.ether = EtherProcess(self.bin_dir, self.folder, self.topology, self.seed, self.virtual_time,
                                      self.quiet, self.capture_path)
            self.control = self.ether.control
            self.progress(f"ether listening at {self.ether.addr}; starting {self.count} nodes")
            self.nodes = [NodeProcess(i, self.bin_dir, self.folder, self.ether.addr, port=self.port_of(index),
                                      start=False) for index, i in enumerate(self.ids)]
            for node in self.nodes:
                self._place_identity(node)
                node.start()
            deadline = self.start_deadline(self.count)
            if self.virtual_time:
                self._wait_joined(self.nodes, deadline)
                self.control.go(BOOT_TIME)
            self._configure_all(deadline)
            self._started(began)
        except BaseException:
            self.stop()
            raise

    def _start_hosted(self, began):
        self.progress(f"starting the mesh host with {self.count} nodes on virtual time")
        self.nodes = [HostedNode(i, self.bin_dir, self.folder, port=self.port_of(index))
                      for index, i in enumerate(self.ids)]
        for node in self.nodes:
            self._place_identity(node)
        self.ether = MeshHostProcess(self.bin_dir, self.folder, self.nodes, self.topology, self.seed, self.quiet,
                                     self.capture_path)
        self.control = self.ether.control
        deadline = self.start_deadline(self.count)
        self.control.go(BOOT_TIME)
        self._configure_all(deadline)
        self._started(began)

    def _started(self, began):
        self.started_in = time.monotonic() - began
        self.write_addresses()
        for callback in self.on_started:
            callback(self)

    def _configure_all(self, deadline):
        answered = 0
        for node in self.nodes:
            with self.wait_answering(node, deadline) as c:
                self._configure(node, c)
            answered += 1
            self.progress(f"node {node.id} answering on {node.addr} ({answered}/{self.count})")

    def port_of(self, index):
        """The fixed port of the index-th node with `base_port`, else None (the node picks a free one)."""
        return self.base_port + index if self.base_port else None

    @property
    def addresses_path(self):
        return self.folder / ADDRESSES_FILE

    def describe(self):
        """What another program needs to find this mesh: the ether and each node's address, key and files."""
        return {"ether": self.ether.addr if self.ether else None,
                "control": self.control.addr if self.control else None,
                "virtual_time": self.virtual_time, "folder": str(self.folder),
                "nodes": [node.describe() for node in self.nodes]}

    def write_addresses(self):
        """Writes `mesh.json` in the mesh's folder (replaced whole, so a reader never sees half of it)."""
        partial = self.addresses_path.with_suffix(".json.part")
        partial.write_text(json.dumps(self.describe(), indent=2) + "\n")
        partial.replace(self.addresses_path)

    @staticmethod
    def start_deadline(count):
        return time.monotonic() + START_TIMEOUT + START_TIMEOUT_PER_NODE * count

    def name_of(self, node_id):
        return self.node_names.get(node_id, f"node{node_id}")

    def _place_identity(self, node):
        # A key pair already there (a kept folder) stays: it is the node's identity.
        if self.identity_seed is None or (node.fsdir / IDENTITY_FILE).exists():
            return
        identity = NodeIdentity.derived(self.identity_seed, self.name_of(node.id))
        identity.write(node.fsdir)

    def idle(self):
        """Between two attempts to reach a node: time moves on by a step, or a little real time passes."""
        if self.virtual_time:
            self.control.go(ANSWER_STEP)
        else:
            time.sleep(0.05)

    def wait_answering(self, node, deadline=None):
        """The node's open client once it answers (on virtual time the clock moves meanwhile)."""
        deadline = deadline or self.start_deadline(1)
        # On virtual time a node that does not answer at once is still booting: let time move sooner.
        return node.wait_answering(deadline, self.idle, reply_timeout=1.0 if self.virtual_time else 5.0)

    def stop_node(self, node, how=signal.SIGTERM):
        """Stops one node (`how`: SIGTERM or SIGKILL). On virtual time the ether notices at its next step
        that the node is gone."""
        node.stop(how)

    def start_node(self, node):
        """Starts a stopped node again; on virtual time, waits until it has joined (it then boots as time
        moves), so that it joins at this instant on every run."""
        node.start()
        if self.virtual_time and self.host == "processes":
            self._wait_joined([node], self.start_deadline(1))

    def _wait_joined(self, nodes, deadline):
        """Waits until the ether has each of the nodes as a station and every station waits; a node that
        ends or does not join meanwhile is named."""
        missing = {n.id for n in nodes}
        while missing:
            missing -= set(self.control.stations())
            for n in nodes:
                if n.id in missing and not n.running:
                    raise MeshError(f"node {n.id} ended with status {n.process.returncode}: {n.log_tail()}")
            if missing and time.monotonic() > deadline:
                late = next(n for n in nodes if n.id in missing)
                raise MeshError(f"node {late.id} did not join the ether: {late.log_tail()}")
            if missing:
                time.sleep(0.02)
        joined = len(self.control.stations())
        self.control.wait_stations(joined, timeout=max(1.0, deadline - time.monotonic()))

    def _configure(self, node, c):
        if self.names:
            name = self.name_of(node.id)
            try:
                c.call("CMD_NAME_SET", name=name)
                node.name = name
            except CommandError:
                pass  # a node without the command keeps its own name
        if node.id in self.repeaters:
            info = node.info
            try:
                if info is None:
                    raise CommandError("CMD_HELLO", 1)
                c.call("CMD_RADIO_SET", freq_khz=info.freq_khz, bw_hz=info.bw_hz, sf=info.sf, cr=info.cr, repeat=1)
                node.repeating = True
            except CommandError as e:
                self.progress(f"node {node.id} cannot be made to repeat: {e}")

    def node(self, ref):
        """A node by id, name or key prefix (hex)."""
        for n in self.nodes:
            if str(ref) in (str(n.id), n.name) or (n.key and n.key.hex().startswith(str(ref).lower())):
                return n
        raise KeyError(ref)

    def stop(self):
        try:
            if self.host == "processes":  # the host's nodes end with it
                for node in self.nodes:
                    node.stop()
            if self.ether:
                self.ether.stop()
        finally:
            if self._own_folder:
                shutil.rmtree(self.folder, ignore_errors=True)

    def table(self):
        """Rows of node, name, key prefix, address."""
        return [(str(n.id), n.name or "?", n.key[:6].hex() if n.key else "?", n.addr) for n in self.nodes]


def _topology_node_ids(topology):
    """The station ids a topology names, in order."""
    if topology is None:
        return []
    if not isinstance(topology, dict):
        topology = json.loads(pathlib.Path(topology).read_text())
    ids = {int(k) for k in topology.get("nodes", {})}
    for link in topology.get("links", []):
        ids |= {int(link["from"]), int(link["to"])}
    return sorted(ids)
