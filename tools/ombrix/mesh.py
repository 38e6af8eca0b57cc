"""A local mesh: one simulated ether and N companion nodes, each with its own file tree and TCP port.

`Mesh` starts the programs built in the project's build folder, waits until every node answers,
and stops everything it started. The ether's events (joins, transmissions, deliveries, losses)
reach `on_event` callbacks as dictionaries and are kept in `ether.log` in the mesh's folder.
"""

import ctypes
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from .client import Client, CommandError, NodeError

REPO = pathlib.Path(__file__).resolve().parents[2]
START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0
LINE_LINK = {"snr": 10.0, "rssi": -70.0}
_PR_SET_PDEATHSIG = 1


class MeshError(Exception):
    """A program of the mesh could not be found or started."""


def find_bin_dir(explicit=None):
    """The folder with ombrix-companion and simradio-ether: the argument, $OMBRIX_BIN_DIR, or build/bin."""
    for candidate in (explicit, os.environ.get("OMBRIX_BIN_DIR"), REPO / "build" / "bin"):
        if candidate and (pathlib.Path(candidate) / "ombrix-companion").exists():
            return pathlib.Path(candidate)
    raise MeshError("ombrix-companion not found: build the project (bash scripts/run.sh) or give --bin-dir")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line_topology(count, link=LINE_LINK):
    """Node i hears only nodes i - 1 and i + 1."""
    return {"default": None,
            "links": [dict(link, **{"from": i, "to": i + 1, "both": True}) for i in range(1, count)]}


def _end_with_parent():
    # Children stop with the launcher even when it is killed outright.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def _spawn(argv, env=None, stdout=None, stderr=None):
    return subprocess.Popen([str(a) for a in argv], env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=stderr, start_new_session=True, preexec_fn=_end_with_parent)


def _stop(process, timeout=STOP_TIMEOUT):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class EtherProcess:
    def __init__(self, bin_dir, folder, topology=None, seed=None):
        argv = [bin_dir / "simradio-ether", "--listen", "127.0.0.1:0"]
        if topology is not None:
            path = folder / "topology.json"
            path.write_text(json.dumps(topology, indent=2) if isinstance(topology, dict) else
                            pathlib.Path(topology).read_text())
            argv += ["--topology", path]
        if seed is not None:
            argv += ["--seed", seed]
        self.log_path = folder / "ether.log"
        self._stderr = open(folder / "ether.err", "wb")
        self.process = _spawn(argv, stdout=subprocess.PIPE, stderr=self._stderr)
        self.addr = self._read_listen_line()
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
            if event.get("event") == "listen":
                return event["addr"]
        except ValueError:
            pass
        err = pathlib.Path(self._stderr.name).read_text(errors="replace").strip()
        _stop(self.process)
        raise MeshError(f"the ether did not start: {err or line.decode(errors='replace') or 'no output'}")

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
        _stop(self.process)
        self._reader.join(2)
        self.process.stdout.close()
        self._log.close()
        self._stderr.close()


class NodeProcess:
    """One companion node; `name` and `key` are filled once it has answered."""

    def __init__(self, node_id, bin_dir, folder, ether_addr, port=None):
        self.id = node_id
        self.fsdir = folder / f"node{node_id}"
        self.fsdir.mkdir(parents=True, exist_ok=True)
        self.log_path = folder / f"node{node_id}.log"
        self.port = port or free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.name = None
        self.key = None
        self.info = None
        self.repeating = False
        env = dict(os.environ, OMBRIX_SERIAL_LISTEN=self.addr, TAMRIN_ETHER=ether_addr, TAMRIN_NODE_ID=str(node_id),
                   OMBRIX_SIM_FIRMWARE="ombrix-mesh")
        self._out = open(self.log_path, "wb")
        self.process = _spawn([bin_dir / "ombrix-companion", "--fsdir", self.fsdir], env=env, stdout=self._out,
                              stderr=subprocess.STDOUT)

    def client(self, timeout=5.0):
        return Client.tcp(self.addr, timeout=timeout)

    def wait_answering(self, deadline):
        """Connects until the node answers CMD_HELLO; returns the open client."""
        while True:
            if self.process.poll() is not None:
                raise MeshError(f"node {self.id} ended with status {self.process.returncode}: {self.log_tail()}")
            try:
                c = self.client(timeout=max(0.5, min(5.0, deadline - time.monotonic())))
            except OSError:
                if time.monotonic() > deadline:
                    raise MeshError(f"node {self.id} does not accept connections on {self.addr}: {self.log_tail()}")
                time.sleep(0.05)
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

    def log_tail(self, lines=5):
        try:
            text = self.log_path.read_text(errors="replace").strip().splitlines()
        except OSError:
            return ""
        return " | ".join(text[-lines:])

    def stop(self):
        _stop(self.process)
        self._out.close()


class Mesh:
    """An ether and `count` nodes (ids 1..count), or the nodes a topology names."""

    def __init__(self, count=None, topology=None, line=False, bin_dir=None, folder=None, seed=None, names=True,
                 repeaters=(), progress=None):
        if line:
            topology = line_topology(count)
        self.ids = list(range(1, count + 1)) if count else _topology_node_ids(topology)
        if not self.ids:
            raise MeshError("a mesh needs at least one node (--nodes N or a topology that names its nodes)")
        self.count = len(self.ids)
        self.topology = topology
        self.bin_dir = find_bin_dir(bin_dir)
        self._own_folder = folder is None
        self.folder = pathlib.Path(folder or tempfile.mkdtemp(prefix="ombrix-mesh-"))
        self.folder.mkdir(parents=True, exist_ok=True)
        self.seed = seed
        self.names = names
        self.repeaters = set(repeaters)
        self.progress = progress or (lambda text: None)
        self.ether = None
        self.nodes = []
        self.started_in = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        began = time.monotonic()
        try:
            self.progress("starting the ether")
            self.ether = EtherProcess(self.bin_dir, self.folder, self.topology, self.seed)
            self.progress(f"ether listening at {self.ether.addr}; starting {self.count} nodes")
            self.nodes = [NodeProcess(i, self.bin_dir, self.folder, self.ether.addr) for i in self.ids]
            deadline = time.monotonic() + START_TIMEOUT
            answered = 0
            for node in self.nodes:
                with node.wait_answering(deadline) as c:
                    self._configure(node, c)
                answered += 1
                self.progress(f"node {node.id} answering on {node.addr} ({answered}/{self.count})")
        except BaseException:
            self.stop()
            raise
        self.started_in = time.monotonic() - began

    def _configure(self, node, c):
        if self.names:
            try:
                c.call("CMD_NAME_SET", name=f"node{node.id}")
                node.name = f"node{node.id}"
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
        for node in self.nodes:
            node.stop()
        if self.ether:
            self.ether.stop()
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
