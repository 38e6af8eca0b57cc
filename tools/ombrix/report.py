"""The report of a scenario run: `report.json` (every message with its fate, per node airtime, channel
utilisation and duty cycle, per link deliveries and losses, the timeline of faults, what each node
knew at the end) and `report.html`, a page that draws it with no network (web/report.html and the plot
module web/plot.js of the live page, inlined). `counts` is the part that golden runs compare."""

import html
import json
import pathlib

from .ether_control import seconds
from .traffic import Traffic

WEB = pathlib.Path(__file__).resolve().parent / "web"
LOG_LEVELS = ("WARN | ", "ERROR | ")
LOG_LINES_KEPT = 20


def message_entry(outcome):
    channel = outcome.to.startswith("channel ")
    return {
        "at_s": seconds(outcome.at_ns), "from": outcome.sender, "to": outcome.to, "text": outcome.text,
        "kind": "channel" if channel else "direct",
        # A direct message is delivered when the recipient had it, acknowledged when the sender heard so.
        "delivered": bool(outcome.heard_by) if not channel else outcome.delivered,
        "acknowledged": outcome.delivered if not channel else None,
        "latency_ms": outcome.trip_ms, "hops": outcome.hops, "attempts": outcome.attempts,
        "heard_by": list(outcome.heard_by), "note": outcome.note,
    }


def log_warnings(path):
    """The warning and error lines of a node's log, each once with how often it came."""
    seen = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith(LOG_LEVELS):
                    seen[line.strip()] = seen.get(line.strip(), 0) + 1
    except OSError:
        pass
    return [{"line": line, "count": n} for line, n in list(seen.items())[:LOG_LINES_KEPT]]


def build(scenario, result, name=None, virtual_time=True):
    """The report as data; `result` a ScenarioResult run with traffic."""
    until_ms = result.until_ns / 1e6
    names = {spec.id: spec.name for spec in scenario.nodes.values()}
    traffic = Traffic(result.traffic or [], names, result.origin_ns / 1e6, until_ms)
    nodes = traffic.nodes()
    for node_name, summary in result.nodes.items():
        nodes.setdefault(node_name, {}).update(summary)
    links = traffic.links()
    repeaters = {spec.name for spec in scenario.nodes.values() if spec.repeat}
    messages = [message_entry(o) for o in result.outcomes]
    for m in messages:
        if m["kind"] == "direct":
            m["distance"] = distance(links, repeaters, m["from"], m["to"])
    return {
        "scenario": name, "seed": scenario.seed, "virtual_time": virtual_time,
        "until_s": seconds(result.until_ns), "bucket_s": traffic.step_ms / 1000,
        "counts": counts(messages, traffic, result.nodes),
        "messages": messages, "nodes": nodes, "links": links, "faults": result.faults,
        "plots": plot_data(messages, nodes, result.faults),
        "ether": {k: v for k, v in result.stop_line.items() if k not in ("event", "t_ms")},
        "run": {"simulated_s": seconds(result.simulated_ns), "wall_s": round(result.wall_s, 3),
                "cpu_s": {k: round(v, 3) for k, v in result.cpu_s.items()}},
    }


def distance(links, repeaters, sender, recipient):
    """Repeaters on the shortest way from sender to recipient over links that carried frames in the
    run (only repeating nodes pass frames on); None when there is none."""
    heard = {}
    for link in links.values():
        if link["delivered"]:
            heard.setdefault(link["from"], set()).add(link["to"])
    reached, frontier, hops = {sender}, [sender], 0
    while frontier:
        following = []
        for node in frontier:
            for other in sorted(heard.get(node, ())):
                if other == recipient:
                    return hops
                if other not in reached and other in repeaters:
                    reached.add(other)
                    following.append(other)
        frontier, hops = following, hops + 1
    return None


def plot_data(messages, nodes, faults):
    """What the page's plots draw: latencies, delivery ratio per distance, utilisation, the faults."""
    by_hops = {}
    for m in messages:
        if m["kind"] == "direct" and m.get("distance") is not None:
            entry = by_hops.setdefault(m["distance"], [0, 0])
            entry[0] += 1
            entry[1] += m["delivered"]
    return {
        "latency_ms": [m["latency_ms"] for m in messages if m["acknowledged"] and m["latency_ms"] is not None],
        "delivery_by_hops": [{"hops": h, "messages": n, "delivered": d, "ratio": round(d / n, 4)}
                             for h, (n, d) in sorted(by_hops.items())],
        "utilisation": {name: n["utilisation_series"] for name, n in nodes.items() if "utilisation_series" in n},
        "faults": [{"at": f["at"], "label": f"{f['do']} {f['target']}"} for f in faults],
    }


def counts(messages, traffic, node_summaries):
    """What a golden run compares: messages delivered and acknowledged, transmissions per kind,
    contacts each node learned."""
    direct = [m for m in messages if m["kind"] == "direct"]
    return {
        "messages": {"direct": len(direct), "delivered": sum(m["delivered"] for m in direct),
                     "acknowledged": sum(bool(m["acknowledged"]) for m in direct),
                     "channel": len(messages) - len(direct),
                     "channel_heard": sum(m["delivered"] for m in messages if m["kind"] == "channel")},
        "transmissions": traffic.by_kind(),
        "contacts": {name: len(s["contacts"]) if s.get("contacts") is not None else None
                     for name, s in sorted(node_summaries.items())},
        "contacts_saved": {name: len(s["contacts_saved"]) for name, s in sorted(node_summaries.items())},
    }


def page(report):
    """report.html: the page with the report's data and the plot module inlined, readable offline."""
    template = (WEB / "report.html").read_text()
    data = json.dumps(report, sort_keys=True).replace("</", "<\\/")
    return (template.replace("{{title}}", html.escape(str(report.get("scenario") or "scenario")))
            .replace("/*{{plot}}*/", (WEB / "plot.js").read_text())
            .replace("{{data}}", data))


def write(folder, report):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "report.json").write_text(json.dumps(report, indent=1, sort_keys=True) + "\n")
    (folder / "report.html").write_text(page(report))
    return folder / "report.json", folder / "report.html"


def page_data(text):
    """The report data a report.html carries (what its plots are drawn from)."""
    start = text.index('<script type="application/json" id="report-data">') + len(
        '<script type="application/json" id="report-data">')
    return json.loads(text[start:text.index("</script>", start)].replace("<\\/", "</"))
