"""A node's whole configuration as JSON: read from a node (`export`) and written to one (`import`).

    {"format": "ombrix-node-config", "version": 1,
     "name": "node1",
     "radio": {"freq_khz": 869618, "bw_hz": 62500, "sf": 8, "cr": 5, "repeat": false},
     "tx_power_dbm": 22, "position": {"lat": 0.0, "lon": 0.0},
     "timing": {"rx_delay_base": 0.0, "airtime_factor": 1.0},
     "settings": {"manual_add": 0, "telemetry_modes": 0, "advert_loc_policy": 0, "multi_acks": 0},
     "autoadd": {"config": 0, "max_hops": 0},
     "channels": [{"slot": 0, "name": "public", "secret": "8b33..."}],
     "contacts": [{"key": "...", "adv_type": 1, "flags": 0, "out_path_len": 255, "out_path": "",
                   "name": "bob", "last_advert": 0, "lat": 0.0, "lon": 0.0}],
     "private_key": "..."}

The private key is there only when asked for: whoever holds it is the node."""

import argparse
import json
import sys

from .cli import CommandError, UsageError, channels, connect, out

FORMAT = "ombrix-node-config"
VERSION = 1
SETTINGS = ("manual_add", "telemetry_modes", "advert_loc_policy", "multi_acks")
CONTACT_FIELDS = ("key", "adv_type", "flags", "out_path_len", "out_path", "name", "last_advert", "lat", "lon")


def add_parsers(sub):
    s = sub.add_parser("export", help="the node's whole configuration as JSON (keys only with --keys)")
    s.add_argument("file", nargs="?", help="write it to this file (default: standard output)")
    s.add_argument("--keys", action="store_true", help="include the node's private key")
    s.set_defaults(run=cmd_export)
    s = sub.add_parser("import", help="set the node's configuration from JSON written by `ombrix export`")
    s.add_argument("file", type=argparse.FileType("r"), help="the JSON file, or - for standard input")
    s.add_argument("--keys", action="store_true", help="also set the private key the file holds")
    s.set_defaults(run=cmd_import)


def read_config(client, keys=False):
    info = client.info
    dev = client.call("CMD_DEVICE_INFO", app_level=3)
    timing = client.call("CMD_TIMING_GET")
    autoadd = client.call("CMD_AUTOADD_GET")
    config = {
        "format": FORMAT, "version": VERSION, "name": info.name,
        "radio": {"freq_khz": info.freq_khz, "bw_hz": info.bw_hz, "sf": info.sf, "cr": info.cr,
                  "repeat": bool(dev.repeat)},
        "tx_power_dbm": info.tx_power_dbm, "position": {"lat": info.lat, "lon": info.lon},
        "timing": {"rx_delay_base": timing.rx_delay_base, "airtime_factor": timing.airtime_factor},
        "settings": {k: info[k] for k in SETTINGS},
        "autoadd": {"config": autoadd.config, "max_hops": autoadd.max_hops},
        "channels": [{"slot": slot, "name": ch.name, "secret": ch.secret.hex()} for slot, ch in channels(client)],
        "contacts": [{k: (v.hex() if isinstance(v, bytes) else v) for k, v in ct.fields.items()
                      if k in CONTACT_FIELDS} for ct in client.contacts()],
    }
    if keys:
        config["private_key"] = client.call("CMD_KEY_EXPORT").private_key.hex()
    return config


def write_config(client, config, keys=False):
    """Sets what the configuration holds, in an order where no step undoes an earlier one; returns
    what was set."""
    if config.get("format") != FORMAT:
        raise UsageError(f"file: not a node configuration written by `ombrix export` (format {config.get('format')!r})")
    if keys and "private_key" not in config:
        raise UsageError("--keys: the file holds no private key (export it with `ombrix export --keys`)")
    done = []

    def step(what, command, /, **fields):
        client.call(command, **fields)
        done.append(what)

    try:
        if "name" in config:
            step("name", "CMD_NAME_SET", name=config["name"])
        if "radio" in config:
            r = config["radio"]
            step("radio", "CMD_RADIO_SET", freq_khz=r["freq_khz"], bw_hz=r["bw_hz"], sf=r["sf"], cr=r["cr"],
                 repeat=1 if r.get("repeat") else 0)
        if "tx_power_dbm" in config:
            step("transmit power", "CMD_TXPOWER_SET", power_dbm=config["tx_power_dbm"])
        if "position" in config:
            step("position", "CMD_POSITION_SET", lat=config["position"]["lat"], lon=config["position"]["lon"])
        if "timing" in config:
            step("timing", "CMD_TIMING_SET", **config["timing"])
        if "settings" in config:
            step("settings", "CMD_MISC_SET", **{k: config["settings"][k] for k in SETTINGS})
        if "autoadd" in config:
            step("auto-add", "CMD_AUTOADD_SET", **config["autoadd"])
        for ch in config.get("channels", []):
            step(f"channel {ch['slot']}", "CMD_CHANNEL_PUT", channel=ch["slot"], name=ch["name"],
                 secret=bytes.fromhex(ch["secret"]))
        for ct in config.get("contacts", []):
            fields = {k: (bytes.fromhex(v) if k in ("key", "out_path") else v) for k, v in ct.items()
                      if k in CONTACT_FIELDS}
            fields["out_path"] = fields.get("out_path", b"").ljust(64, b"\0")
            step(f"contact {ct['name']}", "CMD_CONTACT_PUT", **fields)
        if keys:
            step("private key", "CMD_KEY_IMPORT", private_key=bytes.fromhex(config["private_key"]))
    except CommandError as e:
        raise CommandError.after(e, done) from None
    except (KeyError, TypeError, ValueError) as e:
        raise UsageError(f"file: a value is missing or malformed ({e}); set so far: {', '.join(done) or 'nothing'}") \
            from None
    return done


def cmd_export(args):
    with connect(args) as c:
        text = json.dumps(read_config(c, args.keys), indent=2) + "\n"
    if args.file:
        with open(args.file, "w") as f:
            f.write(text)
        out(f"configuration written to {args.file}" + (" (with the private key: keep it safe)" if args.keys else ""))
    else:
        sys.stdout.write(text)


def cmd_import(args):
    try:
        config = json.load(args.file)
    except ValueError as e:
        raise UsageError(f"file: not JSON: {e}") from None
    finally:
        args.file.close()
    with connect(args) as c:
        done = write_config(c, config, args.keys)
    out(f"set: {', '.join(done)}")
