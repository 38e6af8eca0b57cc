"""The companion protocol: every command, reply and push as one row of MESSAGES, and the error codes.

A row gives the direction, the name, the code, the layout of the body after the code byte (fields
from ombrix.fields) and, for commands, the smallest frame length the node accepts. `build` and
`parse` work from these rows alone, so a new command, reply or push is one more row.

Every name is also a module constant (`CMD_HELLO == 1`, `EVT_DELIVERED == 0x82`, `ERR_NOT_FOUND == 2`).
"""

from .fields import (FRAME_MAX, OPTIONAL, REQUIRED, Bytes, Const, CString, FrameError, I8, I16, I32, Path,
                     Repeated, Rest, Text, U8, U16, U32, When)

COMMAND, REPLY, PUSH = "command", "reply", "push"

KEY = 32
PREFIX = 6


def _key(name="key"):
    return Bytes(name, KEY)


def _prefix(name="prefix"):
    return Bytes(name, PREFIX)


def _reserved(n=1):
    return Bytes("reserved", n, bytes(n)) if n > 1 else U8("reserved", 0)


# The contact record of RSP_CONTACT, EVT_ADVERT_NEW and CMD_CONTACT_PUT (148 bytes with the code).
CONTACT_RECORD = [
    _key(), U8("adv_type", 1), U8("flags", 0), U8("out_path_len", 0xFF), Bytes("out_path", 64, bytes(64)),
    CString("name", 32), U32("last_advert", 0),
    OPTIONAL, I32("lat", scale=1e6), I32("lon", scale=1e6), U32("lastmod"),
]

# Direct-message frames: the author prefix is there only for signed text (kind 2).
_DM_BODY = [
    _prefix(), U8("path_len"), U8("kind", 0), U32("timestamp"),
    When(lambda v: v["kind"] == 2, Bytes("author", 4)), Text("text"),
]
_CHANNEL_BODY = [U8("channel"), U8("path_len"), U8("kind", 0), U32("timestamp"), Text("text")]
_SNR = I8("snr", 0, scale=4)
_V3_HEAD = [_SNR, _reserved(2)]


class Row:
    def __init__(self, kind, name, code, layout=(), min_len=None):
        self.kind, self.name, self.code, self.min_len = kind, name, code, min_len
        self.fields, self.optional_from = [], None
        for f in layout:
            if f is OPTIONAL:
                self.optional_from = len(self.fields)
            else:
                self.fields.append(f)

    def __repr__(self):
        return f"Row({self.name})"


def C(name, code, min_len, *layout):
    return Row(COMMAND, name, code, layout, min_len)


def R(name, code, *layout):
    return Row(REPLY, name, code, layout)


def P(name, code, *layout):
    return Row(PUSH, name, code, layout)


MESSAGES = [
    # Commands: name, code, smallest accepted frame, layout after the code byte.
    C("CMD_HELLO", 1, 8, _reserved(7), Text("app_name", "ombrix")),
    C("CMD_DM_SEND", 2, 14, U8("kind", 0), U8("attempt", 0), U32("timestamp"), _prefix(), Text("text")),
    C("CMD_CHANNEL_TEXT_SEND", 3, 7, U8("kind", 0), U8("channel"), U32("timestamp"), Text("text", "")),
    C("CMD_CONTACT_LIST", 4, 1, OPTIONAL, U32("since")),
    C("CMD_CLOCK_GET", 5, 1),
    C("CMD_CLOCK_SET", 6, 5, U32("time")),
    C("CMD_ADVERT_SEND", 7, 1, OPTIONAL, U8("flood")),
    C("CMD_NAME_SET", 8, 2, Text("name")),
    C("CMD_CONTACT_PUT", 9, 36, *CONTACT_RECORD),
    C("CMD_INBOX_NEXT", 10, 1),
    C("CMD_RADIO_SET", 11, 11, U32("freq_khz"), U32("bw_hz"), U8("sf"), U8("cr"), OPTIONAL, U8("repeat")),
    C("CMD_TXPOWER_SET", 12, 2, I8("power_dbm")),
    C("CMD_PATH_FORGET", 13, 33, _key()),
    C("CMD_POSITION_SET", 14, 9, I32("lat", scale=1e6), I32("lon", scale=1e6), OPTIONAL, I32("alt")),
    C("CMD_CONTACT_DELETE", 15, 33, _key()),
    C("CMD_CONTACT_SHARE", 16, 33, _key()),
    C("CMD_CONTACT_EXPORT", 17, 1, OPTIONAL, _key()),
    C("CMD_CONTACT_IMPORT", 18, 99, Rest("advert")),
    C("CMD_RESTART", 19, 7, Text("confirm", "reboot")),
    C("CMD_POWER_STORAGE_GET", 20, 1),
    C("CMD_TIMING_SET", 21, 9, U32("rx_delay_base", scale=1000), U32("airtime_factor", scale=1000)),
    C("CMD_DEVICE_INFO", 22, 2, U8("app_level", 3)),
    C("CMD_KEY_EXPORT", 23, 1),
    C("CMD_KEY_IMPORT", 24, 65, Bytes("private_key", 64)),
    C("CMD_RAW_SEND", 25, 6, U8("path_len"), Bytes("path", "path_len"), Rest("payload")),
    C("CMD_LOGIN_SEND", 26, 33, _key(), Text("password", "")),
    C("CMD_STATUS_ASK", 27, 33, _key()),
    C("CMD_CONNECTION_CHECK", 28, 33, _key()),
    C("CMD_CONNECTION_END", 29, 33, _key()),
    C("CMD_CONTACT_GET", 30, 33, _key()),
    C("CMD_CHANNEL_GET", 31, 2, U8("channel")),
    C("CMD_CHANNEL_PUT", 32, 50, U8("channel"), CString("name", 32), Bytes("secret", 16)),
    C("CMD_SIGN_BEGIN", 33, 1),
    C("CMD_SIGN_APPEND", 34, 2, Rest("data")),
    C("CMD_SIGN_END", 35, 1),
    C("CMD_TRACE_SEND", 36, 11, U32("tag"), U32("auth", 0), U8("flags", 0), Rest("path")),
    C("CMD_PIN_SET", 37, 5, U32("pin")),
    C("CMD_MISC_SET", 38, 2, U8("manual_add"), OPTIONAL, U8("telemetry_modes"), U8("advert_loc_policy"),
      U8("multi_acks")),
    C("CMD_TELEMETRY_ASK", 39, 4, _reserved(3), OPTIONAL, _key()),
    C("CMD_VARS_GET", 40, 1),
    C("CMD_VAR_SET", 41, 4, Text("setting")),
    C("CMD_HEARD_PATH_GET", 42, 34, _reserved(), _key()),
    C("CMD_TIMING_GET", 43, 1),
    C("CMD_BINARY_ASK", 50, 34, _key(), Rest("data")),
    C("CMD_WIPE", 51, 6, Text("confirm", "reset")),
    C("CMD_PATH_PROBE", 52, 34, _reserved(), _key()),
    C("CMD_SCOPE_SET", 54, 2, U8("mode"), OPTIONAL, Bytes("scope", 16)),
    C("CMD_CONTROL_SEND", 55, 2, Rest("payload")),
    C("CMD_STATS_GET", 56, 2, U8("kind")),
    C("CMD_ANON_ASK", 57, 34, _key(), Rest("data")),
    C("CMD_AUTOADD_SET", 58, 2, U8("config"), OPTIONAL, U8("max_hops")),
    C("CMD_AUTOADD_GET", 59, 1),
    C("CMD_REPEAT_BANDS_GET", 60, 1),
    C("CMD_PATH_HASH_SET", 61, 3, _reserved(), U8("mode")),
    C("CMD_CHANNEL_DATA_SEND", 62, 4, U8("channel"), Path("path", None), U16("data_type"), Rest("data", b"")),
    C("CMD_DEFAULT_SCOPE_SET", 63, 1, OPTIONAL, CString("name", 31), Bytes("key", 16)),
    C("CMD_DEFAULT_SCOPE_GET", 64, 1),
    C("CMD_PACKET_INJECT", 65, 4, U8("priority", 0), Rest("packet")),

    # Replies.
    R("RSP_OK", 0),
    R("RSP_ERROR", 1, U8("error")),
    R("RSP_CONTACT_LIST_BEGIN", 2, U32("count")),
    R("RSP_CONTACT", 3, *CONTACT_RECORD),
    R("RSP_CONTACT_LIST_END", 4, U32("lastmod")),
    R("RSP_NODE_INFO", 5, U8("adv_type", 1), I8("tx_power_dbm"), U8("max_tx_power_dbm", 22), _key(),
      I32("lat", 0, scale=1e6), I32("lon", 0, scale=1e6), U8("multi_acks", 0), U8("advert_loc_policy", 0),
      U8("telemetry_modes", 0), U8("manual_add", 0), U32("freq_khz"), U32("bw_hz"), U8("sf"), U8("cr"),
      Text("name")),
    R("RSP_QUEUED", 6, U8("flood"), U32("tag"), U32("timeout_ms")),
    R("RSP_DM", 7, *_DM_BODY),
    R("RSP_CHANNEL_TEXT", 8, *_CHANNEL_BODY),
    R("RSP_CLOCK", 9, U32("time")),
    R("RSP_INBOX_EMPTY", 10),
    R("RSP_CONTACT_BLOB", 11, Rest("advert")),
    R("RSP_POWER_STORAGE", 12, U16("battery_mv"), U32("storage_used_kb"), U32("storage_total_kb")),
    R("RSP_DEVICE_INFO", 13, U8("protocol_level"), U8("contacts_half"), U8("channels"), U32("ble_pin"),
      CString("build_date", 12), CString("manufacturer", 40), CString("firmware", 20), U8("repeat"),
      U8("path_hash_mode")),
    R("RSP_KEY", 14, Bytes("private_key", 64)),
    R("RSP_DM_V3", 16, *_V3_HEAD, *_DM_BODY),
    R("RSP_CHANNEL_TEXT_V3", 17, *_V3_HEAD, *_CHANNEL_BODY),
    R("RSP_CHANNEL", 18, U8("channel"), CString("name", 32), Bytes("secret", 16)),
    R("RSP_SIGN_READY", 19, _reserved(), U32("max_bytes")),
    R("RSP_SIGNATURE", 20, Bytes("signature", 64)),
    R("RSP_VARS", 21, Text("vars", "")),
    R("RSP_HEARD_PATH", 22, U32("recv_timestamp"), Path("path")),
    R("RSP_TIMING", 23, U32("rx_delay_base", scale=1000), U32("airtime_factor", scale=1000)),
    R("RSP_STATS", 24, Const("kind", 0), U16("battery_mv"), U32("uptime_s"), U16("err_flags"),
      U8("queued")),
    R("RSP_STATS", 24, Const("kind", 1), I16("noise_floor_dbm"), I8("last_rssi_dbm"),
      I8("last_snr", scale=4), U32("tx_air_s"), U32("rx_air_s")),
    R("RSP_STATS", 24, Const("kind", 2), U32("recv"), U32("sent"), U32("sent_flood"), U32("sent_direct"),
      U32("recv_flood"), U32("recv_direct"), U32("recv_errors")),
    R("RSP_AUTOADD", 25, U8("config"), U8("max_hops")),
    R("RSP_REPEAT_BANDS", 26, Repeated("bands", [U32("lower_khz"), U32("upper_khz")])),
    R("RSP_CHANNEL_DATA", 27, *_V3_HEAD, U8("channel"), U8("path_len"), U16("data_type"), U8("data_len"),
      Bytes("data", "data_len")),
    R("RSP_DEFAULT_SCOPE", 28, OPTIONAL, CString("name", 31), Bytes("key", 16)),

    # Pushes.
    P("EVT_ADVERT_KNOWN", 0x80, _key()),
    P("EVT_PATH_CHANGED", 0x81, _key()),
    P("EVT_DELIVERED", 0x82, U32("ack"), U32("trip_ms")),
    P("EVT_INBOX_WAITING", 0x83),
    P("EVT_RAW_RX", 0x84, _SNR, I8("rssi_dbm"), U8("reserved", 0xFF), Rest("payload")),
    P("EVT_LOGIN_OK", 0x85, U8("response6", 0), _prefix(), OPTIONAL, U32("tag"), U8("response7"),
      U8("response12")),
    P("EVT_LOGIN_FAILED", 0x86, _reserved(), _prefix()),
    P("EVT_STATUS", 0x87, _reserved(), _prefix(), Rest("data")),
    P("EVT_RX_LOG", 0x88, _SNR, I8("rssi_dbm"), Rest("raw")),
    P("EVT_TRACE", 0x89, _reserved(), U8("path_len"), U8("flags"), U32("tag"), U32("auth"),
      Bytes("hashes", "path_len"), Bytes("hop_snrs", lambda v: v["path_len"] >> (v["flags"] & 3)), _SNR),
    P("EVT_ADVERT_NEW", 0x8A, *CONTACT_RECORD),
    P("EVT_TELEMETRY", 0x8B, _reserved(), _prefix(), Rest("data")),
    P("EVT_BINARY", 0x8C, _reserved(), U32("tag"), Rest("data")),
    P("EVT_PATH_PROBE_RESULT", 0x8D, _reserved(), _prefix(), Path("out_path"), Path("in_path")),
    P("EVT_CONTROL_RX", 0x8E, _SNR, I8("rssi_dbm"), U8("path_len"), Rest("payload")),
    P("EVT_CONTACT_EVICTED", 0x8F, _key()),
    P("EVT_CONTACTS_FULL", 0x90),
]

ERRORS = {
    1: "ERR_UNSUPPORTED",
    2: "ERR_NOT_FOUND",
    3: "ERR_NO_RESOURCE",
    4: "ERR_WRONG_STATE",
    5: "ERR_STORAGE",
    6: "ERR_BAD_ARGUMENT",
}

# Subcodes of CMD_STATS_GET, CMD_SCOPE_SET and the text kinds of direct messages.
STATS_CORE, STATS_RADIO, STATS_PACKETS = 0, 1, 2
TXT_TYPE_PLAIN, TXT_TYPE_COMMAND, TXT_TYPE_SIGNED = 0, 1, 2

BY_NAME = {}
_BY_CODE = {COMMAND: {}, REPLY: {}, PUSH: {}}
for _row in MESSAGES:
    BY_NAME.setdefault(_row.name, []).append(_row)
    _BY_CODE[_row.kind].setdefault(_row.code, []).append(_row)
    globals()[_row.name] = _row.code
for _code, _name in ERRORS.items():
    globals()[_name] = _code
ERROR_CODES = {name: code for code, name in ERRORS.items()}


def error_name(code):
    return ERRORS.get(code, f"error {code}")


def name_of(code, kind):
    rows = _BY_CODE[kind].get(code)
    return rows[0].name if rows else f"{kind} {code:#04x}"


class Message:
    """A parsed frame: its `type` (the message name), `code`, `direction`, the raw `frame`, any bytes
    past its layout (`extra`), and each field as an attribute or item."""

    def __init__(self, row, fields, frame, extra=b""):
        self.row, self.type, self.code, self.direction = row, row.name, row.code, row.kind
        self.fields, self.frame, self.extra = fields, bytes(frame), extra

    def __getattr__(self, item):
        try:
            return self.__dict__["fields"][item]
        except KeyError:
            raise AttributeError(f"{self.__dict__.get('type')} has no field '{item}'") from None

    def __getitem__(self, item):
        return self.fields[item]

    def get(self, item, default=None):
        return self.fields.get(item, default)

    def __repr__(self):
        shown = ", ".join(f"{k}={_show(v)}" for k, v in self.fields.items())
        return f"{self.type}({shown})"


def _show(v):
    return v.hex() if isinstance(v, bytes) else repr(v)


def _rows(name):
    try:
        return BY_NAME[name]
    except KeyError:
        raise ValueError(f"unknown message {name!r}") from None


def build(name, /, **values):
    """The frame of message `name` (a command, or a reply or push for tests) with the given fields."""
    rows = _rows(name)
    row = rows[0]
    if len(rows) > 1:  # layouts told apart by a sub-code: pick the one whose sub-code was given
        row = next((r for r in rows if values.get(r.fields[0].name) == r.fields[0].default), None)
        if row is None:
            raise ValueError(f"{name}: give '{rows[0].fields[0].name}' as one of "
                             f"{[r.fields[0].default for r in rows]}")
    known = {f.name for f in row.fields} | {f.name + "_len" for f in row.fields if isinstance(f, Path)}
    unknown = set(values) - known
    if unknown:
        raise ValueError(f"{name} has no field {', '.join(sorted(unknown))}")
    out = bytearray([row.code])
    filled = dict(values)
    for i, f in enumerate(row.fields):
        value = values.get(f.name, f.default)
        if row.optional_from is not None and i >= row.optional_from and f.name not in values:
            break
        if value is REQUIRED:
            raise ValueError(f"{name} needs field '{f.name}'")
        filled[f.name] = value
        out += f.write(value, filled)
    if len(out) > FRAME_MAX:
        raise ValueError(f"{name} frame of {len(out)} bytes is longer than {FRAME_MAX}")
    return bytes(out)


def parse(frame, kind=None):
    """Parses a frame from the node (kind None: reply below 0x80, push above) or a command (kind COMMAND).

    Raises FrameError for an empty frame, an unknown code or a body that does not fit its layout."""
    if not frame:
        raise FrameError("empty frame")
    if kind is None:
        kind = PUSH if frame[0] >= 0x80 else REPLY
    rows = _BY_CODE[kind].get(frame[0])
    if not rows:
        raise FrameError(f"unknown {kind} code {frame[0]:#04x}")
    errors = []
    for row in rows:
        try:
            return _parse_row(row, frame)
        except FrameError as e:
            errors.append(str(e))
    raise FrameError(f"{rows[0].name}: {'; '.join(errors)} (frame {bytes(frame).hex()})")


def _parse_row(row, frame):
    values, pos = {}, 1
    for i, f in enumerate(row.fields):
        if row.optional_from is not None and i >= row.optional_from and pos >= len(frame):
            break
        value, pos = f.read(frame, pos, values)
        values[f.name] = value
    return Message(row, values, frame, bytes(frame[pos:]))
