"""The tool's one-line descriptions of pushes and messages, for every layout the node can send."""

import unittest

from ombrix import cli, protocol
from ombrix.protocol import MESSAGES, PUSH, build, parse
from test_protocol import sample_values


class DescribeTest(unittest.TestCase):
    def test_every_push_with_and_without_its_optional_fields_has_a_readable_line(self):
        for row in MESSAGES:
            if row.kind != PUSH:
                continue
            for with_optional in (True, False):
                with self.subTest(push=row.name, optional=with_optional):
                    msg = parse(build(row.name, **sample_values(row, with_optional)))
                    line = cli.describe_push(msg, {})
                    self.assertNotIn(row.name, line, "falls back to the raw form")
                    self.assertNotIn("\n", line)
                    self.assertTrue(cli.as_json(msg).startswith('{"type": "' + row.name))

    def test_message_frames_name_their_sender_and_hops(self):
        names = {"414243444546": "alice"}
        dm = parse(build("RSP_DM_V3", snr=7.25, prefix=b"ABCDEF", path_len=2, timestamp=0, text="hi"))
        self.assertRegex(cli.describe_message(dm, names), r"alice: hi  \(2 hops, SNR 7.25 dB\)")
        direct = parse(build("RSP_DM", prefix=b"ZZZZZZ", path_len=0xFF, kind=2, timestamp=0, author=b"WXYZ", text="s"))
        self.assertIn("(signed): s  (direct)", cli.describe_message(direct, names))
        ch = parse(build("RSP_CHANNEL_TEXT", channel=3, path_len=1, timestamp=0, text="bob: yo"))
        self.assertIn("channel 3: bob: yo  (1 hop)", cli.describe_message(ch, names))

    def test_paths_and_delivery_lines(self):
        self.assertEqual(cli.describe_path(0xFF, b""), "flood")
        self.assertEqual(cli.describe_path(0, b""), "direct, 0 hops")
        self.assertEqual(cli.describe_path(0x42, b"\x01\x02\x03\x04"), "direct, 2 hops via 0102,0304")
        d = parse(build("EVT_DELIVERED", ack=0xAB, trip_ms=812))
        self.assertEqual(cli.describe_push(d, {}), "delivered: acknowledgement 000000ab after 812 ms")
        self.assertEqual(protocol.error_name(9), "error 9")


if __name__ == "__main__":
    unittest.main()
