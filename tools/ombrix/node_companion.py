"""`NodeCompanion`: what a companion app keeps for one node, over one client connection.

A node serves one client at a time, so the page's panel for a node goes through this one connection:
its contacts, its conversations with their queued and delivered marks, channel messages, settings
and traces. Every command runs on the companion's own worker thread, in order; pushes only queue
work there (a call made on the client's reader thread would wait for a reply that thread must read).
`changed(node_id)` is called whenever what `state()` returns has changed.
"""

import os
import queue
import threading
import time

from .client import Client, CommandError, NodeError
from .cli import ADVERT_TYPES

RECONNECT_WAIT = 2.0
CALL_TIMEOUT = 10.0
CONVERSATION_KEEP = 200  # messages kept per conversation and for the channels
CHANNEL_SLOTS = 8


def snr_of(byte):
    return (byte - 256 if byte > 127 else byte) / 4.0


def path_hops(path_len, path):
    """The hop hashes (hex) of a contact's learned path; None while it has none (it floods)."""
    if path_len == 0xFF:
        return None
    size = (path_len >> 6) + 1
    return [path[i:i + size].hex() for i in range(0, (path_len & 0x3F) * size, size)]


class NodeCompanion:
    def __init__(self, node_id, addr, changed=None, name=None, key=None, repeat=None, clock=time.time,
                 mesh_ms=None):
        self.id, self.addr = node_id, addr
        self.changed = changed or (lambda node_id: None)
        self.clock = clock  # the sender's timestamp for messages (the mesh's wall clock)
        # The mesh's own time in ms (simulated on virtual time), against which a message's wait is counted.
        self.mesh_ms = mesh_ms or (lambda: time.monotonic() * 1000.0)
        self.name, self.key, self.repeat = name, key, repeat
        self.online = False
        self.problem = None
        self.info = {}
        self.contacts = []
        self.conversations = {}  # contact key prefix (hex, 6 bytes) -> [message]
        self.channel_messages = []
        self.channels = []
        self.traces = []
        self.sent = []  # every message sent from the page: [message], in order
        self._by_ack = {}
        self._lock = threading.Lock()
        self._tasks = queue.Queue()
        self._client = None
        self._stopping = False
        self._thread = threading.Thread(target=self._work, name=f"companion-{node_id}", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping = True
        self._tasks.put(None)
        self._thread.join(CALL_TIMEOUT)
        if self._client:
            self._client.close()

    # ---- the worker ----

    def _work(self):
        while not self._stopping:
            if self._client is None and not self._connect():
                self._wait_tasks(RECONNECT_WAIT)
                continue
            try:
                task = self._tasks.get(timeout=RECONNECT_WAIT)
            except queue.Empty:
                if self._client.closed:  # the node ended or restarted: reach it again
                    self._drop(NodeError(f"the connection to {self.addr} ended"))
                continue
            if task is None:
                return
            self._run(task)

    def _wait_tasks(self, seconds):
        """Waits before reconnecting; tasks asked for meanwhile fail at once, saying why."""
        deadline = time.monotonic() + seconds
        while not self._stopping and time.monotonic() < deadline:
            try:
                task = self._tasks.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return
            if task is None:
                return
            task.fail(f"node {self.id} is not connected: {self.problem}")

    def _connect(self):
        try:
            client = Client.tcp(self.addr, timeout=CALL_TIMEOUT)
        except (OSError, ValueError) as e:
            self._set_problem(f"cannot reach {self.addr}: {e}")
            return False
        client.ignore_pushes("EVT_RX_LOG")
        client.on_push(self._on_push)
        self._client = client
        try:
            self._refresh_all()
        except NodeError as e:
            self._drop(e)
            return False
        self.online, self.problem = True, None
        self.changed(self.id)
        return True

    def _set_problem(self, text):
        if self.problem != text or self.online:
            self.online, self.problem = False, text
            self.changed(self.id)

    def _drop(self, error):
        if self._client:
            self._client.close()
        self._client = None
        self._set_problem(str(error))

    def _run(self, task):
        try:
            task.done(task.work())
        except CommandError as e:
            task.fail(f"the node refused: {e.error}")
        except NodeError as e:
            task.fail(str(e))
            self._drop(e)
        except Exception as e:  # a fault in one task must not end the node's worker
            task.fail(f"{type(e).__name__}: {e}")
        self.changed(self.id)

    def ask(self, work, wait=CALL_TIMEOUT):
        """Runs `work()` on the worker; returns its result, or raises NodeError saying why not."""
        task = _Task(work)
        self._tasks.put(task)
        return task.result(wait)

    def later(self, work):
        self._tasks.put(_Task(work))

    # ---- pushes ----

    def _on_push(self, push):
        t = push.type
        if t == "EVT_DELIVERED":
            with self._lock:
                msg = self._by_ack.get(push.ack)
                if msg:
                    msg.update(status="delivered", trip_ms=push.trip_ms, delivered_at=time.time())
            self.changed(self.id)
            self.later(self._refresh_contacts)  # the acknowledgement may have taught a path
        elif t == "EVT_INBOX_WAITING":
            self.later(self._fetch_inbox)
        elif t == "EVT_ADVERT_NEW":
            self.later(lambda: self._add_contact(push))
        elif t in ("EVT_ADVERT_KNOWN", "EVT_PATH_CHANGED", "EVT_CONTACT_EVICTED"):
            self.later(self._refresh_contacts)
        elif t == "EVT_TRACE":
            with self._lock:
                for trace in self.traces:
                    if trace["tag"] == push.tag:
                        trace.update(status="back", hashes=[push.hashes[i:i + 1].hex() for i in range(len(push.hashes))],
                                     hop_snrs=[snr_of(b) for b in push.hop_snrs], last_snr=push.snr)
            self.changed(self.id)

    # ---- what the node is asked ----

    def _refresh_all(self):
        c = self._client
        info = c.hello()
        self.name, self.key = info.name, info.key
        self.info = {"name": info.name, "key": info.key.hex(), "freq_khz": info.freq_khz, "bw_hz": info.bw_hz,
                     "sf": info.sf, "cr": info.cr, "tx_power_dbm": info.tx_power_dbm, "lat": info.lat,
                     "lon": info.lon}
        try:
            self.repeat = bool(c.call("CMD_DEVICE_INFO", app_level=3).repeat)
        except CommandError:
            pass
        self.info["repeat"] = self.repeat
        self._refresh_contacts()
        self._refresh_channels()
        self._fetch_inbox()

    def _refresh_contacts(self):
        contacts = self._client.contacts()
        self.contacts = [{"name": ct.name, "key": ct.key.hex(), "type": ADVERT_TYPES.get(ct.adv_type, ct.adv_type),
                          "path": path_hops(ct.out_path_len, ct.out_path), "last_advert": ct.last_advert}
                         for ct in contacts]

    def _refresh_channels(self):
        found = []
        for slot in range(CHANNEL_SLOTS):
            try:
                ch = self._client.call("CMD_CHANNEL_GET", channel=slot)
            except CommandError:
                break
            if ch.name or any(ch.secret):
                found.append({"slot": slot, "name": ch.name})
        self.channels = found

    def _add_contact(self, advert):
        # A node that only announces a newcomer (manual adding) gets it put, as a companion app does.
        self._refresh_contacts()
        if not any(c["key"] == advert.key.hex() for c in self.contacts):
            fields = {k: v for k, v in advert.fields.items() if k not in ("lat", "lon", "lastmod")}
            self._client.call("CMD_CONTACT_PUT", **fields)
            self._refresh_contacts()

    def _fetch_inbox(self):
        for msg in self._client.inbox():
            if msg.type in ("RSP_DM", "RSP_DM_V3"):
                self._keep(self.conversations.setdefault(msg.prefix.hex(), []),
                           {"dir": "in", "text": msg.text, "timestamp": msg.timestamp, "hops": msg.path_len,
                            "snr": msg.get("snr")})
            elif msg.type in ("RSP_CHANNEL_TEXT", "RSP_CHANNEL_TEXT_V3"):
                self._keep(self.channel_messages, {"dir": "in", "channel": msg.channel, "text": msg.text,
                                                   "timestamp": msg.timestamp, "hops": msg.path_len})

    def _keep(self, messages, msg):
        with self._lock:
            messages.append(msg)
            del messages[:-CONVERSATION_KEEP]

    def send_text(self, key_hex, text):
        """One attempt of a direct message; it is marked queued, then delivered when its ack comes."""
        def work():
            queued = self._client.send_text(bytes.fromhex(key_hex)[:6], text, timestamp=int(self.clock()))
            msg = {"dir": "out", "text": text, "timestamp": int(self.clock()), "status": "queued",
                   "ack": queued.tag, "flood": bool(queued.flood), "timeout_ms": queued.timeout_ms,
                   "sent_at": time.time(), "sent_mesh_ms": self.mesh_ms(), "to": key_hex[:12]}
            with self._lock:
                self._by_ack[queued.tag] = msg
                self.sent.append(msg)
            self._keep(self.conversations.setdefault(key_hex[:12], []), msg)
            return {"ack": queued.tag, "flood": bool(queued.flood)}
        return self.ask(work)

    def send_channel(self, slot, text):
        def work():
            self._client.call("CMD_CHANNEL_TEXT_SEND", channel=slot, timestamp=int(self.clock()), text=text)
            self._keep(self.channel_messages, {"dir": "out", "channel": slot, "text": text,
                                               "timestamp": int(self.clock())})
        return self.ask(work)

    def advert(self, flood):
        def work():
            self._client.call("CMD_ADVERT_SEND", flood=1 if flood else 0)
        return self.ask(work)

    def set_name(self, name):
        def work():
            self._client.call("CMD_NAME_SET", name=name)
            self._refresh_all()
        return self.ask(work)

    def set_radio(self, freq_khz=None, bw_hz=None, sf=None, cr=None, repeat=None):
        """Changes the radio settings given and keeps the others."""
        def work():
            i = self.info
            self._client.call("CMD_RADIO_SET", freq_khz=freq_khz or i["freq_khz"], bw_hz=bw_hz or i["bw_hz"],
                              sf=sf or i["sf"], cr=cr or i["cr"],
                              repeat=int(i["repeat"] if repeat is None else bool(repeat)))
            self._refresh_all()
        return self.ask(work)

    def trace(self, hops):
        """A trace along hop hashes (hex); its result arrives as a push and is kept with it."""
        def work():
            tag = int.from_bytes(os.urandom(4), "little")
            path = b"".join(bytes.fromhex(h) for h in hops)
            queued = self._client.call("CMD_TRACE_SEND", tag=tag, auth=0, flags=0, path=path)
            with self._lock:
                self.traces.append({"tag": tag, "path": hops, "status": "sent", "timeout_ms": queued.timeout_ms,
                                    "sent_at": time.time()})
                del self.traces[:-20]
            return {"tag": tag}
        return self.ask(work)

    def refresh(self):
        return self.ask(self._refresh_all)

    def _mark_overdue(self):
        # Past the node's own estimate of the round trip, a message is shown as not acknowledged (yet).
        now = self.mesh_ms()
        for msg in self.sent:
            if msg["status"] == "queued" and now - msg["sent_mesh_ms"] > msg["timeout_ms"]:
                msg["status"] = "unacknowledged"

    def state(self):
        with self._lock:
            self._mark_overdue()
            return {"id": self.id, "addr": self.addr, "online": self.online, "problem": self.problem,
                    "info": dict(self.info), "contacts": list(self.contacts),
                    "conversations": {k: [dict(m) for m in v] for k, v in self.conversations.items()},
                    "channel_messages": [dict(m) for m in self.channel_messages], "channels": list(self.channels),
                    "traces": [dict(t) for t in self.traces]}

    def sent_messages(self):
        with self._lock:
            self._mark_overdue()
            return [dict(m) for m in self.sent]


class _Task:
    def __init__(self, work):
        self.work = work
        self._done = threading.Event()
        self._result = None
        self._error = None

    def done(self, result):
        self._result = result
        self._done.set()

    def fail(self, text):
        self._error = text
        self._done.set()

    def result(self, wait):
        if not self._done.wait(wait):
            raise NodeError(f"no answer within {wait:g} s")
        if self._error:
            raise NodeError(self._error)
        return self._result
