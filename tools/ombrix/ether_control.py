"""The control interface of an ether that runs on virtual time, and the durations it speaks.

With `--virtual-time` the ether owns the clock: time starts at 0 and stands still until a client
moves it with `go`. One line per command, one line per reply, over TCP. `EtherControl` speaks it;
`parse_duration` and `format_duration` read and write the durations of its commands (and of
scenario files): a whole or decimal number with a unit (ns, us, ms, s, m, h), a bare number being
milliseconds. Durations are whole nanoseconds throughout.
"""

import decimal
import re
import socket

from .client import parse_address

NS_PER_UNIT = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000, "m": 60_000_000_000,
               "h": 3_600_000_000_000}
DEFAULT_EPOCH = 1767225600  # the stations' wall clock at virtual time 0 (2026-01-01T00:00:00Z)
CONTROL_TIMEOUT = 120.0  # seconds of real time one command may take (a long `go` on a busy machine)
_DURATION = re.compile(r"^(\d+(?:\.\d+)?|\.\d+)\s*(ns|us|ms|s|m|h)?$")


class DurationError(ValueError):
    pass


class EtherControlError(Exception):
    """The ether refused a command, answered something unexpected, or its connection ended."""


def parse_duration(text):
    """Nanoseconds in a duration such as '250ms', '1.5s', '10m' or '20' (milliseconds)."""
    if isinstance(text, bool):
        raise DurationError(f"{text!r} is not a duration")
    if isinstance(text, (int, float)):
        text = repr(text)
    match = _DURATION.match(str(text).strip())
    if not match:
        raise DurationError(f"{text!r} is not a duration (a number with ns, us, ms, s, m or h; "
                            f"a bare number is milliseconds)")
    number, unit = match.groups()
    ns = decimal.Decimal(number) * NS_PER_UNIT[unit or "ms"]
    if ns != ns.to_integral_value():
        raise DurationError(f"{text!r} is finer than a nanosecond")
    return int(ns)


def format_duration(ns):
    """`ns` in the largest unit that divides it: '10m', '1500ms', '7ns'. Whole numbers only, which the
    ether reads exactly (it reads the number as a double)."""
    ns = int(ns)
    if ns < 0:
        raise DurationError(f"{ns} ns is negative")
    for unit in ("h", "m", "s", "ms", "us"):
        size = NS_PER_UNIT[unit]
        if ns and ns % size == 0:
            return f"{ns // size}{unit}"
    return f"{ns}ns"


def seconds(ns):
    """A virtual instant as seconds, for printing."""
    return ns / NS_PER_UNIT["s"]


class EtherControl:
    """A connection to the ether's control address ('host:port')."""

    def __init__(self, addr, timeout=CONTROL_TIMEOUT):
        self.addr = addr
        self.timeout = timeout
        host, port = parse_address(addr)
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise EtherControlError(f"cannot reach the ether's control interface at {addr}: {e}") from None
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._file = self._sock.makefile("rb")

    def close(self):
        self._file.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, line, timeout=None):
        """Sends one command line and returns its reply line; an `error` reply raises."""
        return self.commands([line], timeout)[0]

    def commands(self, lines, timeout=None):
        """Sends command lines together and returns their reply lines, in order: one round trip for
        all of them. An `error` reply raises, once every reply has been read."""
        timeout = self.timeout if timeout is None else timeout
        self._sock.settimeout(timeout)
        replies = []
        try:
            self._sock.sendall(b"".join(line.encode("ascii") + b"\n" for line in lines))
            for line in lines:
                reply = self._file.readline()
                if not reply.endswith(b"\n"):
                    raise EtherControlError(f"the ether closed its control connection during {line!r}")
                replies.append(reply.decode("ascii", errors="replace").strip())
        except socket.timeout:
            # Its answer may still come and would then answer the next command: this connection is done.
            self._sock.shutdown(socket.SHUT_RDWR)
            raise EtherControlError(f"the ether did not answer {lines[len(replies)]!r} within {timeout:g} s") from None
        except OSError as e:
            raise EtherControlError(f"the ether's control connection failed during {lines[len(replies)]!r}: {e}") \
                from None
        for line, reply in zip(lines, replies):
            if reply.startswith("error"):
                raise EtherControlError(f"the ether refused {line!r}: {reply[5:].strip() or 'no reason given'}")
        return replies

    def _now_reply(self, line, timeout=None):
        words = self.command(line, timeout).split()
        if len(words) != 2 or words[0] != "now" or not words[1].isdigit():
            raise EtherControlError(f"the ether answered {line!r} with {' '.join(words)!r}")
        return int(words[1])

    def now(self):
        """The current virtual time, nanoseconds."""
        return self._now_reply("now")

    def go(self, duration, timeout=None):
        """Runs virtual time forward by `duration` (nanoseconds or text); returns the new now."""
        ns = duration if isinstance(duration, int) else parse_duration(duration)
        return self._now_reply(f"go {format_duration(ns)}", timeout)

    def go_until(self, instant, timeout=None):
        """Runs virtual time up to `instant` (nanoseconds or text); at once when it is past."""
        ns = instant if isinstance(instant, int) else parse_duration(instant)
        return self._now_reply(f"go until {format_duration(ns)}", timeout)

    def _stations_reply(self, line, timeout=None):
        reply = self.command(line, timeout)
        words = reply.split()
        try:
            if words[0] != "stations" or int(words[1]) != len(words) - 2:
                raise ValueError
            return [int(w) for w in words[2:]]
        except (IndexError, ValueError):
            raise EtherControlError(f"the ether answered {line!r} with {reply!r}") from None

    def stations(self):
        """The ids of the joined stations, ascending."""
        return self._stations_reply("stations")

    def wait_stations(self, count, timeout=None):
        """Waits until at least `count` stations have joined and each waits; returns their ids."""
        return self._stations_reply(f"wait stations {int(count)}", timeout)

    def give_input(self, inputs):
        """The mesh host only: companion input for its nodes ahead of time, each `(instant, node_id,
        data)` with `data` the bytes the node's client would send; the node takes them at that instant
        (nanoseconds of virtual time) as if they had arrived then. All in one round trip."""
        self.commands([f"input {format_duration(at)} {int(node)} {bytes(data).hex()}" for at, node, data in inputs])

    # ---- faults of the medium, from this instant on ----

    def _ok(self, line):
        reply = self.command(line)
        if reply != "ok":
            raise EtherControlError(f"the ether answered {line!r} with {reply!r}")

    def set_link(self, sender, receiver, snr=None, rssi=None, loss=None):
        """How `receiver` hears `sender` from now on: the values given replace the link's own."""
        given = " ".join(f"{k} {v!r}" for k, v in (("snr", snr), ("rssi", rssi), ("loss", loss)) if v is not None)
        self._ok(f"link {int(sender)} {int(receiver)} {given}")

    def cut_link(self, sender, receiver):
        """`receiver` hears nothing from `sender` from now on."""
        self._ok(f"link {int(sender)} {int(receiver)} cut")

    def restore_link(self, sender, receiver):
        """The link from `sender` to `receiver` is the topology's own again."""
        self._ok(f"link {int(sender)} {int(receiver)} restore")

    def move(self, station, x, y, z=0.0):
        """Puts the station at (x, y, z) metres in the path-loss model."""
        self._ok(f"move {int(station)} {float(x)!r} {float(y)!r} {float(z)!r}")
