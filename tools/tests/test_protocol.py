import struct
import unittest

from ombrix import fields, protocol
from ombrix.fields import FrameError
from ombrix.protocol import COMMAND, MESSAGES, build, parse

SAMPLE_INTS = {"B": 2, "b": -3, "H": 0xBEEF, "h": -1234, "I": 0xDEADBEEF, "i": -33865143}


def sample_values(row, with_optional=True):
    """A value for every field of a row, chosen so that lengths stay small and signs show."""
    values = {}
    for i, f in enumerate(row.fields):
        if not with_optional and row.optional_from is not None and i >= row.optional_from:
            break
        values[f.name] = sample(f, values)
    return values


def sample(f, values):
    if isinstance(f, fields.When):
        return sample(f.field, values) if f.condition(values) else None
    if isinstance(f, fields.Const):
        return f.value
    if isinstance(f, fields.Int):
        raw = SAMPLE_INTS[f.fmt[1]]
        return raw / f.scale if f.scale else raw
    if isinstance(f, fields.Bytes):
        return bytes((7 * i + 1) & 0xFF for i in range(f.length(values)))
    if isinstance(f, fields.CString):
        return "Näme"[: f.size - 1]
    if isinstance(f, fields.Text):
        return "héllo wörld"
    if isinstance(f, fields.Rest):
        return b"\x01\x02\xff"
    if isinstance(f, fields.Path):
        return b"\xaa\xbb"
    if isinstance(f, fields.Repeated):
        return [(150000, 2500000), (1, 2)]
    raise AssertionError(f"no sample for {f}")


def kind_of(row):
    return COMMAND if row.kind == COMMAND else None


class RoundTripTest(unittest.TestCase):
    def test_every_row_round_trips_with_and_without_its_optional_fields(self):
        for row in MESSAGES:
            for with_optional in (True, False):
                with self.subTest(row=row.name, optional=with_optional):
                    values = sample_values(row, with_optional)
                    frame = build(row.name, **values)
                    self.assertEqual(frame[0], row.code)
                    if row.min_len is not None and not (row.fields and isinstance(row.fields[-1], (fields.Text, fields.Rest))):
                        self.assertGreaterEqual(len(frame), row.min_len)
                    msg = parse(frame, kind_of(row))
                    self.assertEqual(msg.type, row.name)
                    self.assertEqual(msg.extra, b"")
                    for name, value in values.items():
                        self.assertEqual(msg[name], value, name)
                    self.assertEqual(build(row.name, **msg.fields), frame)

    def test_frames_cut_short_do_not_parse(self):
        for row in MESSAGES:
            frame = build(row.name, **sample_values(row, with_optional=False))
            if len(frame) == 1 or isinstance(row.fields[-1], (fields.Text, fields.Rest, fields.Repeated)):
                continue
            with self.subTest(row=row.name):
                with self.assertRaises(FrameError):
                    parse(frame[:-1], kind_of(row))

    def test_every_code_of_a_direction_is_unique_except_sub_coded_layouts(self):
        seen = {}
        for row in MESSAGES:
            key = (row.kind, row.code)
            if key in seen:
                self.assertIsInstance(row.fields[0], fields.Const, row.name)
            seen[key] = row.name
        self.assertEqual(len([r for r in MESSAGES if r.kind == COMMAND]), 58)

    def test_command_constants_are_module_names(self):
        self.assertEqual((protocol.CMD_HELLO, protocol.CMD_PACKET_INJECT, protocol.RSP_DEFAULT_SCOPE), (1, 65, 28))
        self.assertEqual((protocol.EVT_DELIVERED, protocol.EVT_CONTACTS_FULL, protocol.ERR_BAD_ARGUMENT), (0x82, 0x90, 6))


class LayoutTest(unittest.TestCase):
    """Frames laid out byte by byte as the node writes and reads them."""

    def test_contact_record_is_148_bytes_at_the_documented_offsets(self):
        key = bytes(range(32))
        frame = build("RSP_CONTACT", key=key, adv_type=2, flags=1, out_path_len=0xFF, out_path=bytes(64), name="relay",
                      last_advert=0x11223344, lat=51.5, lon=-0.125, lastmod=7)
        self.assertEqual(len(frame), 148)
        self.assertEqual(frame[1:33], key)
        self.assertEqual(frame[33:36], b"\x02\x01\xff")
        self.assertEqual(frame[100:106], b"relay\0")
        self.assertEqual(struct.unpack_from("<IiiI", frame, 132), (0x11223344, 51500000, -125000, 7))
        self.assertEqual(parse(frame).type, "RSP_CONTACT")

    def test_contact_put_of_136_bytes_leaves_position_and_lastmod_out(self):
        frame = build("CMD_CONTACT_PUT", key=bytes(32), name="x")
        self.assertEqual(len(frame), 136)
        msg = parse(frame, COMMAND)
        self.assertNotIn("lat", msg.fields)
        self.assertEqual(msg.out_path_len, 0xFF)

    def test_queued_and_delivered(self):
        q = parse(b"\x06\x01" + struct.pack("<II", 0xA1B2C3D4, 5000))
        self.assertEqual((q.type, q.flood, q.tag, q.timeout_ms), ("RSP_QUEUED", 1, 0xA1B2C3D4, 5000))
        d = parse(b"\x82" + struct.pack("<II", 0xA1B2C3D4, 812))
        self.assertEqual((d.type, d.ack, d.trip_ms), ("EVT_DELIVERED", 0xA1B2C3D4, 812))

    def test_dm_send_layout(self):
        frame = build("CMD_DM_SEND", attempt=1, timestamp=0x01020304, prefix=b"ABCDEF", text="hi")
        self.assertEqual(frame, b"\x02\x00\x01\x04\x03\x02\x01ABCDEFhi")

    def test_signed_direct_message_carries_the_author_prefix_before_the_text(self):
        v3 = b"\x10\xf6\x00\x00ABCDEF\xff\x02" + struct.pack("<I", 9) + b"WXYZ" + b"text"
        msg = parse(v3)
        self.assertEqual((msg.type, msg.snr, msg.path_len, msg.kind, msg.author, msg.text),
                         ("RSP_DM_V3", -2.5, 0xFF, 2, b"WXYZ", "text"))
        plain = parse(b"\x07ABCDEF\x03\x00" + struct.pack("<I", 9) + b"text")
        self.assertEqual((plain.type, plain.author, plain.text, plain.path_len), ("RSP_DM", None, "text", 3))

    def test_node_info_layout(self):
        body = struct.pack("<BbB32siiBBBBIIBB", 1, 20, 22, bytes(range(32)), -33865143, 151209300, 0, 1, 2, 0,
                           869525, 250000, 11, 5)
        msg = parse(b"\x05" + body + b"node one")
        self.assertEqual((msg.tx_power_dbm, msg.lat, msg.lon, msg.freq_khz, msg.bw_hz, msg.sf, msg.cr, msg.name),
                         (20, -33.865143, 151.2093, 869525, 250000, 11, 5, "node one"))

    def test_stats_layouts_are_chosen_by_their_kind(self):
        core = parse(b"\x18\x00" + struct.pack("<HIHB", 4200, 61, 0, 0))
        self.assertEqual((core.kind, core.battery_mv, core.uptime_s), (0, 4200, 61))
        radio = parse(b"\x18\x01" + struct.pack("<hbbII", -117, -70, 40, 3, 4))
        self.assertEqual((radio.noise_floor_dbm, radio.last_rssi_dbm, radio.last_snr), (-117, -70, 10.0))
        packets = parse(b"\x18\x02" + struct.pack("<7I", *range(7)))
        self.assertEqual((packets.recv, packets.recv_errors), (0, 6))
        self.assertEqual(build("RSP_STATS", kind=2, **{k: v for k, v in packets.fields.items() if k != "kind"}),
                         packets.frame)
        with self.assertRaises(FrameError):
            parse(b"\x18\x03")

    def test_trace_sizes_its_snr_bytes_from_the_flags(self):
        frame = b"\x89\x00\x04\x01" + struct.pack("<II", 5, 6) + b"\x11\x22\x33\x44" + b"\x28\x14" + b"\x0c"
        msg = parse(frame)
        self.assertEqual((msg.hashes, msg.hop_snrs, msg.snr), (b"\x11\x22\x33\x44", b"\x28\x14", 3.0))

    def test_paths_take_their_byte_length_from_the_length_byte(self):
        # 2 hashes of 2 bytes, then no inbound path.
        frame = b"\x8d\x00ABCDEF\x42\x01\x02\x03\x04\xff"
        msg = parse(frame)
        self.assertEqual((msg.out_path_len, msg.out_path, msg.in_path_len, msg.in_path), (0x42, b"\x01\x02\x03\x04", 0xFF, b""))
        self.assertEqual(build("CMD_CHANNEL_DATA_SEND", channel=0, path=None, data_type=1, data=b"z"),
                         b"\x3e\x00\xff\x01\x00z")
        with self.assertRaises(ValueError):
            build("CMD_CHANNEL_DATA_SEND", channel=0, path=b"\x01", path_len=0x42, data_type=1)

    def test_repeat_bands_and_default_scope(self):
        msg = parse(b"\x1a" + struct.pack("<II", 150000, 2500000))
        self.assertEqual(msg.bands, [(150000, 2500000)])
        self.assertEqual(parse(b"\x1c").fields, {})
        self.assertEqual(len(build("RSP_DEFAULT_SCOPE", name="#region", key=bytes(16))), 48)
        self.assertEqual(build("CMD_DEFAULT_SCOPE_SET"), b"\x3f")

    def test_builders_refuse_what_does_not_fit(self):
        cases = [
            ("CMD_DM_SEND", dict(timestamp=1, prefix=b"ABCDEF", text="x" * 164)),  # 177 bytes
            ("CMD_DM_SEND", dict(timestamp=1, prefix=b"ABC", text="x")),
            ("CMD_DM_SEND", dict(timestamp=1, text="x")),
            ("CMD_TXPOWER_SET", dict(power_dbm=200)),
            ("CMD_CHANNEL_PUT", dict(channel=1, name="n" * 32, secret=bytes(16))),
            ("CMD_CLOCK_GET", dict(time=1)),
            ("CMD_NOPE", {}),
        ]
        for name, values in cases:
            with self.subTest(name=name, values=values):
                with self.assertRaises(ValueError):
                    build(name, **values)
        self.assertEqual(len(build("CMD_DM_SEND", timestamp=1, prefix=b"ABCDEF", text="x" * 163)), 176)

    def test_unknown_codes_and_empty_frames_do_not_parse(self):
        for frame in (b"", b"\x0f", b"\x91", bytes([44])):
            with self.assertRaises(FrameError):
                parse(frame, COMMAND if frame == bytes([44]) else None)

    def test_trailing_bytes_are_kept_apart(self):
        msg = parse(b"\x09" + struct.pack("<I", 5) + b"zz")
        self.assertEqual((msg.time, msg.extra), (5, b"zz"))


if __name__ == "__main__":
    unittest.main()
