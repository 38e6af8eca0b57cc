"""Sending a direct message the way a phone app does: wait for the acknowledgement, retry, and after
failed direct attempts forget the path so that the last attempts go by flood.

`MessageSend` holds the attempts of one message and knows nothing of time: `send_message` waits for
each acknowledgement in real time, a scenario on virtual time waits by moving the ether's clock."""

import time

from .client import NodeTimeout

MIN_WAIT = 5.0


class Delivery:
    """The outcome of a message: delivered or not, after which attempt, how, and how fast."""

    def __init__(self, delivered, attempts, flood, trip_ms=None, ack=None, waited_s=0.0):
        self.delivered, self.attempts, self.flood = delivered, attempts, flood
        self.trip_ms, self.ack, self.waited_s = trip_ms, ack, waited_s

    def __repr__(self):
        return (f"Delivery(delivered={self.delivered}, attempts={self.attempts}, flood={self.flood}, "
                f"trip_ms={self.trip_ms})")


class MessageSend:
    """The attempts of one message to `contact` (an RSP_CONTACT record).

    Each attempt waits for EVT_DELIVERED for the node's own estimate or `min_wait` seconds, whichever
    is longer. From attempt `flood_after` + 1 on, a contact with a direct path has it forgotten first.
    An acknowledgement of any earlier attempt also counts. `timestamp` is the sender's clock."""

    def __init__(self, client, contact, text, attempts=5, flood_after=2, min_wait=MIN_WAIT, timestamp=None,
                 progress=None):
        self.client, self.contact, self.text = client, contact, text
        self.attempts, self.flood_after, self.min_wait = attempts, flood_after, min_wait
        self.timestamp = int(time.time()) if timestamp is None else timestamp
        self.progress = progress or (lambda text: None)
        self.sent = 0
        self.expected = set()  # the acknowledgement codes of the attempts made
        self.direct_path = contact.out_path_len != 0xFF
        self.flood = not self.direct_path

    def send_next(self):
        """Makes the next attempt; returns the seconds to wait for its acknowledgement, or None when
        every attempt has been made."""
        if self.sent >= self.attempts:
            return None
        if self.direct_path and self.sent == self.flood_after:
            self.client.call("CMD_PATH_FORGET", key=self.contact.key)
            self.direct_path = False
            self.progress("direct attempts failed: forgetting the path, sending by flood")
        queued = self.client.send_text(self.contact.key, self.text, attempt=self.sent, timestamp=self.timestamp)
        self.sent += 1
        self.flood = bool(queued.flood)
        self.expected.add(queued.tag)
        wait = max(queued.timeout_ms / 1000.0, self.min_wait)
        self.progress(f"attempt {self.sent} of {self.attempts} sent by {'flood' if self.flood else 'direct path'}, "
                      f"waiting up to {wait:.1f} s for the acknowledgement")
        return wait

    def acknowledges(self, push):
        """Whether an EVT_DELIVERED push acknowledges one of the attempts."""
        return push.ack in self.expected

    def delivered(self, ack, waited_s):
        return Delivery(True, self.sent, self.flood, ack.trip_ms, ack.ack, waited_s)

    def failed(self, waited_s):
        return Delivery(False, self.sent, self.flood, waited_s=waited_s)


def send_message(client, contact, text, attempts=5, flood_after=2, min_wait=MIN_WAIT, progress=None):
    """Sends `text` to `contact` until an attempt is acknowledged, waiting in real time."""
    began = time.monotonic()
    sending = MessageSend(client, contact, text, attempts, flood_after, min_wait, progress=progress)
    while (wait := sending.send_next()) is not None:
        try:
            ack = client.wait_push("EVT_DELIVERED", match=sending.acknowledges, timeout=wait)
        except NodeTimeout:
            continue
        return sending.delivered(ack, time.monotonic() - began)
    return sending.failed(time.monotonic() - began)
