"""Files that another program writes, followed as they grow: the ether's log and its capture."""

import json
import pathlib
import threading


class FileTail:
    """Follows a file another program writes, from its start, on a thread of its own; `read(f)` reads
    what is there and returns, and is called again once more may have come."""

    POLL_S = 0.1

    def __init__(self, path, name):
        self.path = pathlib.Path(path)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, name=name, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(2)

    def _follow(self):
        while not self.path.exists():
            if self._stop.wait(0.2):
                return
        with open(self.path, "rb") as f:
            while not self._stop.is_set():
                self.read(f)
                self._stop.wait(self.POLL_S)


class CaptureTail(FileTail):
    """The ether's capture of every transmission (pcap, LoRaTap) as it grows: the n-th record is the
    n-th transmission of the log, since both are written in the order transmissions began."""

    def __init__(self, path, on_record):
        super().__init__(path, "capture-tail")
        self.on_record = on_record
        self._buffer, self._index, self._header_read = b"", 0, False

    def read(self, f):
        self._buffer += f.read()
        if not self._header_read:
            if len(self._buffer) < 24:
                return
            self._buffer, self._header_read = self._buffer[24:], True
        while len(self._buffer) >= 16:
            length = int.from_bytes(self._buffer[8:12], "little")
            if len(self._buffer) < 16 + length:
                return
            self.on_record(self._index, loratap_payload(self._buffer[16:16 + length]))
            self._buffer, self._index = self._buffer[16 + length:], self._index + 1


def loratap_payload(record):
    """The frame inside a LoRaTap record (its header gives its own length, big-endian)."""
    if len(record) < 4:
        return b""
    return record[int.from_bytes(record[2:4], "big"):]


class LogTail(FileTail):
    """An ether log written by another program, one JSON line at a time."""

    def __init__(self, path, on_event):
        super().__init__(path, "log-tail")
        self.on_event = on_event
        self._partial = b""

    def read(self, f):
        while True:
            line = f.readline()
            if not line.endswith(b"\n"):
                self._partial += line
                return
            line, self._partial = self._partial + line, b""
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                self.on_event(event)
