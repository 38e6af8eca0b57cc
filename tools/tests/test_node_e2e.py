"""Every command, reply and push of the library against real nodes on a real ether, over TCP."""

import os
import pathlib
import subprocess
import tempfile
import time
import unittest

from meshcase import AIR_QUIET, EVENT_WAIT, MeshCase, REPLY_WAIT, have_binaries
from ombrix import protocol
from ombrix.client import Client, CommandError, ConnectionClosed, NodeTimeout
from ombrix.mesh import find_bin_dir
from ombrix.protocol import COMMAND, MESSAGES, build

NOT_COMMANDS = [0, 44, 49, 53, 66, 200, 255]


class FrameLengthTest(MeshCase):
    NODES = 1

    def test_every_command_one_byte_short_of_its_minimum_is_unsupported(self):
        (c,) = self.clients
        for row in MESSAGES:
            if row.kind != COMMAND or row.min_len <= 1:
                continue
            with self.subTest(command=row.name):
                reply = c.call_frame(bytes([row.code]) + bytes(row.min_len - 2), timeout=REPLY_WAIT)
                expected = "ERR_UNSUPPORTED"
                if row.name == "CMD_CHANNEL_DATA_SEND":  # a short frame is a bad argument there
                    if reply.error == protocol.ERR_UNSUPPORTED:
                        self.skip_unsupported(CommandError(row.name, reply.error))
                    expected = "ERR_BAD_ARGUMENT"
                self.assertEqual((reply.type, protocol.error_name(reply.error)), ("RSP_ERROR", expected))

    def test_codes_that_are_not_commands_are_unsupported(self):
        (c,) = self.clients
        for code in NOT_COMMANDS:
            with self.subTest(code=code):
                reply = c.call_frame(bytes([code, 0, 0, 0]), timeout=REPLY_WAIT)
                self.assertEqual((reply.type, reply.error), ("RSP_ERROR", protocol.ERR_UNSUPPORTED))


class NodeCommandsTest(MeshCase):
    """Two nodes that hear each other; each test leaves the nodes as it found them where it can."""

    NODES = 2

    def key(self, i):
        key = self.mesh.nodes[i].key
        if key is None:
            self.skipTest("CMD_HELLO is not built into the node yet")
        return key

    def adverts_exchanged(self):
        """Both nodes flood their adverts until each has the other as a contact."""
        a, b = self.clients
        ka, kb = self.key(0), self.key(1)
        cls = type(self)
        if getattr(cls, "_exchanged", False):
            return
        try:
            # One after the other: two nodes sending at once would not hear each other.
            self.call(a, "CMD_ADVERT_SEND", flood=1)
            self.assertIsNotNone(self.knows(b, ka), "node 2 never learned node 1")
            self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
            self.call(b, "CMD_ADVERT_SEND", flood=1)
            self.assertIsNotNone(self.knows(a, kb), "node 1 never learned node 2")
            self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        except CommandError as e:
            self.skip_unsupported(e)
            raise
        cls._exchanged = True

    # ---- start, clock, device ----

    def test_hello_reports_the_node(self):
        a, _ = self.clients
        info = self.call(a, "CMD_HELLO", app_name="tests")
        self.assertEqual((info.type, len(info.key), info.adv_type, info.max_tx_power_dbm), ("RSP_NODE_INFO", 32, 1, 22))
        self.assertEqual((info.sf, info.cr, info.bw_hz, info.freq_khz), (8, 5, 62500, 869618))

    def test_device_info_power_and_storage(self):
        a, _ = self.clients
        dev = self.call(a, "CMD_DEVICE_INFO", app_level=3)
        self.assertEqual((dev.protocol_level, dev.contacts_half, dev.channels, dev.firmware),
                         (13, 175, 40, "v1.17.1"))
        self.assertRegex(dev.build_date, r"^([1-9]|[123][0-9]) [A-Z][a-z]{2} [0-9]{4}$|^unknown$")
        power = self.call(a, "CMD_POWER_STORAGE_GET")
        self.assertEqual((power.type, power.storage_used_kb, power.storage_total_kb), ("RSP_POWER_STORAGE", 0, 0))

    def test_clock_reads_the_host_time_and_moves_only_forward(self):
        a, _ = self.clients
        now = self.call(a, "CMD_CLOCK_GET").time
        self.assertLess(abs(now - time.time()), 60)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_CLOCK_SET", time=now - 3600)
        self.assertEqual(self.call(a, "CMD_CLOCK_SET", time=now + 1).type, "RSP_OK")

    # ---- settings ----

    def test_name_and_position_show_in_hello(self):
        a, _ = self.clients
        self.call(a, "CMD_NAME_SET", name="first")
        self.call(a, "CMD_POSITION_SET", lat=51.5, lon=-0.125)
        info = self.call(a, "CMD_HELLO")
        self.assertEqual((info.name, info.lat, info.lon), ("first", 51.5, -0.125))
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_POSITION_SET", lat=90.000001, lon=0)

    def test_radio_power_and_timing_round_trip(self):
        a, _ = self.clients
        info = self.call(a, "CMD_HELLO")
        self.call(a, "CMD_RADIO_SET", freq_khz=info.freq_khz, bw_hz=info.bw_hz, sf=info.sf, cr=info.cr, repeat=0)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_RADIO_SET", freq_khz=info.freq_khz, bw_hz=info.bw_hz, sf=13, cr=5)
        self.call(a, "CMD_TXPOWER_SET", power_dbm=20)
        self.assertEqual(self.call(a, "CMD_HELLO").tx_power_dbm, 20)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_TXPOWER_SET", power_dbm=23)
        self.call(a, "CMD_TXPOWER_SET", power_dbm=info.tx_power_dbm)
        before = self.call(a, "CMD_TIMING_GET")
        self.call(a, "CMD_TIMING_SET", rx_delay_base=0.5, airtime_factor=1.25)
        t = self.call(a, "CMD_TIMING_GET")
        self.assertEqual((t.rx_delay_base, t.airtime_factor), (0.5, 1.25))
        self.call(a, "CMD_TIMING_SET", rx_delay_base=before.rx_delay_base, airtime_factor=before.airtime_factor)

    def test_switches_pin_autoadd_and_path_hash(self):
        a, _ = self.clients
        self.call(a, "CMD_MISC_SET", manual_add=0, telemetry_modes=0, advert_loc_policy=0, multi_acks=0)
        self.call(a, "CMD_PIN_SET", pin=123456)
        self.assertEqual(self.call(a, "CMD_DEVICE_INFO", app_level=3).ble_pin, 123456)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_PIN_SET", pin=12345)
        self.call(a, "CMD_AUTOADD_SET", config=0x02, max_hops=200)
        auto = self.call(a, "CMD_AUTOADD_GET")
        self.assertEqual((auto.config, auto.max_hops), (0x02, 64))
        self.call(a, "CMD_AUTOADD_SET", config=0, max_hops=0)
        self.call(a, "CMD_PATH_HASH_SET", mode=0)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_PATH_HASH_SET", mode=3)
        self.assertEqual(self.call(a, "CMD_REPEAT_BANDS_GET").bands, [(150000, 2500000)])

    def test_scopes(self):
        a, _ = self.clients
        self.call(a, "CMD_DEFAULT_SCOPE_SET", name="#region", key=bytes(range(16)))
        scope = self.call(a, "CMD_DEFAULT_SCOPE_GET")
        self.assertEqual((scope.name, scope.key), ("#region", bytes(range(16))))
        self.call(a, "CMD_DEFAULT_SCOPE_SET")
        self.assertEqual(self.call(a, "CMD_DEFAULT_SCOPE_GET").fields, {})
        self.call(a, "CMD_SCOPE_SET", mode=0, scope=bytes(range(16)))
        self.call(a, "CMD_SCOPE_SET", mode=0)
        self.assertRefused("ERR_UNSUPPORTED", a, "CMD_SCOPE_SET", mode=2)

    def test_sensor_variables_and_key_export(self):
        a, _ = self.clients
        self.assertEqual(self.call(a, "CMD_VARS_GET").vars, "")
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_VAR_SET", setting="gps:1")
        key = self.call(a, "CMD_KEY_EXPORT").private_key
        self.assertEqual(len(key), 64)
        self.call(a, "CMD_KEY_IMPORT", private_key=key)  # the same identity again
        self.assertEqual(self.call(a, "CMD_HELLO").key, self.key(0))

    # ---- contacts ----

    def test_adverts_make_contacts_that_can_be_read_exported_and_imported(self):
        a, b = self.clients
        self.adverts_exchanged()
        kb = self.key(1)
        record = self.call(a, "CMD_CONTACT_GET", key=kb)
        self.assertEqual((record.type, record.key, record.adv_type), ("RSP_CONTACT", kb, 1))
        blob = self.call(b, "CMD_CONTACT_EXPORT").advert
        self.assertGreaterEqual(len(blob), 98)
        self.assertEqual(self.call(a, "CMD_CONTACT_EXPORT", key=kb).type, "RSP_CONTACT_BLOB")
        self.call(a, "CMD_CONTACT_IMPORT", advert=blob)
        self.call(a, "CMD_CONTACT_SHARE", key=kb)
        heard = self.call(a, "CMD_HEARD_PATH_GET", key=kb)
        self.assertEqual(heard.type, "RSP_HEARD_PATH")

    def test_contact_put_get_forget_and_delete(self):
        a, _ = self.clients
        key = bytes([0x5A]) + bytes(range(31))
        fields = dict(key=key, adv_type=2, flags=0, out_path_len=1, out_path=b"\x7f" + bytes(63), name="made up",
                      last_advert=1000, lat=1.5, lon=-2.25, lastmod=77)
        self.call(a, "CMD_CONTACT_PUT", **fields)
        got = self.call(a, "CMD_CONTACT_GET", key=key)
        for name, value in fields.items():
            self.assertEqual(got[name], value, name)
        self.call(a, "CMD_PATH_FORGET", key=key)
        self.assertEqual(self.call(a, "CMD_CONTACT_GET", key=key).out_path_len, 0xFF)
        self.assertIn(key, [c.key for c in a.contacts(since=76)])
        self.assertNotIn(key, [c.key for c in a.contacts(since=77)])
        self.call(a, "CMD_CONTACT_DELETE", key=key)
        self.assertRefused("ERR_NOT_FOUND", a, "CMD_CONTACT_GET", key=key)
        self.assertRefused("ERR_NOT_FOUND", a, "CMD_CONTACT_DELETE", key=key)

    # ---- messages ----

    def test_direct_message_is_acknowledged_and_fetched_from_the_inbox(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        self.call(b, "CMD_DEVICE_INFO", app_level=3)
        sent_at = int(time.time())
        q = self.call(a, "CMD_DM_SEND", timestamp=sent_at, prefix=self.key(1)[:6], text="hello two")
        self.assertEqual(q.type, "RSP_QUEUED")
        self.assertNotEqual(q.tag, 0)
        delivered = a.wait_push("EVT_DELIVERED", match=lambda m: m.ack == q.tag, timeout=EVENT_WAIT)
        self.assertGreater(delivered.trip_ms, 0)
        b.wait_push("EVT_INBOX_WAITING", timeout=EVENT_WAIT)
        got = [m for m in b.inbox() if m.type == "RSP_DM_V3"]
        self.assertIn(("hello two", self.key(0)[:6], sent_at, 0), [(m.text, m.prefix, m.timestamp, m.kind) for m in got])
        self.assertEqual(self.call(b, "CMD_INBOX_NEXT").type, "RSP_INBOX_EMPTY")

    def test_a_flood_teaches_the_sender_a_path(self):
        self.need_pushes()
        a, _ = self.clients
        self.adverts_exchanged()
        kb = self.key(1)
        self.call(a, "CMD_PATH_FORGET", key=kb)
        q = self.call(a, "CMD_DM_SEND", timestamp=int(time.time()), prefix=kb[:6], text="find me")
        self.assertEqual(q.flood, 1)
        a.wait_push("EVT_PATH_CHANGED", match=lambda m: m.key == kb, timeout=EVENT_WAIT)
        self.assertEqual(self.call(a, "CMD_CONTACT_GET", key=kb).out_path_len, 0, "next to each other: no hops")

    def test_messages_keep_the_older_layouts_below_level_3(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        self.call(b, "CMD_DEVICE_INFO", app_level=2)
        self.addCleanup(b.call, "CMD_DEVICE_INFO", app_level=3)
        q = self.call(a, "CMD_DM_SEND", timestamp=int(time.time()), prefix=self.key(1)[:6], text="old style")
        a.wait_push("EVT_DELIVERED", match=lambda m: m.ack == q.tag, timeout=EVENT_WAIT)
        self.call(a, "CMD_CHANNEL_TEXT_SEND", channel=0, timestamp=int(time.time()), text="old channel")
        found = self.collect(b, ("RSP_DM", "RSP_CHANNEL_TEXT"))
        self.assertEqual(found["RSP_DM"].text, "old style")
        self.assertTrue(found["RSP_CHANNEL_TEXT"].text.endswith("old channel"))

    def test_an_advert_of_a_node_not_added_comes_whole_and_can_be_added(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        ka = self.key(0)
        self.call(b, "CMD_MISC_SET", manual_add=1)
        self.addCleanup(b.call, "CMD_MISC_SET", manual_add=0)
        self.call(b, "CMD_CONTACT_DELETE", key=ka)
        self.call(a, "CMD_ADVERT_SEND")
        new = b.wait_push("EVT_ADVERT_NEW", match=lambda m: m.key == ka, timeout=EVENT_WAIT)
        self.assertNotIn(ka, [c.key for c in b.contacts()])
        self.call(b, "CMD_CONTACT_PUT", **new.fields)
        self.assertEqual(self.call(b, "CMD_CONTACT_GET", key=ka).name, new.name)

    def test_telemetry_and_binary_requests_are_answered_when_granted(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        kb = self.key(1)
        self.call(b, "CMD_MISC_SET", manual_add=0, telemetry_modes=2)
        self.addCleanup(b.call, "CMD_MISC_SET", manual_add=0, telemetry_modes=0)
        self.call(a, "CMD_TELEMETRY_ASK", key=kb)
        t = a.wait_push("EVT_TELEMETRY", match=lambda m: m.prefix == kb[:6], timeout=EVENT_WAIT)
        self.assertEqual(t.data[:4], b"\x01\x74\x01\xa4", "battery voltage on channel 1")
        self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        q = self.call(a, "CMD_BINARY_ASK", key=kb, data=b"\x03\x00")  # a telemetry request as raw data
        answer = a.wait_push("EVT_BINARY", match=lambda m: m.tag == q.tag, timeout=EVENT_WAIT)
        self.assertEqual(answer.data[:4], b"\x01\x74\x01\xa4")

    def test_command_text_is_queued_with_tag_zero(self):
        a, _ = self.clients
        self.adverts_exchanged()
        q = self.call(a, "CMD_DM_SEND", kind=1, timestamp=0, prefix=self.key(1)[:6], text="status")
        self.assertEqual(q.tag, 0)
        self.assertRefused("ERR_NOT_FOUND", a, "CMD_DM_SEND", kind=5, timestamp=0, prefix=b"\xee" * 6, text="x")

    def test_channel_text_and_data_reach_the_other_node(self):
        self.need_pushes()
        a, b = self.clients
        secret = bytes(range(100, 116))
        for c in (a, b):
            self.call(c, "CMD_CHANNEL_PUT", channel=3, name="#tests", secret=secret)
        ch = self.call(b, "CMD_CHANNEL_GET", channel=3)
        self.assertEqual((ch.name, ch.secret), ("#tests", secret))
        self.call(b, "CMD_DEVICE_INFO", app_level=3)
        self.call(a, "CMD_CHANNEL_TEXT_SEND", channel=3, timestamp=int(time.time()), text="to everyone")
        self.call(a, "CMD_CHANNEL_DATA_SEND", channel=3, path=None, data_type=7, data=b"\x01\x02")
        found = self.collect(b, ("RSP_CHANNEL_TEXT_V3", "RSP_CHANNEL_DATA"))
        self.assertEqual((found["RSP_CHANNEL_TEXT_V3"].channel, found["RSP_CHANNEL_TEXT_V3"].text[-11:]), (3, "to everyone"))
        self.assertEqual((found["RSP_CHANNEL_DATA"].data_type, found["RSP_CHANNEL_DATA"].data), (7, b"\x01\x02"))
        self.assertRefused("ERR_NOT_FOUND", a, "CMD_CHANNEL_GET", channel=40)

    # ---- requests, paths, raw data ----

    def repeating(self, client, on):
        info = self.call(client, "CMD_HELLO")
        self.call(client, "CMD_RADIO_SET", freq_khz=info.freq_khz, bw_hz=info.bw_hz, sf=info.sf, cr=info.cr,
                  repeat=int(on))
        if on:
            self.addCleanup(self.repeating, client, False)

    def test_trace_comes_back_with_the_snr_of_each_hop(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        self.repeating(b, True)  # the trace's one hop sends it back
        q = self.call(a, "CMD_TRACE_SEND", tag=0x1234, auth=0, flags=0, path=self.key(1)[:1])
        self.assertEqual((q.flood, q.tag), (0, 0x1234))
        trace = a.wait_push("EVT_TRACE", match=lambda m: m.tag == 0x1234, timeout=EVENT_WAIT)
        self.assertEqual((trace.hashes, len(trace.hop_snrs)), (self.key(1)[:1], 1))

    def test_path_probe_reports_both_paths(self):
        self.need_pushes()
        a, b = self.clients
        self.adverts_exchanged()
        # The probe is a telemetry request: the other node answers when it grants base telemetry.
        self.call(b, "CMD_MISC_SET", manual_add=0, telemetry_modes=2)
        self.addCleanup(b.call, "CMD_MISC_SET", manual_add=0, telemetry_modes=0)
        q = self.call(a, "CMD_PATH_PROBE", key=self.key(1))
        self.assertEqual(q.type, "RSP_QUEUED")
        result = a.wait_push("EVT_PATH_PROBE_RESULT", timeout=EVENT_WAIT)
        self.assertEqual(result.prefix, self.key(1)[:6])

    def test_requests_are_queued(self):
        a, _ = self.clients
        self.adverts_exchanged()
        kb = self.key(1)
        for name, fields in (("CMD_STATUS_ASK", {}), ("CMD_TELEMETRY_ASK", {"key": kb}),
                             ("CMD_BINARY_ASK", {"data": b"\x03\x00"}), ("CMD_ANON_ASK", {"data": b"\x01"}),
                             ("CMD_LOGIN_SEND", {"password": "secret"})):
            with self.subTest(command=name):
                fields.setdefault("key", kb)
                self.assertEqual(self.call(a, name, **fields).type, "RSP_QUEUED")
        self.assertRefused("ERR_NOT_FOUND", a, "CMD_CONNECTION_CHECK", key=kb)
        self.call(a, "CMD_CONNECTION_END", key=kb)

    def test_raw_control_and_injected_packets_reach_the_other_node(self):
        self.need_pushes()
        a, b = self.clients
        self.call(a, "CMD_RAW_SEND", path_len=0, path=b"", payload=b"\xde\xad\xbe\xef")
        raw = b.wait_push("EVT_RAW_RX", timeout=EVENT_WAIT)
        self.assertEqual(raw.payload, b"\xde\xad\xbe\xef")
        self.call(a, "CMD_CONTROL_SEND", payload=b"\x81\x02\x03")
        control = b.wait_push("EVT_CONTROL_RX", timeout=EVENT_WAIT)
        self.assertEqual(control.payload, b"\x81\x02\x03")
        advert = self.call(a, "CMD_CONTACT_EXPORT").advert
        self.call(a, "CMD_PACKET_INJECT", priority=1, packet=advert)
        log = b.wait_push("EVT_RX_LOG", match=lambda m: m.raw == advert, timeout=EVENT_WAIT)
        self.assertLess(log.rssi_dbm, 0)

    def test_self_telemetry_and_stats(self):
        a, _ = self.clients
        try:
            t = a.self_telemetry(timeout=REPLY_WAIT)
        except CommandError as e:
            self.skip_unsupported(e)
            raise
        self.assertEqual((t.type, t.prefix, t.data[:4]), ("EVT_TELEMETRY", self.key(0)[:6], b"\x01\x74\x01\xa4"))
        core = self.call(a, "CMD_STATS_GET", kind=protocol.STATS_CORE)
        self.assertEqual((core.kind, core.queued), (0, 0))
        radio = self.call(a, "CMD_STATS_GET", kind=protocol.STATS_RADIO)
        self.assertLess(radio.noise_floor_dbm, 0)
        packets = self.call(a, "CMD_STATS_GET", kind=protocol.STATS_PACKETS)
        self.assertGreaterEqual(packets.sent, packets.sent_flood)
        self.assertRefused("ERR_BAD_ARGUMENT", a, "CMD_STATS_GET", kind=3)

    def test_signing(self):
        a, _ = self.clients
        ready = self.call(a, "CMD_SIGN_BEGIN")
        self.assertEqual(ready.max_bytes, 8192)
        self.call(a, "CMD_SIGN_APPEND", data=b"x" * 100)
        self.assertEqual(len(self.call(a, "CMD_SIGN_END").signature), 64)
        self.assertRefused("ERR_WRONG_STATE", a, "CMD_SIGN_END")


class EndingCommandsTest(MeshCase):
    """Restart and wipe end the node's process without an answer that arrives."""

    NODES = 2

    def ends_without_answer(self, client, node, name, **fields):
        try:
            reply = client.call_frame(build(name, **fields), timeout=3.0)
        except (NodeTimeout, ConnectionClosed):
            reply = None
        if reply is not None:
            self.skip_unsupported(CommandError(name, reply.error) if reply.type == "RSP_ERROR" else None)
            self.fail(f"{name} was answered {reply}")
        try:
            node.process.wait(EVENT_WAIT)
        except subprocess.TimeoutExpired:
            self.fail(f"{name} did not end the node")
        self.assertEqual(node.process.returncode, 0)

    def test_restart_needs_its_word_then_ends_the_process(self):
        c, node = self.clients[0], self.mesh.nodes[0]
        self.assertRefused("ERR_UNSUPPORTED", c, "CMD_RESTART", confirm="reboo")
        self.ends_without_answer(c, node, "CMD_RESTART")

    def test_wipe_erases_the_files_and_ends_the_process(self):
        c, node = self.clients[1], self.mesh.nodes[1]
        self.assertRefused("ERR_UNSUPPORTED", c, "CMD_WIPE", confirm="rese")
        self.ends_without_answer(c, node, "CMD_WIPE")
        self.assertEqual([p for p in node.fsdir.rglob("*") if p.is_file()], [])


@unittest.skipUnless(have_binaries(), "ombrix-companion is not built (set OMBRIX_BIN_DIR)")
class StandardStreamsTest(unittest.TestCase):
    """A node as a child process, its frames on its standard streams among the lines it prints."""

    def test_calls_over_a_childs_standard_streams(self):
        with tempfile.TemporaryDirectory() as fsdir:
            env = dict(os.environ, TAMRIN_ETHER="", TAMRIN_NODE_ID="1")
            env.pop("OMBRIX_SERIAL_LISTEN", None)
            argv = [str(find_bin_dir() / "ombrix-companion"), "--fsdir", fsdir]
            with Client.process(argv, env=env, timeout=REPLY_WAIT) as c:
                replies = [c.call_frame(build(name)) for name in ("CMD_CLOCK_GET", "CMD_HELLO", "CMD_CLOCK_GET")]
                self.assertIn(replies[0].type, ("RSP_CLOCK", "RSP_ERROR"))
                self.assertIn(replies[1].type, ("RSP_NODE_INFO", "RSP_ERROR"))
                self.assertEqual(replies[2].type, replies[0].type)
                self.assertGreater(c._decoder.skipped, 0, "the banner comes first, outside any frame")


class CoverageTest(unittest.TestCase):
    def test_every_command_is_exercised_here(self):
        source = pathlib.Path(__file__).read_text()
        helpers = {"CMD_CONTACT_LIST": ".contacts("}
        missing = [r.name for r in MESSAGES
                   if r.kind == COMMAND and helpers.get(r.name, f'"{r.name}"') not in source]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
