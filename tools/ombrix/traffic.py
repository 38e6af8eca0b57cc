"""What went over the air in a run, from the ether's log: per node its transmissions by kind, airtime,
duty cycle and channel utilisation (over time too), per link the deliveries and losses.

Times are milliseconds of the run (the ether's time less the run's origin). A node's channel is busy
while it transmits or while a frame delivered to it is on the air; its utilisation is the busy share
of the time, its duty cycle the share it spent transmitting."""

import json

from . import packets

TRAFFIC_EVENTS = ("tx", "rx", "lost")
NICE_STEPS_S = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600)
SERIES_POINTS = 60  # about how many buckets a series has


def read_traffic(path):
    """The transmission, delivery and loss lines of an ether log, in order."""
    events = []
    with open(path, errors="replace") as f:
        for line in f:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") in TRAFFIC_EVENTS:
                events.append(event)
    return events


def bucket_ms(until_ms):
    """A round bucket size giving about SERIES_POINTS buckets over the run."""
    wanted = until_ms / SERIES_POINTS / 1000.0
    return 1000 * next((s for s in NICE_STEPS_S if s >= wanted), NICE_STEPS_S[-1])


def transmission_kind(event):
    """'ADVERT flood', 'TEXT direct' ... of a tx line."""
    return packets.describe_header(event.get("head"))


def _merge(intervals):
    merged = []
    for start, end in sorted(intervals):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def _busy_per_bucket(intervals, until_ms, step_ms):
    """How many ms of each bucket of [0, until_ms) the merged intervals cover."""
    buckets = [0.0] * max(1, -(-int(until_ms) // step_ms))
    for start, end in _merge(intervals):
        start, end = max(start, 0.0), min(end, until_ms)
        while start < end:
            i = min(int(start // step_ms), len(buckets) - 1)
            edge = min(end, (i + 1) * step_ms)
            buckets[i] += edge - start
            start = edge
    return buckets


def _nothing_sent():
    return {"transmissions": 0, "by_kind": {}, "airtime_ms": 0.0}


class Traffic:
    """The ether's events of one run; `names` maps station ids to node names."""

    def __init__(self, events, names, origin_ms, until_ms):
        self.names, self.until_ms = names, until_ms
        self.step_ms = bucket_ms(until_ms)
        self.tx = []  # (t_ms, from, seq, airtime_ms, kind)
        self.rx = []  # (t_ms, from, to, seq)
        self.lost = []  # (t_ms, from, to, seq)
        for e in events:
            t = e["t_ms"] - origin_ms
            if e["event"] == "tx":
                self.tx.append((t, e["from"], e["seq"], e.get("airtime_us", 0) / 1000.0, transmission_kind(e)))
            elif e["event"] == "rx":
                self.rx.append((t, e["from"], e["to"], e["seq"]))
            else:
                self.lost.append((t, e["from"], e["to"], e["seq"]))

    def name(self, station):
        return self.names.get(station, f"station {station}")

    def nodes(self):
        """Per node: transmissions by kind, airtime, duty cycle, channel utilisation and its series."""
        airtime = {(sender, seq): air for _, sender, seq, air, _ in self.tx}
        busy = {station: [] for station in self.names}
        sent = {station: _nothing_sent() for station in self.names}
        for t, sender, seq, air, kind in self.tx:
            entry = sent.setdefault(sender, _nothing_sent())
            entry["transmissions"] += 1
            entry["by_kind"][kind] = entry["by_kind"].get(kind, 0) + 1
            entry["airtime_ms"] += air
            busy.setdefault(sender, []).append((t, t + air))
        for t, sender, to, seq in self.rx:
            busy.setdefault(to, []).append((t, t + airtime.get((sender, seq), 0.0)))
        result = {}
        for station, intervals in busy.items():
            entry = sent.get(station) or _nothing_sent()
            series = _busy_per_bucket(intervals, self.until_ms, self.step_ms)
            result[self.name(station)] = {
                "transmissions": entry["transmissions"], "by_kind": dict(sorted(entry["by_kind"].items())),
                "airtime_ms": round(entry["airtime_ms"], 3),
                "duty_cycle": round(entry["airtime_ms"] / self.until_ms, 6) if self.until_ms else 0.0,
                "channel_utilisation": round(sum(series) / self.until_ms, 6) if self.until_ms else 0.0,
                "utilisation_series": [round(b / self.step_ms, 6) for b in series],
            }
        return dict(sorted(result.items()))

    def links(self):
        """Per directed link that carried or lost anything: deliveries, losses, deliveries per bucket."""
        links = {}
        buckets = max(1, -(-int(self.until_ms) // self.step_ms))
        for kind, rows in (("delivered", self.rx), ("lost", self.lost)):
            for t, sender, to, _ in rows:
                key = f"{self.name(sender)} -> {self.name(to)}"
                entry = links.setdefault(key, {"from": self.name(sender), "to": self.name(to), "delivered": 0,
                                               "lost": 0, "delivered_series": [0] * buckets})
                entry[kind] += 1
                if kind == "delivered" and 0 <= t < self.until_ms:
                    entry["delivered_series"][int(t // self.step_ms)] += 1
        return dict(sorted(links.items()))

    def by_kind(self):
        """Transmissions of the whole mesh by kind."""
        counts = {}
        for *_, kind in self.tx:
            counts[kind] = counts.get(kind, 0) + 1
        return dict(sorted(counts.items()))
