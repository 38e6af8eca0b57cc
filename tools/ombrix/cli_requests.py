"""`ombrix login`, `status`, `telemetry` and `reboot`: requests to a remote node answered later by
a push, the node's own telemetry, and the restart of the node itself."""

import json

from . import checks
from .cli import NodeTimeout, connect, out, resolve_contact

LPP_TYPES = {  # type: (name, bytes, scale, signed, unit)
    103: ("temperature", 2, 10, True, "°C"),
    104: ("humidity", 1, 2, False, "%"),
    115: ("pressure", 2, 10, False, "hPa"),
    116: ("voltage", 2, 100, False, "V"),
    117: ("current", 2, 1000, False, "A"),
}
LPP_GPS = 136


def add_parsers(sub):
    s = sub.add_parser("login", help="log in to a remote node (a repeater or room server) and wait for its answer")
    s.add_argument("to", metavar="CONTACT", help="name, unique key prefix (hex) or full key")
    s.add_argument("password", nargs="?", default="")
    _wait_option(s)
    s.set_defaults(run=cmd_login)
    s = sub.add_parser("status", help="ask a remote node for its status and wait for it")
    s.add_argument("to", metavar="CONTACT", help="name, unique key prefix (hex) or full key")
    _wait_option(s)
    s.set_defaults(run=cmd_status)
    s = sub.add_parser("telemetry", help="the telemetry of this node, or of a contact")
    s.add_argument("to", metavar="CONTACT", nargs="?", help="name, unique key prefix (hex) or full key")
    _wait_option(s)
    s.add_argument("--json", action="store_true", help="one JSON object")
    s.set_defaults(run=cmd_telemetry)
    s = sub.add_parser("reboot", help="restart the node (its program ends; a launcher starts it again)")
    s.set_defaults(run=cmd_reboot)


def _wait_option(parser):
    parser.add_argument("--wait", type=checks.positive_seconds, default=30.0,
                        help="least seconds to wait for the answer (default 30)")


def _answer(client, queued, name, match, wait):
    try:
        return client.wait_push(name, match=match, timeout=max(queued.timeout_ms / 1000.0, wait))
    except NodeTimeout:
        return None


def cmd_login(args):
    with connect(args) as c:
        contact = resolve_contact(c, args.to)
        queued = c.call("CMD_LOGIN_SEND", key=contact.key, password=args.password)
        prefix = contact.key[:6]
        answer = _answer(c, queued, ("EVT_LOGIN_OK", "EVT_LOGIN_FAILED"), lambda m: m.prefix == prefix, args.wait)
        if answer is None:
            out(f"no answer from {contact.name} within {args.wait:g} s")
            return 1
        if answer.type == "EVT_LOGIN_FAILED":
            out(f"{contact.name} refused the login")
            return 1
        out(f"logged in to {contact.name}")


def cmd_status(args):
    with connect(args) as c:
        contact = resolve_contact(c, args.to)
        queued = c.call("CMD_STATUS_ASK", key=contact.key)
        answer = _answer(c, queued, "EVT_STATUS", lambda m: m.prefix == contact.key[:6], args.wait)
        if answer is None:
            out(f"no status from {contact.name} within {args.wait:g} s")
            return 1
        out(f"status of {contact.name}: {len(answer.data)} bytes {answer.data.hex()}")


def decode_lpp(data):
    """Cayenne LPP readings as (channel, name, value, unit); an unknown type ends the decoding."""
    readings, pos = [], 0
    while pos + 2 <= len(data):
        channel, kind = data[pos], data[pos + 1]
        pos += 2
        if kind == LPP_GPS and pos + 9 <= len(data):
            lat, lon, alt = (int.from_bytes(data[pos + i:pos + i + 3], "big", signed=True) for i in (0, 3, 6))
            readings.append((channel, "position", f"{lat / 1e4:.4f}, {lon / 1e4:.4f}, {alt / 100:g} m", ""))
            pos += 9
            continue
        if kind not in LPP_TYPES or pos + LPP_TYPES[kind][1] > len(data):
            readings.append((channel, f"type {kind}", data[pos:].hex(), ""))
            break
        name, size, scale, signed, unit = LPP_TYPES[kind]
        readings.append((channel, name, int.from_bytes(data[pos:pos + size], "big", signed=signed) / scale, unit))
        pos += size
    return readings


def cmd_telemetry(args):
    with connect(args) as c:
        if args.to is None:
            who, answer = c.info.name, c.self_telemetry()
        else:
            contact = resolve_contact(c, args.to)
            queued = c.call("CMD_TELEMETRY_ASK", key=contact.key)
            who = contact.name
            answer = _answer(c, queued, "EVT_TELEMETRY", lambda m: m.prefix == contact.key[:6], args.wait)
            if answer is None:
                out(f"no telemetry from {who} within {args.wait:g} s")
                return 1
        readings = decode_lpp(answer.data)
        if args.json:
            out(json.dumps({"node": who, "data": answer.data.hex(),
                            "readings": [{"channel": ch, "name": n, "value": v, "unit": u} for ch, n, v, u in readings]}))
            return 0
        out(f"telemetry of {who}:")
        for channel, name, value, unit in readings:
            out(f"  channel {channel}: {name} {value:g} {unit}".rstrip() if isinstance(value, float) else
                f"  channel {channel}: {name} {value}")


def cmd_reboot(args):
    with connect(args) as c:
        c.send_only("CMD_RESTART", confirm="reboot")
    out(f"the node at {args.node} restarts (it does not answer a restart)")
