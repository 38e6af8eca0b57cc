"""Companion frames on a byte stream: '<' or '>', a 16-bit little-endian length, the frame itself."""

import struct

from .fields import FRAME_MAX

TO_NODE = b"<"
FROM_NODE = b">"


def encode(frame, start=TO_NODE):
    """The bytes that carry `frame` on the stream (towards the node unless `start` says otherwise)."""
    if len(frame) > FRAME_MAX:
        raise ValueError(f"a frame holds at most {FRAME_MAX} bytes, got {len(frame)}")
    return start + struct.pack("<H", len(frame)) + bytes(frame)


class FrameDecoder:
    """Takes stream bytes in any chunks and returns the complete frames they carry.

    Bytes outside frames (diagnostic text sharing a standard-stream connection) are skipped up to the
    next start character. A header declaring 0 bytes or more than a frame can hold cannot come from
    the node, so it is taken as text and the search goes on after its start character."""

    def __init__(self, start=FROM_NODE):
        self.start = start[0]
        self._buf = bytearray()
        self.skipped = 0  # bytes that were not part of a frame

    def feed(self, data):
        self._buf += data
        frames = []
        while True:
            i = self._buf.find(self.start)
            if i < 0:
                self.skipped += len(self._buf)
                self._buf.clear()
                return frames
            if i:
                self.skipped += i
                del self._buf[:i]
            if len(self._buf) < 3:
                return frames
            (n,) = struct.unpack_from("<H", self._buf, 1)
            if n == 0 or n > FRAME_MAX:
                self.skipped += 1
                del self._buf[:1]
                continue
            if len(self._buf) < 3 + n:
                return frames
            frames.append(bytes(self._buf[3:3 + n]))
            del self._buf[:3 + n]
