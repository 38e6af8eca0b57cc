"""Sending a direct message the way a phone app does: wait for the acknowledgement, retry, and after
failed direct attempts forget the path so that the last attempts go by flood."""

import time

from .client import NodeTimeout

MIN_WAIT = 5.0


class Delivery:
    """The outcome of `send_message`: delivered or not, after which attempt, how, and how fast."""

    def __init__(self, delivered, attempts, flood, trip_ms=None, ack=None, waited_s=0.0):
        self.delivered, self.attempts, self.flood = delivered, attempts, flood
        self.trip_ms, self.ack, self.waited_s = trip_ms, ack, waited_s

    def __repr__(self):
        return (f"Delivery(delivered={self.delivered}, attempts={self.attempts}, flood={self.flood}, "
                f"trip_ms={self.trip_ms})")


def send_message(client, contact, text, attempts=5, flood_after=2, min_wait=MIN_WAIT, progress=None):
    """Sends `text` to `contact` (an RSP_CONTACT message) until an attempt is acknowledged.

    Each attempt waits for EVT_DELIVERED for the node's own estimate or `min_wait` seconds, whichever
    is longer. From attempt `flood_after` + 1 on, a contact with a direct path has it forgotten first.
    An acknowledgement of any earlier attempt also counts."""
    progress = progress or (lambda text: None)
    timestamp = int(time.time())
    expected = {}
    began = time.monotonic()
    direct_path = contact.out_path_len != 0xFF
    flood = not direct_path
    for attempt in range(attempts):
        if direct_path and attempt == flood_after:
            client.call("CMD_PATH_FORGET", key=contact.key)
            direct_path = False
            progress("direct attempts failed: forgetting the path, sending by flood")
        queued = client.send_text(contact.key, text, attempt=attempt, timestamp=timestamp)
        flood = bool(queued.flood)
        expected[queued.tag] = attempt
        wait = max(queued.timeout_ms / 1000.0, min_wait)
        progress(f"attempt {attempt + 1} of {attempts} sent by {'flood' if flood else 'direct path'}, "
                 f"waiting up to {wait:.1f} s for the acknowledgement")
        try:
            ack = client.wait_push("EVT_DELIVERED", match=lambda m: m.ack in expected, timeout=wait)
        except NodeTimeout:
            continue
        return Delivery(True, attempt + 1, flood, ack.trip_ms, ack.ack, time.monotonic() - began)
    return Delivery(False, attempts, flood, waited_s=time.monotonic() - began)
