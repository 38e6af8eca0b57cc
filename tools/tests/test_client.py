"""The client against a scripted node on a loopback socket: replies, errors, time-outs, pushes."""

import socket
import struct
import threading
import unittest

from ombrix import framing, protocol
from ombrix.client import BadFrame, Client, CommandError, ConnectionClosed, NodeTimeout
from ombrix.delivery import send_message

WAIT = 10.0


class ScriptedNode:
    """Accepts one client; `script(frame)` returns the list of frames to answer each command with."""

    def __init__(self, script):
        self.script = script
        self.received = []
        self.connected = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.addr = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        conn, _ = self._listener.accept()
        self.conn = conn
        self.connected.set()
        decoder = framing.FrameDecoder(framing.TO_NODE)
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                for frame in decoder.feed(data):
                    self.received.append(frame)
                    for answer in self.script(frame):
                        conn.sendall(framing.encode(answer, framing.FROM_NODE))

    def close(self):
        self._listener.close()


class ClientTest(unittest.TestCase):
    def start(self, script, timeout=0.5):
        self.node = ScriptedNode(script)
        self.client = Client.tcp(self.node.addr, timeout=timeout)
        self.addCleanup(self.client.close)
        self.addCleanup(self.node.close)
        return self.client

    def test_a_call_returns_its_parsed_reply(self):
        c = self.start(lambda f: [b"\x09" + struct.pack("<I", 1234)])
        self.assertEqual(c.call("CMD_CLOCK_GET").time, 1234)
        self.assertEqual(self.node.received, [b"\x05"])

    def test_rsp_error_raises_the_error_by_name(self):
        c = self.start(lambda f: [b"\x01\x02"])
        with self.assertRaises(CommandError) as e:
            c.call("CMD_CONTACT_GET", key=bytes(32))
        self.assertEqual((e.exception.code, e.exception.error, e.exception.command), (2, "ERR_NOT_FOUND", "CMD_CONTACT_GET"))
        self.assertIn("ERR_NOT_FOUND", str(e.exception))

    def test_a_silent_node_times_out_and_a_late_reply_does_not_answer_the_next_call(self):
        answers = iter([[], [b"\x09" + struct.pack("<I", 1)], [b"\x09" + struct.pack("<I", 2)]])
        c = self.start(lambda f: next(answers))
        with self.assertRaises(NodeTimeout) as e:
            c.call("CMD_CLOCK_GET", timeout=0.2)
        self.assertIn("CMD_CLOCK_GET", str(e.exception))
        # The second command's reply arrives while nobody waits; the third call must get its own.
        c.call_frame(protocol.build("CMD_CLOCK_GET"), timeout=WAIT)
        self.assertEqual(c.call("CMD_CLOCK_GET", timeout=WAIT).time, 2)

    def test_a_reply_that_does_not_parse_is_a_bad_frame(self):
        c = self.start(lambda f: [b"\x09\x01"])
        with self.assertRaises(BadFrame):
            c.call("CMD_CLOCK_GET", timeout=WAIT)

    def test_pushes_reach_callbacks_the_iterator_and_wait_push_between_replies(self):
        delivered = b"\x82" + struct.pack("<II", 7, 300)
        c = self.start(lambda f: [b"\x83", delivered, b"\x00"])
        seen = []
        c.on_push(lambda m: seen.append(m.type))
        c.call("CMD_ADVERT_SEND", timeout=WAIT)
        d = c.wait_push("EVT_DELIVERED", match=lambda m: m.ack == 7, timeout=WAIT)
        self.assertEqual(d.trip_ms, 300)
        self.assertEqual([m.type for m in c.pushes(timeout=0.1)], ["EVT_INBOX_WAITING"])
        self.assertEqual(seen, ["EVT_INBOX_WAITING", "EVT_DELIVERED"])
        with self.assertRaises(NodeTimeout):
            c.wait_push("EVT_DELIVERED", timeout=0.1)

    def test_ignored_pushes_reach_nobody(self):
        rx_log = b"\x88\x28\xba" + b"frame"
        c = self.start(lambda f: [rx_log, b"\x83", b"\x00"])
        seen = []
        c.on_push(lambda m: seen.append(m.type))
        c.ignore_pushes("EVT_RX_LOG")
        c.call("CMD_ADVERT_SEND", timeout=WAIT)
        self.assertEqual([m.type for m in c.pushes(timeout=0.1)], ["EVT_INBOX_WAITING"])
        self.assertEqual(seen, ["EVT_INBOX_WAITING"])

    def test_contact_stream_and_inbox_drain(self):
        record = protocol.build("RSP_CONTACT", key=b"K" * 32, name="far", lat=0, lon=0, lastmod=5)
        dm = protocol.build("RSP_DM_V3", prefix=b"ABCDEF", path_len=2, timestamp=1, text="hi")
        inbox = iter([[dm], [b"\x0a"]])

        def script(f):
            if f[0] == protocol.CMD_CONTACT_LIST:
                return [b"\x02" + struct.pack("<I", 2), record, record, b"\x04" + struct.pack("<I", 5)]
            return next(inbox)

        c = self.start(script, timeout=WAIT)
        self.assertEqual([x.name for x in c.contacts()], ["far", "far"])
        self.assertEqual([m.text for m in c.inbox()], ["hi"])

    def test_self_telemetry_is_answered_with_a_push_code(self):
        c = self.start(lambda f: [b"\x8b\x00ABCDEF\x01\x74\x01\xa4"], timeout=WAIT)
        t = c.self_telemetry()
        self.assertEqual((t.type, t.prefix, t.data), ("EVT_TELEMETRY", b"ABCDEF", b"\x01\x74\x01\xa4"))

    def test_a_closed_connection_is_reported(self):
        c = self.start(lambda f: [], timeout=WAIT)
        self.assertTrue(self.node.connected.wait(WAIT))
        self.node.conn.shutdown(socket.SHUT_RDWR)
        with self.assertRaises(ConnectionClosed):
            c.wait_push("EVT_DELIVERED", timeout=WAIT)
        with self.assertRaises(ConnectionClosed):
            c.call("CMD_CLOCK_GET")


class DeliveryTest(ClientTest):
    """send_message against a node whose acknowledgements are scripted."""

    CONTACT = protocol.parse(protocol.build("RSP_CONTACT", key=b"K" * 32, name="far", out_path_len=1,
                                            out_path=b"\x4b" + bytes(63), lat=0, lon=0, lastmod=0))

    def queued(self, frame, flood):
        attempt = frame[2]
        return b"\x06" + bytes([flood]) + struct.pack("<II", 100 + attempt, 10)

    def test_two_direct_attempts_then_the_path_is_forgotten_and_a_flood_follows(self):
        c = self.start(lambda f: [self.queued(f, 0)] if f[0] == protocol.CMD_DM_SEND else [b"\x00"], timeout=WAIT)
        result = send_message(c, self.CONTACT, "hi", attempts=3, flood_after=2, min_wait=0.05)
        self.assertFalse(result.delivered)
        sent = [(f[0], f[2]) if f[0] == protocol.CMD_DM_SEND else (f[0],) for f in self.node.received]
        self.assertEqual(sent, [(protocol.CMD_DM_SEND, 0), (protocol.CMD_DM_SEND, 1), (protocol.CMD_PATH_FORGET,),
                                (protocol.CMD_DM_SEND, 2)])
        timestamps = {f[3:7] for f in self.node.received if f[0] == protocol.CMD_DM_SEND}
        self.assertEqual(len(timestamps), 1, "every attempt keeps the message's timestamp")

    def test_a_late_acknowledgement_of_an_earlier_attempt_counts(self):
        def script(f):
            if f[2] == 1:  # while attempt 2 waits, attempt 1's acknowledgement comes in
                return [self.queued(f, 1), b"\x82" + struct.pack("<II", 100, 950)]
            return [self.queued(f, 1)]

        c = self.start(script, timeout=WAIT)
        flooding = protocol.parse(protocol.build("RSP_CONTACT", key=b"K" * 32, name="far", lat=0, lon=0, lastmod=0))
        result = send_message(c, flooding, "hi", attempts=3, min_wait=0.05)
        self.assertEqual((result.delivered, result.attempts, result.trip_ms, result.flood), (True, 2, 950, True))
        self.assertNotIn(protocol.CMD_PATH_FORGET, [f[0] for f in self.node.received])


if __name__ == "__main__":
    unittest.main()
