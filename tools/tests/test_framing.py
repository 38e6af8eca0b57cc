import unittest

from ombrix import framing


class EncodeTest(unittest.TestCase):
    def test_header_is_start_and_little_endian_length(self):
        self.assertEqual(framing.encode(b"\x16\x03"), b"<\x02\x00\x16\x03")
        self.assertEqual(framing.encode(b"", framing.FROM_NODE), b">\x00\x00")
        self.assertEqual(framing.encode(bytes(176))[:3], b"<\xb0\x00")

    def test_frame_longer_than_176_bytes_is_refused(self):
        with self.assertRaises(ValueError):
            framing.encode(bytes(177))


class DecoderTest(unittest.TestCase):
    def decode_chunks(self, chunks):
        d = framing.FrameDecoder()
        out = []
        for c in chunks:
            out += d.feed(c)
        return out, d

    def test_frame_split_anywhere_is_delivered_once_with_its_last_byte(self):
        stream = framing.encode(b"\x05abc", framing.FROM_NODE) + framing.encode(b"\x00", framing.FROM_NODE)
        for cut in range(1, len(stream)):
            d = framing.FrameDecoder()
            first = d.feed(stream[:cut])
            self.assertEqual(first, [b"\x05abc"] if cut >= 7 else [], cut)
            self.assertEqual(first + d.feed(stream[cut:]), [b"\x05abc", b"\x00"], cut)

    def test_byte_at_a_time_and_two_frames_in_one_chunk(self):
        stream = framing.encode(b"\x01\x02", b">") + framing.encode(b"\x83", b">")
        self.assertEqual(self.decode_chunks([bytes([b]) for b in stream])[0], [b"\x01\x02", b"\x83"])
        self.assertEqual(self.decode_chunks([stream])[0], [b"\x01\x02", b"\x83"])

    def test_text_between_frames_is_skipped(self):
        frames, d = self.decode_chunks([b"radio: ok\nserial: listening\n" + framing.encode(b"\x00", b">") + b"tail"])
        self.assertEqual(frames, [b"\x00"])
        self.assertGreater(d.skipped, 20)

    def test_start_character_in_text_with_impossible_length_resynchronises(self):
        cases = [
            b">\x00\x00" + framing.encode(b"\x09", b">"),       # declared length 0
            b">\xff\xff" + framing.encode(b"\x09", b">"),        # more than a frame holds
            b"a>>" + framing.encode(b"\x09", b">"),              # start characters back to back
        ]
        for stream in cases:
            self.assertEqual(self.decode_chunks([stream])[0], [b"\x09"], stream)

    def test_frames_towards_the_node_are_ignored_by_a_decoder_of_node_frames(self):
        frames, _ = self.decode_chunks([framing.encode(b"\x01abc")])
        self.assertEqual(frames, [])


if __name__ == "__main__":
    unittest.main()
