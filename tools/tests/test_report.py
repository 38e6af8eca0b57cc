"""A run's traffic and report from made-up ether events, and how golden counts are compared."""

import unittest

from ombrix import golden, report
from ombrix.traffic import Traffic

ADVERT_FLOOD, TEXT_DIRECT = 0x11, 0x0A  # header bytes: payload type << 2 | route


def tx(t_ms, sender, seq, airtime_ms, head):
    return {"event": "tx", "t_ms": t_ms, "from": sender, "seq": seq, "airtime_us": airtime_ms * 1000, "head": head}


def rx(t_ms, sender, to, seq, event="rx"):
    return {"event": event, "t_ms": t_ms, "from": sender, "to": to, "seq": seq}


class TrafficTest(unittest.TestCase):
    def test_airtime_utilisation_and_links_are_counted_from_the_run_origin(self):
        origin = 10_000.0
        events = [
            tx(origin - 500, 1, 1, 100, ADVERT_FLOOD),  # before the run: counted, not in the series
            tx(origin + 1000, 1, 2, 600, ADVERT_FLOOD), rx(origin + 1000, 1, 2, 2), rx(origin + 1000, 1, 3, 2, "lost"),
            tx(origin + 1400, 2, 1, 400, TEXT_DIRECT), rx(origin + 1400, 2, 1, 1),  # overlaps 1's own frame
        ]
        t = Traffic(events, {1: "a", 2: "b", 3: "c"}, origin, 4000.0)
        self.assertEqual(t.step_ms, 1000)
        nodes = t.nodes()
        self.assertEqual((nodes["a"]["transmissions"], nodes["a"]["airtime_ms"]), (2, 700.0))
        self.assertEqual(nodes["a"]["by_kind"], {"ADVERT flood": 2})
        self.assertEqual(nodes["b"]["by_kind"], {"TEXT direct": 1})
        self.assertEqual(nodes["a"]["duty_cycle"], 700 / 4000)
        # a's channel: its own frame 1000..1600 and b's 1400..1800, once each where they overlap.
        self.assertEqual(nodes["a"]["utilisation_series"], [0.0, 0.8, 0.0, 0.0])
        self.assertEqual((nodes["c"]["transmissions"], nodes["c"]["channel_utilisation"]), (0, 0.0))  # lost: not heard
        links = t.links()
        self.assertEqual({k: (v["delivered"], v["lost"]) for k, v in links.items()},
                         {"a -> b": (1, 0), "a -> c": (0, 1), "b -> a": (1, 0)})
        self.assertEqual(links["a -> b"]["delivered_series"], [0, 1, 0, 0])
        self.assertEqual(t.by_kind(), {"ADVERT flood": 2, "TEXT direct": 1})
        # Only repeating nodes pass frames on.
        self.assertEqual(report.distance(links, {"b"}, "c", "a"), None)
        self.assertEqual(report.distance(links, set(), "a", "b"), 0)
        self.assertEqual(report.distance({**links, "b -> c": dict(links["a -> b"], **{"from": "b", "to": "c"})},
                                         {"b"}, "a", "c"), 1)


class GoldenTest(unittest.TestCase):
    def test_every_changed_count_is_named_with_both_values(self):
        expected = {"messages": {"delivered": 3, "acknowledged": 3}, "transmissions": {"ADVERT flood": 20}}
        got = {"messages": {"delivered": 2, "acknowledged": 3}, "transmissions": {"ADVERT flood": 20, "ACK direct": 1}}
        self.assertEqual(golden.differences(expected, got),
                         ["messages.delivered: expected 3, got 2", "transmissions.ACK direct: expected null, got 1"])
        self.assertEqual(golden.differences(expected, expected), [])


if __name__ == "__main__":
    unittest.main()
