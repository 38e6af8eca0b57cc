"""The web page's server without a browser or a node: what it decodes, what it reads, what it
refuses, and how a transmission meets its capture record."""

import http.client
import json
import pathlib
import shutil
import struct
import tempfile
import time
import unittest

from ombrix import packets
from ombrix.mesh_web import MeshWeb, read_nodes_file

ADVERT_KEY = bytes(range(32))


def advert_payload(name):
    flags = 0x80 | 0x10 | 1  # a name, a position, a chat node
    return ADVERT_KEY + b"\x01\x02\x03\x04" + bytes(64) + bytes([flags]) + bytes(8) + name.encode()


class DescribePacket(unittest.TestCase):
    def test_fields_as_the_dissector_shows_them(self):
        cases = [
            ("advert repeated once", bytes([0x11, 0x01, 0xCC]) + advert_payload("node3"),
             {"payload": "ADVERT", "route": "flood", "path": ["cc"], "name": "node3", "key": ADVERT_KEY.hex()}),
            ("text with transport codes, two 2-byte hops", bytes([0x0B, 1, 0, 2, 0, 0x42, 0xA1, 0xA2, 0xB1, 0xB2,
                                                                  0x49, 0x4B, 0, 0, 1, 2, 3]),
             {"payload": "TEXT", "route": "direct+codes", "codes": [1, 2], "path": ["a1a2", "b1b2"], "dest": "49",
              "src": "4b"}),
            ("ack", bytes([0x0E, 0x00]) + struct.pack("<I", 0xDEADBEEF), {"payload": "ACK", "ack": 0xDEADBEEF}),
            ("trace with one hop's SNR", bytes([0x26, 0x01, 0x28]) + struct.pack("<II", 0x1234, 0) + b"\x00\xcc",
             {"payload": "TRACE", "hop_snrs": [10.0], "tag": 0x1234, "hops": ["cc"]}),
            ("path longer than the packet", bytes([0x11, 0x05, 0xCC]), {"error": "path longer than the packet"}),
            ("codes cut off", bytes([0x10, 0x01]), {"error": "too short for its transport codes"}),
        ]
        for what, raw, expected in cases:
            with self.subTest(what):
                fields = packets.describe_packet(raw)
                self.assertEqual({k: fields.get(k) for k in expected}, expected)

    def test_a_repeated_copy_keeps_the_packets_identity(self):
        first = packets.describe_packet(bytes([0x11, 0x00]) + advert_payload("a"))
        repeated = packets.describe_packet(bytes([0x11, 0x02, 0xCC, 0xDD]) + advert_payload("a"))
        other = packets.describe_packet(bytes([0x11, 0x00]) + advert_payload("b"))
        self.assertEqual(first["id"], repeated["id"])
        self.assertNotEqual(first["id"], other["id"])


class NodesFile(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write(text)
            f.flush()
            return [(n["id"], n["addr"], n["name"]) for n in read_nodes_file(f.name)]

    def test_forms_it_takes(self):
        cases = [
            ('[{"id": 4, "address": "127.0.0.1:5004", "name": "a"}]', [(4, "127.0.0.1:5004", "a")]),
            ('{"nodes": [{"id": 2, "address": "h:1"}]}', [(2, "h:1", None)]),
            ('{"7": {"tcp": "h:7", "name": "x"}}', [(7, "h:7", "x")]),
            ("# one a line\n127.0.0.1:5000\n\n127.0.0.1:5001\n", [(1, "127.0.0.1:5000", None), (2, "127.0.0.1:5001", None)]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(self.read(text), expected)

    def test_an_entry_without_an_address_is_named(self):
        with self.assertRaisesRegex(ValueError, "node 2 has no address"):
            self.read('[{"addr": "h:1"}, {"name": "b"}]')


def pcap_record(frame):
    loratap = bytes([1, 0]) + (23).to_bytes(2, "big") + bytes(19)
    record = loratap + frame
    return struct.pack("<IIII", 0, 0, len(record), len(record)) + record


class Server(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="ombrix-web-test-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.capture = self.folder / "air.pcap"
        self.capture.write_bytes(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 270))
        self.web = MeshWeb([{"id": 1, "addr": "127.0.0.1:1", "name": "n1"}, {"id": 2, "addr": "127.0.0.1:2"}],
                           [{"from": 1, "to": 2, "snr": 9.5, "both": True}], companions=False, capture=self.capture)
        self.web.start()
        self.addCleanup(self.web.stop)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.web.host, self.web.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request(method, path, body, headers or {})
        response = conn.getresponse()
        return response.status, response.read()

    def test_what_it_serves_and_refuses(self):
        json_type = {"Content-Type": "application/json"}
        cases = [
            ("GET", "/", None, {}, 200),
            ("GET", "/static/plot.js", None, {}, 200),
            ("GET", "/static/../mesh_web.py", None, {}, 404),
            ("GET", "/static/%2e%2e/cli.py", None, {}, 404),
            ("GET", "/api/mesh", None, {"Host": "attacker.example:80"}, 403),
            ("GET", "/api/node/x", None, {}, 404),
            ("POST", "/api/clock", '{"action": "pause"}', {"Content-Type": "text/plain"}, 415),
            ("POST", "/api/clock", '{"action": "pause"}', dict(json_type, Origin="http://attacker.example"), 403),
            ("POST", "/api/clock", "[1", json_type, 400),
            ("POST", "/api/clock", '{"action": "pause"}', json_type, 409),  # its clock is not this server's
            ("POST", "/api/node/1/send", '{"to": "aa", "text": "hi"}', json_type, 404),  # no connection to the node
        ]
        for method, path, body, headers, status in cases:
            with self.subTest(f"{method} {path} {headers}"):
                self.assertEqual(self.request(method, path, body, headers)[0], status)

    def test_the_mesh_as_json(self):
        status, body = self.request("GET", "/api/mesh")
        mesh = json.loads(body)
        self.assertEqual([n["id"] for n in mesh["nodes"]], [1, 2])
        self.assertEqual(sorted((l["from"], l["to"]) for l in mesh["links"]), [(1, 2), (2, 1)])

    def test_a_transmission_meets_its_capture_record_in_either_order(self):
        events = self.web.hub.subscribe()
        frames = [bytes([0x11, 0x00]) + advert_payload("first"), bytes([0x0E, 0x00]) + bytes(4)]
        self.web.ether_event({"t_ms": 1.0, "event": "tx", "from": 1, "seq": 1, "len": len(frames[0]), "head": 0x11})
        with open(self.capture, "ab") as f:
            f.write(pcap_record(frames[0]) + pcap_record(frames[1]))
        deadline = time.monotonic() + 30
        found = []
        while len(found) < 1 and time.monotonic() < deadline:
            event = json.loads(events.get(timeout=30))
            if event["event"] == "packet":
                found.append(event)
        self.web.ether_event({"t_ms": 2.0, "event": "tx", "from": 2, "seq": 1, "len": len(frames[1]), "head": 0x0E})
        while len(found) < 2 and time.monotonic() < deadline:
            event = json.loads(events.get(timeout=30))
            if event["event"] == "packet":
                found.append(event)
        self.assertEqual([(e["n"], e["from"], e["fields"]["payload"]) for e in found], [(0, 1, "ADVERT"), (1, 2, "ACK")])
        self.assertEqual(found[0]["fields"]["name"], "first")


if __name__ == "__main__":
    unittest.main()
