"""Durations as the ether's control interface reads them, and the client of that interface against a
small stand-in server that keeps a virtual clock."""

import socket
import threading
import unittest

from ombrix.ether_control import DurationError, EtherControl, EtherControlError, format_duration, parse_duration


class DurationTest(unittest.TestCase):
    def test_durations_in_every_unit(self):
        cases = [("250ms", 250_000_000), ("1.5s", 1_500_000_000), ("10m", 600_000_000_000),
                 ("2h", 7_200_000_000_000), ("7ns", 7), ("3us", 3_000), ("20", 20_000_000), (".5s", 500_000_000),
                 ("0", 0), (" 1 s ", 1_000_000_000), (250, 250_000_000), (1.5, 1_500_000),
                 ("0.000000001s", 1), ("1.25m", 75_000_000_000)]
        for text, ns in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_duration(text), ns)

    def test_what_is_not_a_duration_is_refused_with_the_text(self):
        for text in ("", "s", "-1s", "1.5.2s", "10 parsecs", "1e3ms", "1,5s", "ten", True, None, "1.5ns", "0.1us5"):
            with self.subTest(text=text):
                with self.assertRaises(DurationError) as e:
                    parse_duration(text)
                self.assertIn(repr(text), str(e.exception))

    def test_formatting_uses_whole_numbers_of_the_largest_unit_and_reads_back_exactly(self):
        cases = [(0, "0ns"), (1, "1ns"), (1_500, "1500ns"), (250_000_000, "250ms"), (1_500_000_000, "1500ms"),
                 (60_000_000_000, "1m"), (90_000_000_000, "90s"), (3_600_000_000_000, "1h"),
                 (3_600_000_000_001, "3600000000001ns"), (1_000_001, "1000001ns"), (600_000_000_000, "10m")]
        for ns, text in cases:
            with self.subTest(ns=ns):
                self.assertEqual(format_duration(ns), text)
                self.assertEqual(parse_duration(text), ns)
        with self.assertRaises(DurationError):
            format_duration(-1)


class FakeEther:
    """Answers the control commands the way the ether does, from a clock of its own."""

    def __init__(self, stations=(3, 1, 2)):
        self.now = 0
        self.stations = sorted(stations)
        self.received = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.server.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.server.accept()
        with conn, conn.makefile("rwb") as f:
            for raw in f:
                line = raw.decode().strip()
                self.received.append(line)
                if line == "hang up":
                    return
                if line == "silent":
                    continue
                f.write((self.answer(line.split()) + "\n").encode())
                f.flush()

    def answer(self, words):
        if words == ["now"]:
            return f"now {self.now}"
        if words[:1] == ["go"] and len(words) == 3 and words[1] == "until":
            self.now = max(self.now, parse_duration(words[2]))
            return f"now {self.now}"
        if words[:1] == ["go"] and len(words) == 2:
            self.now += parse_duration(words[1])
            return f"now {self.now}"
        if words in (["stations"], ["wait", "stations", str(len(self.stations))]):
            return " ".join(["stations", str(len(self.stations))] + [str(s) for s in self.stations])
        if words == ["garbled"]:
            return "now soon"
        return "error unknown command"

    def close(self):
        self.server.close()


class EtherControlTest(unittest.TestCase):
    def setUp(self):
        self.ether = FakeEther()
        self.control = EtherControl(self.ether.addr, timeout=10)

    def tearDown(self):
        self.control.close()
        self.ether.close()

    def test_time_moves_by_durations_and_up_to_instants(self):
        self.assertEqual(self.control.now(), 0)
        self.assertEqual(self.control.go("1.5s"), 1_500_000_000)
        self.assertEqual(self.control.go(250_000_000), 1_750_000_000)
        self.assertEqual(self.control.go_until("1m"), 60_000_000_000)
        self.assertEqual(self.control.go_until("1s"), 60_000_000_000)  # past: the clock stays
        self.assertEqual(self.ether.received, ["now", "go 1500ms", "go 250ms", "go until 1m", "go until 1s"])

    def test_stations_are_listed_as_ids(self):
        self.assertEqual(self.control.stations(), [1, 2, 3])
        self.assertEqual(self.control.wait_stations(3), [1, 2, 3])

    def test_refusals_and_odd_replies_raise_with_the_command(self):
        with self.assertRaisesRegex(EtherControlError, r"refused 'wait stations 9': unknown command"):
            self.control.wait_stations(9)
        with self.assertRaisesRegex(EtherControlError, r"answered 'garbled' with 'now soon'"):
            self.control._now_reply("garbled")
        with self.assertRaisesRegex(EtherControlError, "closed its control connection during 'hang up'"):
            self.control.command("hang up")

    def test_a_command_that_times_out_ends_the_connection_so_no_late_answer_is_taken_for_another(self):
        with self.assertRaisesRegex(EtherControlError, r"did not answer 'silent' within 0.2 s"):
            self.control.command("silent", timeout=0.2)
        with self.assertRaises(EtherControlError):
            self.control.now()

    def test_an_ether_that_is_not_there_is_named(self):
        port = socket.create_server(("127.0.0.1", 0))
        addr = "127.0.0.1:%d" % port.getsockname()[1]
        port.close()
        with self.assertRaisesRegex(EtherControlError, f"cannot reach the ether's control interface at {addr}"):
            EtherControl(addr, timeout=5)


if __name__ == "__main__":
    unittest.main()
