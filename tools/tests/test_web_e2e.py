"""The mesh in a real browser: `ombrix mesh --web` on a three-node line on virtual time, driven in a
headless Chromium as a user would (clicks on the map, typing in a node's panel); then a page of 100
nodes fed 20 transmissions a second, whose frame times are measured and reported.

Skipped when no Chromium is installed (`apt-get install chromium`, or $OMBRIX_CHROMIUM)."""

import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from browser import Browser, find_chromium

TOOLS = pathlib.Path(__file__).resolve().parents[1]
OMBRIX = TOOLS / "bin" / "ombrix"
BIN_DIR = os.environ.get("OMBRIX_BIN_DIR")
OUT_DIR = pathlib.Path(BIN_DIR).parent if BIN_DIR else pathlib.Path(tempfile.gettempdir())
START_WAIT = 120.0
EVENT_WAIT = 90.0
URL_LINE = re.compile(r"the mesh in a browser: (http://\S+)")


def chromium_or_skip(case):
    binary = find_chromium()
    if not binary and os.environ.get("OMBRIX_REQUIRE_ALL") == "1":
        raise AssertionError("chromium is not installed and OMBRIX_REQUIRE_ALL=1")
    if not binary:
        raise unittest.SkipTest("chromium is not installed (apt-get install chromium, or set OMBRIX_CHROMIUM "
                                "to a Chromium binary): the page is not tested in a browser")
    return binary


class Tool:
    """`ombrix ARGS...` as a child whose output is read as it comes; stopped with SIGTERM."""

    def __init__(self, *args):
        env = dict(os.environ, PYTHONPATH=str(TOOLS))
        self.process = subprocess.Popen([sys.executable, str(OMBRIX), *map(str, args)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        self.lines = []
        self._seen = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            with self._seen:
                self.lines.append(raw.decode(errors="replace").rstrip())
                self._seen.notify_all()
        with self._seen:
            self._seen.notify_all()

    def wait_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for line in self.lines:
                    found = pattern.search(line)
                    if found:
                        return found
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"no line matching {pattern.pattern}:\n" + "\n".join(self.lines[-30:]))
                self._seen.wait(0.5)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def panel(node_id, selector=""):
    return f'.panel[data-node="{node_id}"] {selector}'.strip()


def count(selector):
    return f"document.querySelectorAll({json.dumps(selector)}).length"


class WebCase(unittest.TestCase):
    @classmethod
    def open_page(cls, url):
        cls.browser = Browser(cls.chromium, OUT_DIR / "web-chromium.log")
        cls.addClassCleanup(cls.browser.close)
        cls.page = cls.browser.page(url)
        cls.page.wait_for("document.body.dataset.ready === '1'", START_WAIT, "the page to load the mesh")


@unittest.skipUnless(BIN_DIR, "OMBRIX_BIN_DIR names the built programs")
class LineMeshInBrowser(WebCase):
    """Node 1 - node 2 (repeats) - node 3; the steps build on each other, in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.chromium = chromium_or_skip(cls)
        cls.tool = Tool("mesh", "--nodes", 3, "--line", "--virtual-time", "--speed", 2, "--quiet",
                        "--web", "127.0.0.1:0", "--bin-dir", BIN_DIR)
        cls.addClassCleanup(cls.tool.stop)
        url = cls.tool.wait_line(URL_LINE, START_WAIT).group(1)
        cls.open_page(url)

    def open_panel(self, node_id):
        if self.page.evaluate(count(panel(node_id))):
            return
        where = self.page.wait_for(f"window.ombrix.map.nodeScreenPosition({node_id})", EVENT_WAIT)
        self.page.click_at(where["x"], where["y"])
        self.page.wait_for(f"{count(panel(node_id, '.status.online'))} === 1", EVENT_WAIT, f"node {node_id}'s panel")

    def knows(self, node_id, name):
        self.page.wait_for(f"""[...document.querySelectorAll('{panel(node_id, "li.contact b")}')]
                               .some((b) => b.textContent === {json.dumps(name)})""", EVENT_WAIT,
                           f"{name} among node {node_id}'s contacts")

    def advert(self, node_id):
        self.open_panel(node_id)
        self.page.evaluate(f"document.querySelector('{panel(node_id, 'details.settings')}').open = true")
        self.page.click(panel(node_id, "button.advert-flood"))

    def test_1_page_shows_three_nodes_and_two_links_without_errors(self):
        self.page.wait_for("window.ombrix.map.nodes.size === 3 && window.ombrix.map.links.size === 2", EVENT_WAIT)
        names = self.page.evaluate("[...window.ombrix.map.nodes.values()].map((n) => n.name).sort()")
        self.assertEqual(names, ["node1", "node2", "node3"])
        self.assertEqual(self.page.errors, [])

    def test_2_adverts_fly_on_the_air_and_teach_contacts(self):
        self.advert(3)
        self.page.wait_for(f"{count('tr.pkt[data-kind=ADVERT]')} > 0", EVENT_WAIT, "an advert in the packet list")
        self.page.wait_for("window.ombrix.map.flights.length > 0 || "
                           "[...window.ombrix.state.byIndex.values()].some((t) => t.heard > 0)", EVENT_WAIT,
                           "the advert on the air")
        self.open_panel(1)
        self.knows(1, "node3")
        self.advert(1)
        self.open_panel(3)
        self.knows(3, "node1")
        # The list decodes the advert as the dissector does: its name, and node 2 on the repeated copy's path.
        self.page.wait_for("""[...document.querySelectorAll('tr.pkt[data-kind=ADVERT]')]
                              .some((r) => r.textContent.includes('"node3"'))""", EVENT_WAIT)
        self.assertEqual(self.page.errors, [])

    def test_3_message_typed_in_one_panel_shows_in_the_other_and_is_marked_delivered(self):
        self.open_panel(1)
        self.knows(1, "node3")
        self.page.click(panel(1, 'li.contact[data-key] b'))
        self.page.type_into(panel(1, "input.dm-text"), "hello over two hops")
        self.page.click(panel(1, "button.dm-send"))
        self.page.wait_for(f"{count(panel(1, 'li.msg.out'))} > 0", EVENT_WAIT, "the message in node 1's conversation")
        self.open_panel(3)
        self.page.click(panel(3, 'li.contact[data-key] b'))
        self.page.wait_for(f"""[...document.querySelectorAll('{panel(3, "li.msg.in")}')]
                               .some((m) => m.textContent.includes('hello over two hops'))""", EVENT_WAIT,
                           "the message in node 3's panel")
        self.page.wait_for(f"{count(panel(1, 'li.msg.out.delivered'))} > 0", EVENT_WAIT, "the delivered mark")
        self.assertIn("delivered", self.page.evaluate(f"document.querySelector('{panel(1, 'li.msg.out')}').textContent"))
        self.assertEqual(self.page.errors, [])

    def test_4_trace_shows_each_hop_with_its_snr(self):
        self.open_panel(1)
        self.page.click(panel(1, 'li.contact[data-key] b'))
        # The message taught node 1 the path to node 3, through node 2: the trace goes there and back.
        self.page.wait_for(f"""document.querySelector('{panel(1, "li.contact")}').textContent.includes('via')""",
                           EVENT_WAIT, "the path node 1 learned")
        self.page.click(panel(1, "button.trace-send"))
        hops = self.page.wait_for(f"""(() => {{ const hops = [...document.querySelectorAll('{panel(1, "li.trace-hop")}')];
            return hops.length && hops.every((h) => h.dataset.snr !== '') ? hops.map((h) => h.textContent) : null; }})()""",
                                  EVENT_WAIT, "the trace to come back")
        self.assertEqual(len(hops), 2, hops)
        self.assertRegex(hops[0], r"node1 → node2.*-?\d+\.\d\d dB")
        self.assertRegex(hops[1], r"node2 → node1.*-?\d+\.\d\d dB")
        self.assertEqual(self.page.errors, [])

    def test_5_settings_and_channel_messages_go_to_the_real_nodes(self):
        self.open_panel(3)
        self.page.evaluate(f"document.querySelector('{panel(3, 'details.settings')}').open = true")
        self.page.click(panel(3, "form.radio input[name=repeat]"))
        self.page.click(panel(3, "form.radio button"))
        self.page.wait_for("window.ombrix.map.nodes.get(3).repeat === true", EVENT_WAIT, "node 3 drawn as a repeater")
        self.assertIn("repeating", self.page.evaluate(f"document.querySelector('{panel(3, 'details.settings p')}').textContent"))
        self.page.evaluate(f"document.querySelector('{panel(1, 'details.channels')}').open = true")
        self.page.type_into(panel(1, "details.channels input"), "news for all")
        self.page.click(panel(1, "details.channels button"))
        self.page.evaluate(f"document.querySelector('{panel(3, 'details.channels')}').open = true")
        self.page.wait_for(f"""[...document.querySelectorAll('{panel(3, "details.channels li.msg.in")}')]
                               .some((m) => m.textContent.includes('news for all'))""", EVENT_WAIT,
                           "the channel message in node 3's panel")
        self.assertEqual(self.page.errors, [])

    def test_6_clock_pauses_and_goes_on(self):
        self.page.click("#pause")
        self.page.wait_for("document.getElementById('clock').textContent.includes('paused')", EVENT_WAIT)
        self.page.click("#go")
        self.page.wait_for("!document.getElementById('clock').textContent.includes('paused')", EVENT_WAIT)
        self.assertEqual(self.page.errors, [])

    def test_7_screenshot(self):
        self.page.evaluate("document.querySelector('.panel[data-node=\"1\"]').scrollIntoView()")
        time.sleep(1)  # a frame or two with the trace drawn; nothing is asserted about it
        path = OUT_DIR / "web-mesh.png"
        self.page.screenshot(path)
        self.assertGreater(path.stat().st_size, 10000)
        print(f"screenshot: {path}")


@unittest.skipUnless(BIN_DIR, "OMBRIX_BIN_DIR names the built programs")
class ScenarioPage(unittest.TestCase):
    """A scenario's page, without a browser: it watches only, its clock is the page's to pause, and
    its charts get the scenario's messages."""

    SCENARIO = {"seed": 3, "topology": {"default": None, "links": [
        {"from": 1, "to": 2, "both": True, "snr": 10, "rssi": -70}, {"from": 2, "to": 3, "both": True, "snr": 10, "rssi": -70}]},
        "nodes": {"alice": {"id": 1}, "relay": {"id": 2, "repeat": True}, "bob": {"id": 3}},
        "actions": [{"at": "1s", "do": "advert", "node": "alice"}, {"at": "6s", "do": "advert", "node": "bob"},
                    {"at": "15s", "do": "send", "from": "alice", "to": "bob", "text": "hi"}],
        "until": "10m"}

    def get(self, path, body=None):
        request = urllib.request.Request(self.url + path, json.dumps(body).encode() if body is not None else None,
                                         {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read())

    def test_a_scenario_is_watched_paced_and_charted(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="ombrix-web-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "run.json").write_text(json.dumps(self.SCENARIO))
        tool = Tool("mesh", "--scenario", folder / "run.json", "--virtual-time", "--speed", 4, "--quiet",
                    "--web", "127.0.0.1:0", "--bin-dir", BIN_DIR)
        self.addCleanup(tool.stop)
        self.url = tool.wait_line(URL_LINE, START_WAIT).group(1).rstrip("/")
        mesh = self.get("/api/mesh")
        self.assertEqual((mesh["companions"], mesh["messages"], len(mesh["nodes"])), (False, True, 3))
        self.assertTrue(self.get("/api/clock", {"action": "pause"})["paused"])
        self.assertFalse(self.get("/api/clock", {"action": "go"})["paused"])
        deadline = time.monotonic() + EVENT_WAIT
        while not any(m["status"] == "delivered" for m in self.get("/api/delivery")):
            self.assertLess(time.monotonic(), deadline, "the scenario's message never showed as delivered")
            time.sleep(0.5)
        self.assertEqual([(m["from"], m["to"]) for m in self.get("/api/delivery")], [("alice", "bob")])


@unittest.skipUnless(BIN_DIR, "OMBRIX_BIN_DIR names the built programs")
class PageOfAnotherMesh(unittest.TestCase):
    """`ombrix web --nodes DIR/mesh.json` beside an `ombrix mesh --dir DIR`: the log and the nodes come
    from the addresses file, and the page reaches the nodes themselves."""

    def get(self, url):
        with urllib.request.urlopen(url, timeout=30) as response:
            return json.loads(response.read())

    def test_the_addresses_file_is_enough(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="ombrix-web-"))
        self.addCleanup(shutil.rmtree, folder, True)
        mesh = Tool("mesh", "--nodes", 2, "--quiet", "--dir", folder / "mesh", "--bin-dir", BIN_DIR)
        self.addCleanup(mesh.stop)
        mesh.wait_line(re.compile(r"addresses, keys and files of the nodes: (\S+)"), START_WAIT)
        web = Tool("web", "--nodes", folder / "mesh" / "mesh.json", "--listen", "127.0.0.1:0")
        self.addCleanup(web.stop)
        url = web.wait_line(URL_LINE, START_WAIT).group(1)
        nodes = self.get(url + "api/mesh")["nodes"]
        self.assertEqual([(n["id"], n["name"]) for n in nodes], [(1, "node1"), (2, "node2")])
        deadline = time.monotonic() + EVENT_WAIT
        while not self.get(url + "api/node/2")["online"]:
            self.assertLess(time.monotonic(), deadline, "the page never reached node 2")
            time.sleep(0.3)
        self.assertEqual(self.get(url + "api/node/2")["info"]["name"], "node2")


class HundredNodesInBrowser(WebCase):
    """`ombrix web` following an ether log that a writer fills with 20 transmissions a second from
    100 nodes in a 10 x 10 grid (each heard by its neighbours, some lost); the page's frame times are
    measured over ten seconds and reported (in the test's output and web-frame-time.txt)."""

    SIDE = 10
    RATE = 20
    MEASURE_S = 10.0

    @classmethod
    def setUpClass(cls):
        cls.chromium = chromium_or_skip(cls)
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="ombrix-web-"))
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        count = cls.SIDE * cls.SIDE
        (cls.folder / "nodes.json").write_text(json.dumps(
            [{"id": i, "addr": f"127.0.0.1:{1 + i}", "name": f"n{i}", "repeat": i % 3 == 0} for i in range(1, count + 1)]))
        cls.log = open(cls.folder / "ether.log", "w")
        cls.writing = threading.Event()
        cls.writer = threading.Thread(target=cls.write_traffic, daemon=True)
        cls.writer.start()
        cls.tool = Tool("web", "--ether-log", cls.folder / "ether.log", "--nodes", cls.folder / "nodes.json",
                        "--listen", "127.0.0.1:0", "--watch-only")
        cls.addClassCleanup(cls.stop_writing)
        cls.addClassCleanup(cls.tool.stop)
        cls.open_page(cls.tool.wait_line(URL_LINE, START_WAIT).group(1))

    @classmethod
    def stop_writing(cls):
        cls.writing.set()
        cls.writer.join(5)
        cls.log.close()

    @classmethod
    def neighbours(cls, i):
        row, col = divmod(i - 1, cls.SIDE)
        for dr, dc in ((0, 1), (1, 0), (0, -1), (-1, 0)):
            if 0 <= row + dr < cls.SIDE and 0 <= col + dc < cls.SIDE:
                yield (row + dr) * cls.SIDE + col + dc + 1

    @classmethod
    def write_traffic(cls):
        draw = random.Random(1)
        began = time.monotonic()
        seq = {}
        kinds = [0x11, 0x0A, 0x0E, 0x15, 0x26]  # advert flood, text direct, ack direct, channel flood, trace
        while not cls.writing.wait(1.0 / cls.RATE):
            t = round((time.monotonic() - began) * 1000, 3)
            sender = draw.randint(1, cls.SIDE * cls.SIDE)
            seq[sender] = seq.get(sender, 0) + 1
            lines = [{"t_ms": t, "event": "tx", "from": sender, "seq": seq[sender], "len": 60, "sf": 8,
                      "bw_hz": 62500, "airtime_us": 400000, "head": draw.choice(kinds)}]
            for to in cls.neighbours(sender):
                kind = "lost" if draw.random() < 0.1 else "rx"
                lines.append({"t_ms": t, "event": kind, "from": sender, "to": to, "seq": seq[sender],
                              **({"rssi": -80.0, "snr": round(draw.uniform(-5, 12), 1)} if kind == "rx" else {})})
            cls.log.write("".join(json.dumps(line) + "\n" for line in lines))
            cls.log.flush()

    def test_frame_time_at_100_nodes_and_20_transmissions_a_second(self):
        self.page.wait_for("window.ombrix.map.nodes.size === 100 && window.ombrix.map.links.size >= 150", EVENT_WAIT,
                           "the grid's nodes and links")
        self.page.evaluate("window.ombrix.map.frames.length = 0")
        time.sleep(self.MEASURE_S)  # the page is measured while the traffic flows; nothing is timed here
        frames = self.page.evaluate("window.ombrix.map.frames.slice()")
        shown = self.page.evaluate("window.ombrix.state.byIndex.size")
        self.assertGreater(len(frames), 10, "the page drew almost no frames")
        self.assertGreater(shown, 0)
        intervals = sorted(f[0] for f in frames)
        draws = sorted(f[1] for f in frames)

        def pick(values, q):
            return values[min(len(values) - 1, int(q * len(values)))]

        report = (f"100 nodes, {self.RATE} transmissions/s, {len(frames)} frames in {self.MEASURE_S:g} s: "
                  f"frame interval median {pick(intervals, 0.5):.1f} ms, 95th percentile {pick(intervals, 0.95):.1f} ms, "
                  f"longest {intervals[-1]:.1f} ms; drawing median {pick(draws, 0.5):.2f} ms, "
                  f"95th percentile {pick(draws, 0.95):.2f} ms")
        print(report)
        (OUT_DIR / "web-frame-time.txt").write_text(report + "\n")
        self.page.screenshot(OUT_DIR / "web-100-nodes.png")
        self.assertEqual(self.page.errors, [])


if __name__ == "__main__":
    unittest.main()
