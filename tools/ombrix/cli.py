"""`ombrix`: the command-line companion of an Ombrix node, and the launcher of a local mesh."""

import argparse
import json
import os
import sys
import time

from . import checks, limits, packets, protocol
from .client import Client, CommandError, ConnectionClosed, NodeError, NodeTimeout
from .delivery import send_message
from .fields import path_byte_length
from .mesh import HOSTS
from .text import hops_of, table

DEFAULT_NODE = "127.0.0.1:5000"
ADVERT_TYPES = {0: "none", 1: "chat", 2: "repeater", 3: "room", 4: "sensor"}


class UsageError(Exception):
    pass


def out(*parts):
    print(*parts, flush=True)


def err(text):
    print(f"ombrix: {text}", file=sys.stderr, flush=True)


# ---- formatting ----

def hexkey(key, n=6):
    return key[:n].hex() if key else "?"


def describe_path(path_len, path):
    if path_len == 0xFF:
        return "flood"
    size = (path_len >> 6) + 1
    hops = [path[i:i + size].hex() for i in range(0, path_byte_length(path_len), size)]
    return f"direct, {len(hops)} hop{'s' if len(hops) != 1 else ''}" + (f" via {','.join(hops)}" if hops else "")


def ago(timestamp, now=None):
    if not timestamp:
        return "never"
    seconds = int((now or time.time()) - timestamp)
    if seconds < 0:
        return "ahead"
    for unit, size in (("d", 86400), ("h", 3600), ("min", 60)):
        if seconds >= size:
            return f"{seconds // size} {unit} ago"
    return f"{seconds} s ago"


def describe_message(msg, names):
    """One readable line for a message frame fetched from the inbox."""
    snr = f", SNR {msg.snr:.2f} dB" if "snr" in msg.fields else ""
    when = time.strftime("%H:%M:%S", time.localtime(msg.timestamp)) if "timestamp" in msg.fields else ""
    if msg.type in ("RSP_DM", "RSP_DM_V3"):
        sender = names.get(msg.prefix.hex(), msg.prefix.hex())
        kind = {1: " (command)", 2: " (signed)"}.get(msg.kind, "")
        return f"[{when}] {sender}{kind}: {msg.text}  ({hops_of(msg.path_len)}{snr})"
    if msg.type in ("RSP_CHANNEL_TEXT", "RSP_CHANNEL_TEXT_V3"):
        return f"[{when}] channel {msg.channel}: {msg.text}  ({hops_of(msg.path_len)}{snr})"
    if msg.type == "RSP_CHANNEL_DATA":
        return f"channel {msg.channel}: data type {msg.data_type}, {len(msg.data)} bytes {msg.data.hex()}{snr}"
    return repr(msg)


def describe_push(msg, names):
    """One readable line for a push."""
    def who(key_or_prefix):
        return names.get(key_or_prefix[:6].hex(), key_or_prefix[:6].hex())

    t = msg.type
    if t == "EVT_ADVERT_KNOWN":
        return f"advert from {who(msg.key)}"
    if t == "EVT_ADVERT_NEW":
        return f"advert from new node {msg.name!r} ({hexkey(msg.key)}, {ADVERT_TYPES.get(msg.adv_type, msg.adv_type)})"
    if t == "EVT_PATH_CHANGED":
        return f"path to {who(msg.key)} changed"
    if t == "EVT_DELIVERED":
        return f"delivered: acknowledgement {msg.ack:08x} after {msg.trip_ms} ms"
    if t == "EVT_INBOX_WAITING":
        return "message waiting"
    if t == "EVT_RX_LOG":
        head = msg.raw[0] if msg.raw else None
        hops = packets.hop_count(msg.raw)
        return (f"heard {packets.describe_header(head)}, {len(msg.raw)} bytes"
                + (f", {hops} hops" if hops is not None else "") + f", SNR {msg.snr:.2f} dB, RSSI {msg.rssi_dbm} dBm")
    if t == "EVT_TRACE":
        snrs = ", ".join(f"{(b - 256 if b > 127 else b) / 4:.2f}" for b in msg.hop_snrs)
        return f"trace {msg.tag:08x} back: hops {msg.hashes.hex()}, SNR per hop [{snrs}] dB, last {msg.snr:.2f} dB"
    if t in ("EVT_LOGIN_OK", "EVT_LOGIN_FAILED"):
        return f"login to {who(msg.prefix)} {'accepted' if t == 'EVT_LOGIN_OK' else 'refused'}"
    if t in ("EVT_STATUS", "EVT_TELEMETRY"):
        return f"{'status' if t == 'EVT_STATUS' else 'telemetry'} from {who(msg.prefix)}: {msg.data.hex()}"
    if t == "EVT_BINARY":
        return f"response {msg.tag:08x}: {msg.data.hex()}"
    if t == "EVT_PATH_PROBE_RESULT":
        return (f"path to {who(msg.prefix)}: out {describe_path(msg.out_path_len, msg.out_path)}, "
                f"back {describe_path(msg.in_path_len, msg.in_path)}")
    if t in ("EVT_RAW_RX", "EVT_CONTROL_RX"):
        return f"{'raw' if t == 'EVT_RAW_RX' else 'control'} data {msg.payload.hex()}, SNR {msg.snr:.2f} dB"
    if t == "EVT_CONTACT_EVICTED":
        return f"contact {who(msg.key)} was overwritten"
    if t == "EVT_CONTACTS_FULL":
        return "contact table full"
    return repr(msg)


def as_json(msg):
    fields = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in msg.fields.items()}
    return json.dumps({"type": msg.type, **fields})


# ---- node access ----

def connect(args):
    """An open client that the node has answered: a node serves one client at a time, so a second
    one hears nothing until the first leaves, and is told so."""
    try:
        c = Client.tcp(args.node, timeout=args.timeout)
    except NodeTimeout as e:
        raise NodeError(str(e)) from None
    except (OSError, ValueError) as e:
        raise NodeError(f"cannot reach a node at {args.node}: {e.strerror if isinstance(e, OSError) and e.strerror else e}") from None
    try:
        c.info = c.hello()
    except NodeTimeout:
        c.close()
        raise NodeError(f"the node at {args.node} accepted the connection but did not answer within "
                        f"{args.timeout:g} s: another client may hold it (a node serves one client at a time)") from None
    except BaseException:
        c.close()
        raise
    return c


def contact_names(client):
    return {c.key[:6].hex(): c.name for c in client.contacts()}


def resolve_contact(client, ref, contacts=None):
    """A contact by name, full key, unique key prefix (hex) or unique name prefix; an ambiguous one
    lists the candidates."""
    contacts = client.contacts() if contacts is None else contacts
    ref_l = ref.lower()
    hex_ref = all(ch in "0123456789abcdef" for ch in ref_l) and len(ref_l) >= 2
    for test in (lambda c: c.name.lower() == ref_l,
                 lambda c: hex_ref and c.key.hex().startswith(ref_l),
                 lambda c: c.name.lower().startswith(ref_l)):
        found = [c for c in contacts if test(c)]
        if len(found) == 1:
            return found[0]
        if len(found) > 1:
            listed = ", ".join(f"{c.name} ({c.key[:6].hex()})" for c in found)
            raise UsageError(f"{ref!r} matches {len(found)} contacts: {listed}; give more of the name or key")
    raise UsageError(f"no contact {ref!r} (see `ombrix contacts`)")


# ---- subcommands ----

def cmd_info(args):
    with connect(args) as c:
        info = c.info
        found = {"name": info.name, "key": info.key.hex(), "freq_khz": info.freq_khz, "bw_hz": info.bw_hz,
                 "sf": info.sf, "cr": info.cr, "tx_power_dbm": info.tx_power_dbm,
                 "max_tx_power_dbm": info.max_tx_power_dbm, "lat": info.lat, "lon": info.lon}
        rows = [
            ("name", info.name),
            ("public key", info.key.hex()),
            ("radio", f"{info.freq_khz / 1000:.3f} MHz, {info.bw_hz / 1000:g} kHz, SF{info.sf}, CR 4/{info.cr}"),
            ("transmit power", f"{info.tx_power_dbm} dBm (at most {info.max_tx_power_dbm})"),
            ("position", f"{info.lat:.6f}, {info.lon:.6f}"),
        ]
        try:
            dev = c.call("CMD_DEVICE_INFO", app_level=3)
            found.update(firmware=dev.firmware, build_date=dev.build_date, protocol_level=dev.protocol_level,
                         board=dev.manufacturer, repeat=bool(dev.repeat))
            rows += [("firmware", f"{dev.firmware} ({dev.build_date}), protocol {dev.protocol_level}"),
                     ("board", dev.manufacturer), ("repeating", "on" if dev.repeat else "off")]
        except CommandError:
            pass
        try:
            clock = c.call("CMD_CLOCK_GET").time
            found["clock"] = clock
            rows.append(("clock", time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(clock))))
        except CommandError:
            pass
        if args.json:
            out(json.dumps(found))
            return
        for k, v in rows:
            out(f"{k + ':':16} {v}")


def contact_json(ct):
    return json.dumps({"name": ct.name, "key": ct.key.hex(), "type": ADVERT_TYPES.get(ct.adv_type, ct.adv_type),
                       "flags": ct.flags, "path": None if ct.out_path_len == 0xFF else
                       ct.out_path[:path_byte_length(ct.out_path_len)].hex(),
                       "last_advert": ct.last_advert, "lat": ct.get("lat"), "lon": ct.get("lon"),
                       "lastmod": ct.get("lastmod")})


def cmd_contacts(args):
    with connect(args) as c:
        contacts = c.contacts()
        if args.json:
            for ct in contacts:
                out(contact_json(ct))
            return
        now = time.time()
        rows = [(ct.name, ADVERT_TYPES.get(ct.adv_type, ct.adv_type), hexkey(ct.key),
                 describe_path(ct.out_path_len, ct.out_path), ago(ct.last_advert, now)) for ct in contacts]
        out(table(rows, ("name", "type", "key", "path", "last advert")) if rows else "no contacts yet")


def cmd_send(args):
    if args.attempts > 4 and len(args.text.encode()) > limits.LATE_ATTEMPT_TEXT_BYTES:
        raise UsageError(f"text: with more than 4 attempts a message has at most {limits.LATE_ATTEMPT_TEXT_BYTES} "
                         f"bytes, not {len(args.text.encode())}")
    with connect(args) as c:
        contact = resolve_contact(c, args.to)
        result = send_message(c, contact, args.text, attempts=args.attempts, flood_after=args.flood_after,
                              min_wait=args.wait, progress=lambda text: out(f"  {text}"))
        if result.delivered:
            out(f"delivered to {contact.name} in {result.trip_ms} ms (round trip measured by the node; "
                f"attempt {result.attempts}, {'flood' if result.flood else 'direct'})")
            return 0
        out(f"not delivered to {contact.name}: no acknowledgement after {result.attempts} attempts "
            f"({result.waited_s:.1f} s)")
        return 1


def cmd_channel(args):
    with connect(args) as c:
        if args.action == "list":
            rows = [(slot, ch.name, ch.secret.hex()) for slot, ch in channels(c)]
            out(table(rows, ("slot", "name", "secret")) if rows else "no channels")
        elif args.action == "send":
            slot, text = split_channel_text(c, args.words)
            c.call("CMD_CHANNEL_TEXT_SEND", channel=slot, timestamp=int(time.time()), text=text)
            out(f"sent on channel {slot}")
        elif args.action == "set":
            c.call("CMD_CHANNEL_PUT", channel=args.slot, name=args.name, secret=args.secret)
            out(f"channel {args.slot} is {args.name!r}")
        else:  # read
            slot = channel_slot(c, args.slot) if args.slot is not None else None
            shown = 0
            for msg in c.inbox():
                if msg.type.startswith("RSP_CHANNEL") and (slot is None or msg.channel == slot):
                    out(describe_message(msg, {}))
                    shown += 1
            if not shown:
                out("no channel messages waiting")


def message_json(msg, names):
    """A message as one JSON object: its fields, and `sender` (the contact's name) for a direct one."""
    fields = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in msg.fields.items()}
    if "prefix" in msg.fields:
        fields["sender"] = names.get(msg.prefix[:6].hex())
    return json.dumps({"type": msg.type, **fields})


def show_messages(messages, names, as_json_lines, stamp=""):
    for msg in messages:
        out(message_json(msg, names) if as_json_lines else f"{stamp}{describe_message(msg, names)}")


def cmd_inbox(args):
    with connect(args) as c:
        names = contact_names(c)
        messages = c.inbox(all=args.all)
        show_messages(messages, names, args.json)
        if not messages and not args.json:
            out(f"no messages waiting (a node keeps at most {limits.OFFLINE_QUEUE} until they are fetched)")


def cmd_listen(args):
    with connect(args) as c:
        names = contact_names(c)
        # In JSON mode the line goes to standard error, so that standard output stays JSON only.
        print(f"listening to {args.node} (Ctrl-C to stop)", file=sys.stderr if args.json else sys.stdout, flush=True)
        try:
            if not args.no_fetch:
                show_messages(c.inbox(all=args.all), names, args.json, time.strftime("%H:%M:%S "))
            for msg in c.pushes(timeout=args.duration):
                stamp = time.strftime("%H:%M:%S")
                out(as_json(msg) if args.json else f"{stamp} {describe_push(msg, names)}")
                if msg.type in ("EVT_ADVERT_NEW", "EVT_ADVERT_KNOWN"):
                    names[msg.key[:6].hex()] = msg.get("name") or names.get(msg.key[:6].hex(), msg.key[:6].hex())
                if msg.type == "EVT_INBOX_WAITING" and not args.no_fetch:
                    show_messages(c.inbox(all=args.all), names, args.json, f"{stamp} ")
        except KeyboardInterrupt:
            return 0
        except ConnectionClosed:
            pass  # the node may go while a fetch is under way as well as between pushes
        if c.closed:
            raise NodeError(f"the node at {args.node} went away (the connection ended)")


def cmd_advert(args):
    with connect(args) as c:
        c.call("CMD_ADVERT_SEND", flood=1 if args.flood else 0)
        out(f"advert sent {'by flood' if args.flood else 'to nodes in range (zero hop)'}")


def on_off(text):
    if text.lower() in ("on", "1", "yes", "true"):
        return 1
    if text.lower() in ("off", "0", "no", "false"):
        return 0
    raise argparse.ArgumentTypeError(f"{text!r} is not on or off")


def cmd_set(args):
    with connect(args) as c:
        what = args.what
        if what == "name":
            c.call("CMD_NAME_SET", name=args.value)
            out(f"name set to {args.value!r}")
        elif what == "position":
            c.call("CMD_POSITION_SET", lat=args.lat, lon=args.lon)
            out(f"position set to {args.lat:.6f}, {args.lon:.6f}")
        elif what == "power":
            c.call("CMD_TXPOWER_SET", power_dbm=args.dbm)
            out(f"transmit power set to {args.dbm} dBm")
        elif what == "radio":
            info = c.hello()
            dev = c.call("CMD_DEVICE_INFO", app_level=3)
            freq = round(args.freq * 1000) if args.freq is not None else info.freq_khz
            bw = round(args.bw * 1000) if args.bw is not None else info.bw_hz
            sf = args.sf if args.sf is not None else info.sf
            cr = args.cr if args.cr is not None else info.cr
            repeat = args.repeat if args.repeat is not None else dev.repeat
            c.call("CMD_RADIO_SET", freq_khz=freq, bw_hz=bw, sf=sf, cr=cr, repeat=repeat)
            out(f"radio set to {freq / 1000:.3f} MHz, {bw / 1000:g} kHz, SF{sf}, CR 4/{cr}, "
                f"repeating {'on' if repeat else 'off'}")
        elif what == "timing":
            current = c.call("CMD_TIMING_GET")
            rx = args.rx_delay if args.rx_delay is not None else current.rx_delay_base
            af = args.airtime_factor if args.airtime_factor is not None else current.airtime_factor
            c.call("CMD_TIMING_SET", rx_delay_base=rx, airtime_factor=af)
            out(f"receive delay base {rx:g}, airtime factor {af:g}")


def trace_hops(client, text):
    """The hops out, as hash bytes: a contact (the path the node knows to it, or the contact itself
    when it is in range), or hops given as hex hashes or contact names ('a1,b2', 'node2,node3')."""
    contacts = client.contacts()
    if "," not in text:
        try:
            contact = resolve_contact(client, text, contacts)
        except UsageError:
            contact = None
        if contact is not None:
            known = contact.out_path[:path_byte_length(contact.out_path_len)] if contact.out_path_len != 0xFF else b""
            return [known[i:i + 1] for i in range(len(known))] + [contact.key[:1]]
    hops = []
    for part in text.split(","):
        part = part.strip()
        try:
            hop = bytes.fromhex(part)
        except ValueError:
            hop = resolve_contact(client, part, contacts).key[:1]
        if len(hop) != 1:
            raise UsageError(f"path: a hop is one hash byte (two hex digits) or a contact, not {part!r}")
        hops.append(hop)
    return hops


def round_trip(hops):
    """Out along the hops and back along them reversed: a trace returns to the node that sent it."""
    return b"".join(hops + hops[-2::-1])


def cmd_trace(args):
    with connect(args) as c:
        hops = trace_hops(c, args.path)
        if not 1 <= len(hops) <= 32:
            raise UsageError(f"path: a trace goes out along 1 to 32 hops, not {len(hops)}")
        names = {n.key[:1].hex(): n.name for n in c.contacts()}
        path = round_trip(hops)
        each = [path[i:i + 1] for i in range(len(path))]
        tag = int.from_bytes(os.urandom(4), "little")
        began = time.monotonic()
        queued = c.call("CMD_TRACE_SEND", tag=tag, auth=0, flags=0, path=path)
        wait = max(queued.timeout_ms / 1000.0, args.wait)
        if not args.json:
            out(f"trace {tag:08x} sent along {','.join(h.hex() for h in each)}, waiting up to {wait:.1f} s")
        try:
            result = c.wait_push("EVT_TRACE", match=lambda m: m.tag == tag, timeout=wait)
        except NodeTimeout:
            out("no trace came back (each hop on the path must be a node that repeats)")
            return 1
        trip_ms = round((time.monotonic() - began) * 1000)
        snrs = [(b - 256 if b > 127 else b) / 4 for b in result.hop_snrs]
        rows = [{"hop": h.hex(), "name": names.get(h.hex()), "snr": snr} for h, snr in zip(each, snrs)]
        if args.json:
            out(json.dumps({"tag": tag, "hops": rows, "last_snr": result.snr, "round_trip_ms": trip_ms}))
            return 0
        for row in rows:
            out(f"  {row['hop']}  {row['name'] or '':12}  SNR {row['snr']:6.2f} dB")
        out(f"  back here     SNR {result.snr:6.2f} dB")
        out(f"round trip {trip_ms} ms")
        return 0


def cmd_stats(args):
    with connect(args) as c:
        core = c.call("CMD_STATS_GET", kind=protocol.STATS_CORE)
        radio = c.call("CMD_STATS_GET", kind=protocol.STATS_RADIO)
        pk = c.call("CMD_STATS_GET", kind=protocol.STATS_PACKETS)
        if args.json:
            merged = {}
            for part, m in (("core", core), ("radio", radio), ("packets", pk)):
                merged[part] = {k: v for k, v in m.fields.items() if k != "kind"}
            out(json.dumps(merged))
            return
        rows = [
            ("uptime", f"{core.uptime_s} s"), ("battery", f"{core.battery_mv} mV"),
            ("queued", core.queued), ("error flags", f"{core.err_flags:#06x}"),
            ("noise floor", f"{radio.noise_floor_dbm} dBm"),
            ("last packet", f"RSSI {radio.last_rssi_dbm} dBm, SNR {radio.last_snr:.2f} dB"),
            ("airtime", f"{radio.tx_air_s} s sending, {radio.rx_air_s} s receiving"),
            ("packets", f"{pk.recv} received ({pk.recv_flood} flood, {pk.recv_direct} direct, "
                        f"{pk.recv_errors} with errors), {pk.sent} sent ({pk.sent_flood} flood, "
                        f"{pk.sent_direct} direct)"),
        ]
        for k, v in rows:
            out(f"{k + ':':14} {v}")


def cmd_mesh(args):
    from .mesh_view import run_mesh
    return run_mesh(args)


def cmd_web(args):
    from .mesh_web import run_web
    return run_web(args)


# ---- arguments ----

class Parser(argparse.ArgumentParser):
    """Reports a bad argument on one line that names the option, with exit status 2."""

    def error(self, message):
        if message.startswith("argument "):
            message = message[len("argument "):]
        err(message)
        self.exit(2)


def build_parser():
    p = Parser(prog="ombrix", description="Talk to an Ombrix companion node, or start a local mesh.")
    p.add_argument("--node", type=checks.node_address, default=os.environ.get("OMBRIX_NODE", DEFAULT_NODE),
                   help=f"the node's companion address, host:port (default $OMBRIX_NODE or {DEFAULT_NODE})")
    p.add_argument("--timeout", type=checks.positive_seconds, default=5.0,
                   help="seconds to wait for each reply (default 5)")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser("info", help="the node's name, key, radio and firmware")
    s.add_argument("--json", action="store_true", help="one JSON object")
    s.set_defaults(run=cmd_info)

    s = sub.add_parser("contacts", help="list the contacts")
    s.add_argument("--json", action="store_true", help="one JSON object a line")
    s.set_defaults(run=cmd_contacts)

    s = sub.add_parser("send", help="send a direct message and wait for its delivery")
    s.add_argument("to", metavar="TO", help="contact name, unique key prefix (hex) or full key")
    s.add_argument("text", metavar="TEXT", type=checks.message_text)
    s.add_argument("--attempts", type=checks.whole(1, 255), default=5, help="attempts before giving up (default 5)")
    s.add_argument("--flood-after", type=checks.whole(0), default=2,
                   help="direct attempts before falling back to flood (default 2)")
    s.add_argument("--wait", type=checks.positive_seconds, default=5.0,
                   help="least seconds to wait for each acknowledgement (default 5)")
    s.set_defaults(run=cmd_send)

    s = sub.add_parser("channel", help="group channels: list, send, read, set")
    s.add_argument("action", choices=["list", "send", "read", "set"])
    s.add_argument("rest", nargs="*", help="send: [SLOT|NAME] TEXT; read: [SLOT|NAME]; set: SLOT NAME SECRET_HEX")
    s.set_defaults(run=cmd_channel)

    s = sub.add_parser("inbox", help="fetch the messages waiting on the node")
    s.add_argument("--json", action="store_true", help="one JSON object a line")
    s.add_argument("--all", action="store_true", help="also copies of a message a retry delivered again")
    s.set_defaults(run=cmd_inbox)

    s = sub.add_parser("listen", help="show pushes as they arrive, one line each")
    s.add_argument("--json", action="store_true", help="one JSON object a line")
    s.add_argument("--no-fetch", action="store_true", help="do not fetch waiting messages")
    s.add_argument("--all", action="store_true", help="also copies of a message a retry delivered again")
    s.add_argument("--duration", type=checks.positive_seconds, default=None,
                   help="stop after this many seconds without a push")
    s.set_defaults(run=cmd_listen)

    s = sub.add_parser("advert", help="send the node's advert")
    s.add_argument("--flood", action="store_true", help="flood it through repeaters (default: zero hop)")
    s.set_defaults(run=cmd_advert)

    s = sub.add_parser("set", help="change name, position, radio, power or timing")
    ss = s.add_subparsers(dest="what", required=True, metavar="SETTING")
    x = ss.add_parser("name")
    x.add_argument("value", metavar="NAME", type=checks.node_name)
    x = ss.add_parser("position")
    x.add_argument("lat", metavar="LAT", type=checks.between(-90, 90, " degrees"))
    x.add_argument("lon", metavar="LON", type=checks.between(-180, 180, " degrees"))
    x = ss.add_parser("power")
    x.add_argument("dbm", metavar="DBM", type=checks.whole(*limits.TX_POWER_DBM, "a power in dBm"))
    x = ss.add_parser("radio")
    x.add_argument("--freq", type=checks.between(*limits.FREQ_MHZ, " MHz"), help="MHz")
    x.add_argument("--bw", type=checks.between(*limits.BW_KHZ, " kHz"), help="kHz")
    x.add_argument("--sf", type=checks.whole(*limits.SF, "a spreading factor"))
    x.add_argument("--cr", type=checks.whole(*limits.CR, "a coding rate denominator"),
                   help="coding rate denominator, 5 to 8")
    x.add_argument("--repeat", type=on_off, help="on or off")
    x = ss.add_parser("timing")
    x.add_argument("--rx-delay", type=checks.between(0, 4294967))
    x.add_argument("--airtime-factor", type=checks.between(0, 4294967))
    s.set_defaults(run=cmd_set)

    s = sub.add_parser("trace", help="send a trace to a contact and back, and show the SNR of each hop")
    s.add_argument("path", help="a contact (name or key prefix), or the hops out as hex hashes or names "
                                "(a1,b2 or node2,node3); the way back is the same hops reversed")
    s.add_argument("--wait", type=checks.positive_seconds, default=15.0,
                   help="least seconds to wait for the trace (default 15)")
    s.add_argument("--json", action="store_true", help="one JSON object")
    s.set_defaults(run=cmd_trace)

    s = sub.add_parser("stats", help="uptime, radio and packet counters")
    s.add_argument("--json", action="store_true", help="one JSON object")
    s.set_defaults(run=cmd_stats)

    s = sub.add_parser("mesh", help="start an ether and N nodes, show them, run until Ctrl-C")
    s.add_argument("--nodes", type=checks.whole(1, limits.MAX_NODES),
                   help="number of nodes (default: those of --topology, else 3)")
    s.add_argument("--line", action="store_true", help="each node hears only its neighbours; the middle ones repeat")
    s.add_argument("--topology", type=checks.json_file, help="topology file (JSON) for the ether")
    s.add_argument("--repeat", default=None,
                   help="ids of repeating nodes, e.g. 2,3 (default with --line: the middle ones)")
    s.add_argument("--dir", type=checks.folder_to_write,
                   help="keep the nodes' files in this folder (default: a temporary one, removed at the end)")
    s.add_argument("--bin-dir", type=checks.bin_folder,
                   help="folder with ombrix-companion and simradio-ether (default: build/bin)")
    s.add_argument("--base-port", type=checks.whole(1, 65535, "a port"),
                   help="node i listens on this port + i - 1 (default: each node takes a free port)")
    s.add_argument("--json", action="store_true", help="print the node table as one JSON object")
    s.add_argument("--seed", type=checks.whole(0), help="seed of the ether's link-loss draws")
    s.add_argument("--quiet", action="store_true", help="no live view of the traffic")
    s.add_argument("--demo", action="store_true",
                   help="exchange adverts and deliver a message from one end to the other")
    s.add_argument("--for", dest="duration", type=checks.positive_seconds,
                   help="stop by itself after this many seconds (of simulated time with --virtual-time)")
    s.add_argument("--virtual-time", action="store_true",
                   help="run on simulated time: the ether's clock moves only as this tool moves it, as fast as "
                        "the nodes go, and the same seed gives the same run")
    s.add_argument("--host", choices=HOSTS, default=None,
                   help="with --virtual-time: all nodes in one mesh-host process (in-process, the default "
                        "when it is built) or each node as a process beside the ether (processes)")
    s.add_argument("--scenario", metavar="FILE",
                   help="run this scenario (nodes, topology and timed actions, JSON) to its end and print "
                        "what was delivered")
    s.add_argument("--report", metavar="DIR",
                   help="with --scenario: write report.json and report.html (messages, airtime, links, faults) here")
    s.add_argument("--step", type=checks.positive_duration, default="100ms",
                   help="with --virtual-time and no scenario: simulated time per step (default 100ms)")
    s.add_argument("--speed", type=checks.positive_seconds,
                   help="with --virtual-time and no scenario: simulated seconds per real second "
                        "(default: as fast as it goes)")
    s.add_argument("--web", metavar="[HOST:]PORT",
                   help="serve the mesh in a browser here (HOST defaults to 127.0.0.1; port 0 picks one)")
    s.set_defaults(run=cmd_mesh)

    s = sub.add_parser("web", help="serve a running mesh in a browser, from its ether log and its nodes")
    s.add_argument("--nodes", required=True, metavar="FILE",
                   help="the nodes: the launcher's addresses file (DIR/mesh.json), or one HOST:PORT a line")
    s.add_argument("--ether-log", metavar="FILE",
                   help="the ether's log, followed as it grows (default: ether.log in the addresses file's folder)")
    s.add_argument("--topology", metavar="FILE", help="the ether's topology file (links and positions)")
    s.add_argument("--capture", metavar="FILE", help="the ether's --pcap file: every packet's fields in the list")
    s.add_argument("--listen", default="127.0.0.1:8765", metavar="[HOST:]PORT",
                   help="where the page is served (default 127.0.0.1:8765)")
    s.add_argument("--virtual-time", action="store_true", help="the log's times are simulated")
    s.add_argument("--watch-only", action="store_true",
                   help="do not connect to the nodes (someone else holds their one connection)")
    s.add_argument("--for", dest="duration", type=checks.positive_seconds, help="stop by itself after this many seconds")
    s.set_defaults(run=cmd_web)

    from . import cli_contacts, cli_requests, node_config  # they build on this module's helpers
    for more in (cli_contacts, cli_requests, node_config):
        more.add_parsers(sub)
    return p


def channel_slot(client, text):
    """A channel by slot number or by name."""
    if text.isdigit():
        slot = int(text)
        if slot >= limits.CHANNEL_SLOTS:
            raise UsageError(f"channel: a slot is from 0 to {limits.CHANNEL_SLOTS - 1}, not {slot}")
        return slot
    found = [slot for slot, ch in channels(client) if ch.name.lower() == text.lower()]
    if not found:
        raise UsageError(f"channel: no channel named {text!r} (see `ombrix channel list`)")
    return found[0]


def split_channel_text(client, words):
    """`[SLOT|NAME] TEXT...` as (slot, text): the first word is a channel when it is a slot number or
    the name of a channel, else the text goes on slot 0."""
    if len(words) > 1:
        first = words[0]
        if first.isdigit() or any(ch.name.lower() == first.lower() for _, ch in channels(client)):
            return channel_slot(client, first), channel_message(words[1:])
    return 0, channel_message(words)


def channel_message(words):
    try:
        return checks.message_text(" ".join(words))
    except argparse.ArgumentTypeError as e:
        raise UsageError(f"channel send: {e}") from None


def channels(client):
    """(slot, RSP_CHANNEL) of every slot that was set."""
    found = []
    for slot in range(limits.CHANNEL_SLOTS):
        ch = client.call("CMD_CHANNEL_GET", channel=slot)
        if ch.name or any(ch.secret):
            found.append((slot, ch))
    return found


def fix_channel_args(args):
    """Splits `channel ACTION REST...` into its values; a slot given by name is looked up later."""
    rest = args.rest
    args.slot = None
    if args.action == "send":
        if not rest:
            raise UsageError("channel send: give a text (channel send [SLOT|NAME] TEXT)")
        args.words = rest
    elif args.action == "read" and rest:
        args.slot = rest[0]
    elif args.action == "set":
        if len(rest) != 3:
            raise UsageError("channel set: give SLOT NAME SECRET_HEX")
        try:
            args.slot = checks.whole(0, limits.CHANNEL_SLOTS - 1, "a slot")(rest[0])
            args.name = checks.node_name(rest[1])
            args.secret = checks.hex_secret(rest[2])
        except argparse.ArgumentTypeError as e:
            raise UsageError(f"channel set: {e}") from None


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        if args.command == "channel":
            fix_channel_args(args)
        return args.run(args) or 0
    except (UsageError, ValueError) as e:
        err(str(e))
        return 2
    except CommandError as e:
        err(str(e))
        return 1
    except NodeError as e:
        err(str(e))
        return 1
    except KeyboardInterrupt:
        return 130
