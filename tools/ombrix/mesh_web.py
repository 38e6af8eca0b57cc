"""`ombrix web`: a running mesh in a browser, served by the standard library's HTTP server.

`MeshWeb` serves the page in `web/` (our own HTML, CSS and JavaScript; nothing is fetched from
elsewhere), the mesh as JSON (`/api/mesh`), each node's companion state (`/api/node/ID`) and commands
(`POST /api/node/ID/ACTION`), the virtual clock's controls (`POST /api/clock`) and the live events as
Server-Sent Events (`/events`): the ether's log lines, each transmission's decoded fields once its
capture record is written, node changes and the clock.

It listens on loopback unless told otherwise. Commands are taken only as JSON from the page's own
origin, and on loopback only for a loopback host name, so that another web site open in the same
browser can neither drive the nodes nor read them.
"""

import collections
import http.server
import ipaddress
import json
import pathlib
import queue
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

from . import packets
from .file_tail import CaptureTail, LogTail
from .node_companion import NodeCompanion

WEB_DIR = pathlib.Path(__file__).resolve().parent / "web"
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml"}
HISTORY = 3000  # ether events a page that opens late is given
SUBSCRIBER_BACKLOG = 20000  # messages waiting for a slow page before it is dropped
KEEPALIVE_S = 15.0
TICK_S = 0.5
LOOPBACK_NAMES = {"localhost", "127.0.0.1", "::1", "[::1]"}
ETHER_EVENTS = ("tx", "rx", "lost", "cut", "join", "leave", "expired", "gone", "stalled", "stop")


class WebError(Exception):
    """The page cannot be served where it was asked to be."""


def parse_listen(text, default_host="127.0.0.1"):
    """'[HOST:]PORT' as (host, port)."""
    host, _, port = str(text).rpartition(":")
    if not port.isdigit() or int(port) > 65535:
        raise ValueError(f"{text!r} is not [HOST:]PORT")
    return host.strip("[]") or default_host, int(port)


class EventHub:
    """Fans each event out to every open page; keeps the recent ether events for pages that open later."""

    def __init__(self):
        self._subscribers = set()
        self._lock = threading.Lock()
        self.history = collections.deque(maxlen=HISTORY)

    def publish(self, event, keep=False):
        text = json.dumps(event, separators=(",", ":"))
        with self._lock:
            if keep:
                self.history.append(text)
            for q in list(self._subscribers):
                if q.qsize() > SUBSCRIBER_BACKLOG:
                    self._subscribers.discard(q)
                    q.put(None)
                else:
                    q.put(text)

    def subscribe(self):
        q = queue.Queue()
        with self._lock:
            for text in self.history:
                q.put(text)
            self._subscribers.add(q)
        return q

    def unsubscribe(self, q):
        with self._lock:
            self._subscribers.discard(q)

    def close(self):
        with self._lock:
            for q in self._subscribers:
                q.put(None)
            self._subscribers.clear()


class MeshWeb:
    """The page's server for a mesh of `nodes`: dictionaries with `id`, `addr`, and, when known,
    `name`, `key` (hex), `repeat` and `x`, `y` (topology position, metres). `links` are the
    topology's (`from`, `to`, `snr`, `rssi`, `both`); links heard on the air are added as they are.
    `pace` is the virtual clock's `ClockPace` (None: the clock is not ours to move); `companions`
    False leaves the nodes' connections to someone else (a scenario holds them)."""

    def __init__(self, nodes, links=(), listen=("127.0.0.1", 0), pace=None, companions=True, virtual_time=False,
                 capture=None, title="Ombrix mesh", messages=None):
        self.hub = EventHub()
        self.pace = pace
        self.virtual_time = virtual_time
        self.title = title
        self.nodes = {int(n["id"]): dict(n) for n in nodes}
        self.links = {}
        for link in links:
            self._add_link(int(link["from"]), int(link["to"]), link.get("snr"), link.get("rssi"), link.get("both", False),
                           "topology")
        self.messages = messages  # a callable giving messages sent by someone else (a scenario), as delivery() does
        self.companions = {}
        if companions:
            for n in self.nodes.values():
                key = bytes.fromhex(n["key"]) if n.get("key") else None
                self.companions[n["id"]] = NodeCompanion(n["id"], n["addr"], self._node_changed, n.get("name"), key,
                                                         n.get("repeat"), mesh_ms=lambda: self.clock()["now_ms"])
        self._lock = threading.Lock()
        self._tx = {}  # transmission index -> its tx event, until its capture record is read
        self._records = {}  # transmission index -> raw frame, until its tx event is read
        self._tx_count = 0
        self._last_t_ms, self._last_seen = 0.0, time.monotonic()
        self._capture = CaptureTail(capture, self._on_capture).start() if capture else None
        self._stopping = threading.Event()
        try:
            self.server = _Server(listen, _Handler)
        except OSError as e:
            raise WebError(f"cannot serve the page on {listen[0]}:{listen[1]}: {e.strerror or e}") from None
        self.server.web = self
        self.host, self.port = self.server.server_address[:2]
        self._threads = [threading.Thread(target=self.server.serve_forever, name="web", daemon=True),
                         threading.Thread(target=self._tick, name="web-clock", daemon=True)]

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/"

    def start(self):
        for c in self.companions.values():
            c.start()
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stopping.set()
        self.hub.close()
        self.server.shutdown()
        self.server.server_close()
        if self._capture:
            self._capture.stop()
        for c in self.companions.values():
            c.stop()

    # ---- what happens on the mesh ----

    def ether_event(self, event):
        """One line of the ether's log (called on the log reader's thread)."""
        kind = event.get("event")
        if kind not in ETHER_EVENTS:
            return
        with self._lock:
            if "t_ms" in event:
                self._last_t_ms, self._last_seen = event["t_ms"], time.monotonic()
            if kind == "tx":
                event = dict(event, n=self._tx_count)
                self._tx[self._tx_count] = event
                self._tx_count += 1
                if event.get("head") is not None and event["head"] >= 0:
                    event["kind"] = packets.payload_name(event["head"])
                    event["route"] = packets.route_name(event["head"])
            elif kind == "rx":
                self._add_link(event["from"], event["to"], event.get("snr"), event.get("rssi"), False, "heard")
            elif kind == "join" and event.get("id") not in self.nodes:
                self.nodes[event["id"]] = {"id": event["id"], "addr": None}
        self.hub.publish(event, keep=True)
        if kind == "tx":
            self._match_capture(event["n"])

    def _on_capture(self, index, raw):
        with self._lock:
            self._records[index] = raw
        self._match_capture(index)

    def _match_capture(self, index):
        with self._lock:
            if index not in self._tx or index not in self._records:
                return
            tx, raw = self._tx.pop(index), self._records.pop(index)
        fields = packets.describe_packet(raw)
        self.hub.publish({"event": "packet", "n": index, "from": tx.get("from"), "seq": tx.get("seq"),
                          "fields": fields, "hex": raw[:64].hex()}, keep=True)

    def _add_link(self, a, b, snr, rssi, both, source):
        link = self.links.get((a, b)) or {"from": a, "to": b, "source": source}
        if snr is not None:
            link["snr"] = snr
        if rssi is not None:
            link["rssi"] = rssi
        link["both"] = link.get("both") or both
        new = (a, b) not in self.links
        self.links[(a, b)] = link
        if both and (b, a) not in self.links:
            self._add_link(b, a, snr, rssi, False, source)
        if new and source == "heard":
            self.hub.publish({"event": "link", **link})

    def _node_changed(self, node_id):
        c = self.companions.get(node_id)
        if c and c.name:
            n = self.nodes.setdefault(node_id, {"id": node_id, "addr": c.addr})
            n.update(name=c.name, key=c.key.hex() if c.key else n.get("key"), repeat=c.repeat, online=c.online)
        self.hub.publish({"event": "node", "id": node_id, "online": c.online if c else None,
                          "name": c.name if c else None, "repeat": c.repeat if c else None,
                          "key": c.key.hex() if c and c.key else None})

    def clock(self):
        if self.pace:
            return dict(self.pace.state(), virtual=True, controls=True)
        with self._lock:
            now = self._last_t_ms
            if not self.virtual_time:
                now += (time.monotonic() - self._last_seen) * 1000.0
        return {"now_ms": now, "paused": False, "speed": None, "virtual": self.virtual_time, "controls": False}

    def _tick(self):
        while not self._stopping.wait(TICK_S):
            self.hub.publish(dict(self.clock(), event="clock"))

    # ---- what the page asks ----

    def mesh_state(self):
        clock = self.clock()
        with self._lock:
            return {"title": self.title, "nodes": sorted(self.nodes.values(), key=lambda n: n["id"]),
                    "links": list(self.links.values()), "clock": clock, "companions": bool(self.companions),
                    "messages": bool(self.companions or self.messages)}

    def delivery(self):
        """The direct messages sent from the page (or by the scenario): `sent_at`, `status`, `trip_ms`."""
        sent = list(self.messages()) if self.messages else []
        for node_id, c in self.companions.items():
            sent += [dict(m, node=node_id) for m in c.sent_messages()]
        return sorted(sent, key=lambda m: m["sent_at"])

    def node_command(self, node_id, action, body):
        c = self.companions.get(node_id)
        if c is None:
            raise _Refused(404, f"no companion connection to node {node_id}")
        text = str(body.get("text", ""))
        if action == "send":
            if not text:
                raise _Refused(400, "a message needs a text")
            return c.send_text(_hex(body.get("to"), "to"), text)
        if action == "channel":
            return c.send_channel(_int(body.get("slot", 0), "slot", 0, 255), text)
        if action == "advert":
            return c.advert(bool(body.get("flood", True)))
        if action == "name":
            return c.set_name(str(body.get("name", "")))
        if action == "radio":
            fields = {k: _int(body[k], k, 0, 2 ** 32 - 1) for k in ("freq_khz", "bw_hz", "sf", "cr") if body.get(k)}
            if "repeat" in body:
                fields["repeat"] = bool(body["repeat"])
            return c.set_radio(**fields)
        if action == "trace":
            hops = body.get("hops")
            if not isinstance(hops, list) or not hops:
                raise _Refused(400, "a trace needs the hops of its path")
            return c.trace([_hex(h, "hops") for h in hops])
        if action == "refresh":
            return c.refresh()
        raise _Refused(404, f"no command {action!r}")

    def clock_command(self, body):
        if not self.pace:
            raise _Refused(409, "this mesh's clock is not moved by this server")
        if body.get("action") == "pause":
            self.pace.pause()
        elif body.get("action") == "go":
            self.pace.go()
        if "speed" in body:
            speed = body["speed"]
            self.pace.set_speed(float(speed) if speed else None)
        state = self.clock()
        self.hub.publish(dict(state, event="clock"))
        return state


class _Refused(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def _hex(value, name):
    try:
        bytes.fromhex(str(value))
    except ValueError:
        raise _Refused(400, f"{name} is not hex") from None
    if not value:
        raise _Refused(400, f"{name} is missing")
    return str(value)


def _int(value, name, low, high):
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise _Refused(400, f"{name} is not a whole number") from None
    if not low <= number <= high:
        raise _Refused(400, f"{name} must lie in {low}..{high}")
    return number


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, listen, handler):
        host = listen[0]
        try:
            if ipaddress.ip_address(host).version == 6:
                self.address_family = socket.AF_INET6
        except ValueError:
            pass
        super().__init__(listen, handler)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ombrix-web"

    def log_message(self, *args):
        pass  # the mesh's own output is what the terminal shows

    @property
    def web(self):
        return self.server.web

    def _host_allowed(self):
        # On loopback only loopback names: a page of another site whose name points here gets nothing.
        if not _is_loopback(self.server.server_address[0]):
            return True
        host = urllib.parse.urlsplit("//" + self.headers.get("Host", "")).hostname or ""
        return host in LOOPBACK_NAMES or host.strip("[]") in LOOPBACK_NAMES

    def do_GET(self):
        try:
            self._get()
        except _Refused as e:
            self._send_json({"error": str(e)}, e.status)

    def _get(self):
        if not self._host_allowed():
            return self._send_json({"error": "unknown host"}, 403)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/":
            return self._send_file("index.html")
        if path.startswith("/static/"):
            return self._send_file(path[len("/static/"):])
        if path == "/events":
            return self._stream_events()
        if path == "/api/mesh":
            return self._send_json(self.web.mesh_state())
        if path == "/api/delivery":
            return self._send_json(self.web.delivery())
        if path.startswith("/api/node/"):
            c = self.web.companions.get(_node_id(path.split("/")[3]))
            return self._send_json(c.state()) if c else self._send_json({"error": "no such node"}, 404)
        self._send_json({"error": "not found"}, 404)

    def do_POST(self):
        if not self._host_allowed():
            return self._send_json({"error": "unknown host"}, 403)
        origin = self.headers.get("Origin")
        if origin and urllib.parse.urlsplit(origin).netloc != self.headers.get("Host"):
            return self._send_json({"error": "commands come from this page only"}, 403)
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self._send_json({"error": "commands are JSON"}, 415)
        try:
            length = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(min(length, 65536)) or b"{}")
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except ValueError as e:
            return self._send_json({"error": f"the command is not JSON: {e}"}, 400)
        parts = urllib.parse.urlsplit(self.path).path.strip("/").split("/")
        try:
            if parts[:2] == ["api", "clock"] and len(parts) == 2:
                return self._send_json(self.web.clock_command(body))
            if parts[:2] == ["api", "node"] and len(parts) == 4:
                return self._send_json({"ok": True, "result": self.web.node_command(_node_id(parts[2]), parts[3], body)})
        except _Refused as e:
            return self._send_json({"error": str(e)}, e.status)
        except Exception as e:  # the node's answer, in words
            return self._send_json({"error": str(e)}, 502)
        self._send_json({"error": "not found"}, 404)

    def _send_json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def _send_file(self, name):
        files = {p.name: p for p in WEB_DIR.iterdir() if p.is_file()}
        if name not in files:  # only the page's own files, by exact name
            return self._send_json({"error": "not found"}, 404)
        data = files[name].read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(files[name].suffix, "application/octet-stream"))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.write(data)

    def _stream_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        q = self.web.hub.subscribe()
        try:
            self.wfile.write(b"retry: 2000\n\n")
            while True:
                try:
                    item = q.get(timeout=KEEPALIVE_S)
                except queue.Empty:
                    self.wfile.write(b": still here\n\n")
                    self.wfile.flush()
                    continue
                if item is None:
                    return
                lines = [item]
                while len(lines) < 500:  # what has come meanwhile goes in one write
                    try:
                        more = q.get_nowait()
                    except queue.Empty:
                        break
                    if more is None:
                        break
                    lines.append(more)
                self.wfile.write("".join(f"data: {line}\n\n" for line in lines).encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            self.web.hub.unsubscribe(q)
            self.close_connection = True


def _node_id(text):
    try:
        return int(text)
    except ValueError:
        raise _Refused(404, f"no node {text!r}") from None


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def web_for_mesh(mesh, listen, pace=None, companions=True, messages=None):
    """The server for a started `Mesh`: its nodes, its topology's links and positions, its events."""
    topology = mesh.topology
    if topology is not None and not isinstance(topology, dict):
        topology = json.loads(pathlib.Path(topology).read_text())
    positions = (topology or {}).get("nodes", {})
    nodes = []
    for n in mesh.nodes:
        entry = {"id": n.id, "addr": n.addr, "name": n.name, "key": n.key.hex() if n.key else None,
                 "repeat": n.repeating}
        where = positions.get(str(n.id)) or {}
        if "x" in where and "y" in where:
            entry.update(x=where["x"], y=where["y"])
        nodes.append(entry)
    web = MeshWeb(nodes, (topology or {}).get("links", []), listen, pace=pace, companions=companions,
                  virtual_time=mesh.virtual_time, capture=mesh.capture_path, messages=messages)
    mesh.ether.on_event(web.ether_event)
    return web.start()


DEFAULT_LISTEN = "127.0.0.1:8765"


def serve_mesh(mesh, listen_text, speed=None, companions=True, say=print, messages=None):
    """Starts the page for a started mesh; returns it and the clock control to move time with (on
    virtual time a paced one the page can pause and speed up; else None)."""
    pace = control = None
    if mesh.virtual_time:
        from .clock_pace import ClockPace, PacedControl
        pace = ClockPace(speed)
        control = mesh.control = PacedControl(mesh.control, pace)
    web = web_for_mesh(mesh, parse_listen(listen_text), pace, companions, messages)
    say(f"the mesh in a browser: {web.url}" + ("" if companions else " (the scenario holds the nodes' connections: "
                                                                     "the page watches only)"))
    return web, control


def read_nodes_file(path):
    """Nodes from the launcher's addresses file (JSON: a list, or an object with "nodes", of entries
    with an address and, when known, id, name, key) or from text, one HOST:PORT a line."""
    return _read_nodes(_load_nodes_file(path), path)


def _load_nodes_file(path):
    text = pathlib.Path(path).read_text()
    try:
        return json.loads(text)
    except ValueError:
        return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def _read_nodes(data, path):
    if isinstance(data, dict):
        data = data.get("nodes", data)
    if isinstance(data, dict):
        data = [dict(v, id=v.get("id", k)) if isinstance(v, dict) else {"id": k, "addr": v} for k, v in data.items()]
    nodes = []
    for index, entry in enumerate(data, 1):
        if isinstance(entry, str):
            entry = {"addr": entry}
        addr = next((entry[k] for k in ("addr", "address", "tcp") if entry.get(k)), None)
        if not addr:
            raise ValueError(f"{path}: node {index} has no address")
        node_id = entry.get("id", index)
        nodes.append({"id": int(node_id), "addr": str(addr), "name": entry.get("name"), "key": entry.get("key"),
                      "repeat": entry.get("repeat", entry.get("repeats"))})
    if not nodes:
        raise ValueError(f"{path}: no nodes")
    return nodes


def run_web(args):
    """`ombrix web`: the page for a mesh started otherwise, from its ether log and its nodes."""
    import signal
    try:
        data = _load_nodes_file(args.nodes)
        nodes = _read_nodes(data, args.nodes)
        topology = json.loads(pathlib.Path(args.topology).read_text()) if args.topology else {}
        listen = parse_listen(args.listen)
    except OSError as e:
        raise ValueError(f"{e.filename}: {e.strerror}") from None
    # The launcher's addresses file names the mesh's folder, where its log and capture are.
    folder = pathlib.Path(data["folder"]) if isinstance(data, dict) and data.get("folder") else None
    ether_log = args.ether_log or (folder / "ether.log" if folder else None)
    if ether_log is None:
        raise ValueError("--ether-log is needed: the nodes file names no mesh folder")
    capture = args.capture or (folder / "air.pcap" if folder and (folder / "air.pcap").exists() else None)
    virtual_time = args.virtual_time or (isinstance(data, dict) and bool(data.get("virtual_time")))
    positions = topology.get("nodes", {})
    for n in nodes:
        where = positions.get(str(n["id"])) or {}
        if "x" in where and "y" in where:
            n.update(x=where["x"], y=where["y"])
    try:
        web = MeshWeb(nodes, topology.get("links", []), listen, capture=capture, virtual_time=virtual_time,
                      companions=not args.watch_only)
    except WebError as e:
        print(f"ombrix: {e}", file=sys.stderr, flush=True)
        return 1
    tail = LogTail(ether_log, web.ether_event).start()
    web.start()
    print(f"the mesh in a browser: {web.url}  (Ctrl-C to stop)", flush=True)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    try:
        if args.duration:
            time.sleep(args.duration)
        else:
            signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        tail.stop()
        web.stop()
    return 0
