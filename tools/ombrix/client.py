"""A companion client: one connection to a node over TCP or over a child process's standard streams.

Calls send one command and wait for its reply; pushes go to callbacks and to a buffer that
`pushes()` and `wait_push()` read. A node that stops answering raises NodeTimeout, a frame that does
not parse raises BadFrame, an RSP_ERROR reply raises CommandError named by its code.
"""

import collections
import os
import queue
import socket
import subprocess
import threading
import time
import traceback

from . import framing, protocol, refusals
from .fields import FrameError
from .protocol import COMMAND, PUSH, REPLY

DEFAULT_TIMEOUT = 5.0
PUSH_BUFFER = 4096
SEEN_MESSAGES = 256  # messages remembered to drop the copies a retry delivers again
STAMPED_COMMANDS = ("CMD_DM_SEND", "CMD_CHANNEL_TEXT_SEND")  # their timestamp is the present unless given
DM_TYPES = ("RSP_DM", "RSP_DM_V3")


class NodeError(Exception):
    """Base of the errors a Client raises."""


class NodeTimeout(NodeError):
    """The node did not answer in time."""


class ConnectionClosed(NodeError):
    """The connection to the node ended."""


class BadFrame(NodeError):
    """The node sent a frame that does not parse as its code's layout."""


class CommandError(NodeError):
    """The node answered RSP_ERROR; `code` and `error` (its name) say why, `reason` in words."""

    def __init__(self, command, code):
        self.command, self.code, self.error = command, code, protocol.error_name(code)
        self.reason = refusals.explain(command, self.error)
        super().__init__(f"the node refused {command}: {self.reason} ({self.error})")

    @classmethod
    def after(cls, error, done):
        """The same refusal, saying what had been done before it."""
        again = cls(error.command, error.code)
        again.args = (f"{error} (set before it: {', '.join(done) or 'nothing'})",)
        return again


class TcpTransport:
    def __init__(self, host, port, connect_timeout=DEFAULT_TIMEOUT):
        self.peer = f"{host}:{port}"
        try:
            self._sock = socket.create_connection((host, port), timeout=connect_timeout)
        except socket.timeout:
            raise NodeTimeout(f"no node answered a connection on {self.peer} within {connect_timeout:g} s") from None
        self._sock.settimeout(None)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        self._sock.sendall(data)

    def recv(self):
        try:
            return self._sock.recv(4096)
        except OSError:
            return b""

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


class ProcessTransport:
    """A node started as a child whose standard input and output carry the frames."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL, cwd=None):
        self.peer = argv[0]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        env=env, cwd=cwd, bufsize=0)

    def send(self, data):
        try:
            self.process.stdin.write(data)
        except (BrokenPipeError, ValueError):
            raise ConnectionClosed(f"{self.peer} has ended") from None

    def recv(self):
        try:
            return os.read(self.process.stdout.fileno(), 4096)
        except (OSError, ValueError):
            return b""

    def close(self):
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def parse_address(addr, default_host="127.0.0.1"):
    """'host:port', ':port' or 'port' as (host, port)."""
    host, _, port = str(addr).rpartition(":")
    if not port.isdigit():
        raise ValueError(f"{addr!r} is not host:port")
    return host or default_host, int(port)


class Client:
    def __init__(self, transport, timeout=DEFAULT_TIMEOUT):
        self.transport = transport
        self.timeout = timeout
        self._decoder = framing.FrameDecoder()
        self._replies = queue.SimpleQueue()
        self._pushes = collections.deque(maxlen=PUSH_BUFFER)
        self._push_cv = threading.Condition()
        self._callbacks = []
        self._call_lock = threading.Lock()
        self._reply_pushes = set()  # push codes that answer the command in flight
        self._ignored_pushes = set()  # push codes dropped unread
        self._closed = False
        self._seen = collections.OrderedDict()  # messages fetched, to know a retry's copy
        self.bad_pushes = []  # push frames that did not parse, as (frame, reason)
        self._reader = threading.Thread(target=self._read_loop, name="ombrix-client", daemon=True)
        self._reader.start()

    @classmethod
    def tcp(cls, addr, port=None, timeout=DEFAULT_TIMEOUT):
        host, port = (addr, port) if port is not None else parse_address(addr)
        return cls(TcpTransport(host, port, timeout), timeout)

    @classmethod
    def process(cls, argv, env=None, timeout=DEFAULT_TIMEOUT, **kwargs):
        return cls(ProcessTransport(argv, env, **kwargs), timeout)

    def close(self):
        self._closed = True
        self.transport.close()
        self._reader.join(2)

    @property
    def closed(self):
        """True once the connection has ended, from either side."""
        return self._closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the reader thread ----

    def _read_loop(self):
        try:
            while True:
                data = self.transport.recv()
                if not data:
                    break
                for frame in self._decoder.feed(data):
                    self._route(frame)
        finally:
            self._closed = True
            self._replies.put(None)
            with self._push_cv:
                self._push_cv.notify_all()

    def _route(self, frame):
        if frame[0] < 0x80 or frame[0] in self._reply_pushes:
            self._replies.put(frame)
            return
        if frame[0] in self._ignored_pushes:
            return
        try:
            msg = protocol.parse(frame, PUSH)
        except FrameError as e:
            self.bad_pushes.append((frame, str(e)))
            return
        for cb in list(self._callbacks):
            try:
                cb(msg)
            except Exception:  # a faulty callback must not end the connection
                traceback.print_exc()
        with self._push_cv:
            self._pushes.append(msg)
            self._push_cv.notify_all()

    # ---- commands ----

    def call_frame(self, frame, timeout=None, reply_pushes=(), name=None):
        """Sends one command frame and returns its parsed reply, RSP_ERROR included."""
        with self._call_lock:
            return self._exchange(frame, timeout, reply_pushes, name)

    def _exchange(self, frame, timeout, reply_pushes=(), name=None):
        name = name or protocol.name_of(frame[0], COMMAND)
        self._drain_stale_replies()
        self._reply_pushes = set(reply_pushes)
        try:
            self._send(frame)
            return self._next_reply(name, timeout)
        finally:
            self._reply_pushes = set()

    def _send(self, frame):
        if self._closed:
            raise ConnectionClosed(f"connection to {self.transport.peer} is closed")
        try:
            self.transport.send(framing.encode(frame))
        except OSError as e:
            raise ConnectionClosed(f"{self.transport.peer}: {e}") from None

    def _drain_stale_replies(self):
        # A reply that came after its call timed out must not answer the next call.
        while True:
            try:
                if self._replies.get_nowait() is None:
                    self._replies.put(None)
                    return
            except queue.Empty:
                return

    def _next_reply(self, name, timeout):
        timeout = self.timeout if timeout is None else timeout
        try:
            frame = self._replies.get(timeout=timeout)
        except queue.Empty:
            raise NodeTimeout(f"{name}: no reply from {self.transport.peer} within {timeout:g} s") from None
        if frame is None:
            self._replies.put(None)
            raise ConnectionClosed(f"{name}: {self.transport.peer} closed the connection")
        try:
            return protocol.parse(frame)
        except FrameError as e:
            raise BadFrame(f"{name}: {e}") from None

    def call(self, name, /, *, timeout=None, **fields):
        """Sends command `name` with `fields` and returns its reply; RSP_ERROR raises CommandError.
        A message sent without a `timestamp` carries the present time."""
        if name in STAMPED_COMMANDS and "timestamp" not in fields:
            fields["timestamp"] = int(time.time())
        return self._checked(name, self.call_frame(protocol.build(name, **fields), timeout, name=name))

    def reply_to(self, name, timeout=None):
        """The reply to command `name` that reached the node another way (given to the mesh host ahead
        of its instant); RSP_ERROR raises CommandError."""
        with self._call_lock:
            return self._checked(name, self._next_reply(name, timeout))

    def send_only(self, name, /, **fields):
        """Sends a command the node never answers (CMD_RESTART)."""
        with self._call_lock:
            self._send(protocol.build(name, **fields))

    @staticmethod
    def _checked(name, reply):
        if reply.type == "RSP_ERROR":
            raise CommandError(name, reply.error)
        return reply

    # ---- pushes ----

    def ignore_pushes(self, *names):
        """Drops the pushes named from now on, unread: a busy node's EVT_RX_LOG costs a client that
        has no use for it most of its time."""
        self._ignored_pushes |= {getattr(protocol, name) for name in names}

    def on_push(self, callback):
        """Calls `callback(message)` on the reader thread for every push from now on."""
        self._callbacks.append(callback)

    def wait_push(self, name, match=None, timeout=None):
        """Takes the first buffered or coming push named `name` (or any of a tuple of names) for which
        `match(message)` holds."""
        names = (name,) if isinstance(name, str) else tuple(name)
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        with self._push_cv:
            while True:
                for msg in self._pushes:
                    if msg.type in names and (match is None or match(msg)):
                        self._pushes.remove(msg)
                        return msg
                left = deadline - time.monotonic()
                if self._closed:
                    raise ConnectionClosed(f"{self.transport.peer} closed the connection while waiting for "
                                           f"{' or '.join(names)}")
                if left <= 0:
                    raise NodeTimeout(f"no {' or '.join(names)} from {self.transport.peer} within {timeout:g} s")
                self._push_cv.wait(left)

    def pushes(self, timeout=None):
        """Iterates over pushes as they arrive; ends after `timeout` seconds without one, or at close."""
        while True:
            with self._push_cv:
                if not self._pushes and not self._closed:
                    self._push_cv.wait(timeout)
                if self._pushes:
                    msg = self._pushes.popleft()
                else:
                    return
            yield msg

    def clear_pushes(self):
        with self._push_cv:
            self._pushes.clear()

    # ---- exchanges of more than one frame ----

    def hello(self, app_name="ombrix"):
        return self.call("CMD_HELLO", app_name=app_name)

    def contacts(self, since=0, timeout=None):
        """The contact list, streamed as BEGIN, one RSP_CONTACT each, END."""
        with self._call_lock:
            frame = protocol.build("CMD_CONTACT_LIST", since=since)
            begin = self._checked("CMD_CONTACT_LIST", self._exchange(frame, timeout))
            if begin.type != "RSP_CONTACT_LIST_BEGIN":
                raise BadFrame(f"CMD_CONTACT_LIST answered {begin.type}")
            found = []
            while True:
                msg = self._next_reply("CMD_CONTACT_LIST", timeout)
                if msg.type == "RSP_CONTACT_LIST_END":
                    return found
                if msg.type != "RSP_CONTACT":
                    raise BadFrame(f"CMD_CONTACT_LIST streamed {msg.type}")
                found.append(msg)

    @property
    def closed(self):
        """Whether the connection has ended (the node went away, or `close`)."""
        return self._closed

    def inbox(self, timeout=None, all=False):
        """Fetches every queued message. A message whose sender (or channel), timestamp and text equal
        those of one fetched before on this client is a copy that a retry delivered again: it is
        dropped unless `all`."""
        found = []
        while True:
            msg = self.call("CMD_INBOX_NEXT", timeout=timeout)
            if msg.type == "RSP_INBOX_EMPTY":
                return found
            if self._first_copy(msg) or all:
                found.append(msg)

    def _first_copy(self, msg):
        origin = msg.get("prefix", msg.get("channel"))
        key = (msg.type.split("_V3")[0], bytes(origin) if isinstance(origin, bytes) else origin,
               msg.get("timestamp"), msg.get("text", msg.get("data")))
        if key in self._seen:
            return False
        self._seen[key] = True
        while len(self._seen) > SEEN_MESSAGES:
            self._seen.popitem(last=False)
        return True

    def messages(self, timeout=None, all=False):
        """Iterates over the messages received (direct and channel), fetching the waiting ones first and
        then each as its EVT_INBOX_WAITING comes; ends after `timeout` seconds without a push, or when
        the connection ends (see `closed`). Copies are dropped as by `inbox`."""
        yield from self.inbox(all=all)
        for push in self.pushes(timeout=timeout):
            if push.type == "EVT_INBOX_WAITING":
                yield from self.inbox(all=all)

    def sender(self, message):
        """The contact record of a direct message's sender, or None when the node does not know it."""
        return next((c for c in self.contacts() if c.key[:6] == message.prefix[:6]), None)

    def reply(self, message, text, attempts=5, flood_after=2, min_wait=None):
        """Answers a direct message to its sender, retrying as `ombrix send` does; returns the Delivery."""
        from .delivery import MIN_WAIT, send_message
        if message.type not in DM_TYPES:
            raise ValueError(f"only a direct message can be answered, not {message.type}")
        contact = self.sender(message)
        if contact is None:
            raise CommandError("CMD_DM_SEND", protocol.ERR_NOT_FOUND)
        return send_message(self, contact, text, attempts, flood_after, MIN_WAIT if min_wait is None else min_wait)

    def self_telemetry(self, timeout=None):
        """The node's own telemetry, answered with a frame of push code EVT_TELEMETRY."""
        frame = protocol.build("CMD_TELEMETRY_ASK")
        reply = self.call_frame(frame, timeout, reply_pushes={protocol.EVT_TELEMETRY})
        if reply.direction == REPLY:
            self._checked("CMD_TELEMETRY_ASK", reply)
        return reply

    def send_text(self, prefix, text, attempt=0, timestamp=None, kind=0, timeout=None):
        """Hands a direct message to the node; returns RSP_QUEUED (its `tag` is the expected ack)."""
        if timestamp is None:
            timestamp = int(time.time())
        return self.call("CMD_DM_SEND", kind=kind, attempt=attempt, timestamp=timestamp, prefix=bytes(prefix[:6]),
                         text=text, timeout=timeout)
