"""`ombrix mesh` as other programs meet it: its addresses file and fixed ports, a node that ends and
is restarted, a client told that its node went away, many nodes under a tight limit of open files,
and nothing left behind."""

import json
import os
import pathlib
import queue
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from meshcase import EVENT_WAIT, have_binaries, processes_mentioning
from ombrix.mesh import find_bin_dir

OMBRIX = pathlib.Path(__file__).resolve().parents[1] / "bin" / "ombrix"
RUN_WAIT = 180


def free_port_pair():
    """A port p with p + 1 also free at this moment: the mesh binds them itself right after."""
    for _ in range(50):
        with socket.socket() as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
        return port
    raise RuntimeError("no two free ports in a row")


def limit_open_files(count):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return set_limit


class Lines:
    """The lines a program prints, read on a thread, waited for with a bounded time-out."""

    def __init__(self, stream):
        self.seen = []
        self._queue = queue.SimpleQueue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, pattern, timeout=EVENT_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if re.search(pattern, line):
                    self.seen.remove(line)
                    return line
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r} within {timeout} s") from None
            if line is None:
                raise AssertionError(f"the program ended before a line matching {pattern!r}")
            self.seen.append(line)


def ombrix(*args, **kwargs):
    return subprocess.run([sys.executable, "-B", str(OMBRIX)] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=RUN_WAIT, **kwargs)


@unittest.skipUnless(have_binaries(), "ombrix-companion is not built (set OMBRIX_BIN_DIR)")
class MeshLauncherTest(unittest.TestCase):
    def setUp(self):
        self.bin_dir = str(find_bin_dir())
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="ombrix-launcher-test-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(self.tmp)]))

    def start_mesh(self, *args):
        argv = [sys.executable, "-B", str(OMBRIX), "mesh", "--bin-dir", self.bin_dir] + [str(a) for a in args]
        mesh = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, bufsize=1)
        self.addCleanup(self.end, mesh)
        return mesh, Lines(mesh.stdout)

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
            process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                stream.close()

    def test_addresses_file_fixed_ports_a_node_gone_and_restarted_and_nothing_left(self):
        base = free_port_pair()
        folder = self.tmp / "kept"
        mesh, lines = self.start_mesh("--nodes", 2, "--quiet", "--base-port", base, "--dir", folder)
        lines.wait_for(r"all 2 nodes answered", RUN_WAIT)
        described = json.loads((folder / "mesh.json").read_text())
        nodes = described["nodes"]
        self.assertEqual([(n["id"], n["name"], n["address"], n["running"]) for n in nodes],
                         [(1, "node1", f"127.0.0.1:{base}", True), (2, "node2", f"127.0.0.1:{base + 1}", True)])
        self.assertEqual(nodes[0]["files"], str(folder / "node1"))
        self.assertEqual(json.loads(ombrix("--node", nodes[0]["address"], "info", "--json").stdout)["key"],
                         nodes[0]["key"])

        listen = subprocess.Popen([sys.executable, "-B", str(OMBRIX), "--node", nodes[0]["address"], "listen"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end, listen)
        Lines(listen.stdout).wait_for("listening to")
        os.kill(nodes[0]["pid"], signal.SIGKILL)
        self.assertEqual(listen.wait(EVENT_WAIT), 1)
        self.assertEqual(listen.stderr.read(), f"ombrix: the node at {nodes[0]['address']} went away "
                                               f"(the connection ended)\n")
        lines.wait_for(r"node 1 \(node1\) ended with status -9; `restart 1` starts it again")
        self.assertFalse(json.loads((folder / "mesh.json").read_text())["nodes"][0]["running"])

        mesh.stdin.write("restart 1\n")
        mesh.stdin.flush()
        lines.wait_for(rf"node 1 \(node1\) restarted, answering on 127\.0\.0\.1:{base}$", RUN_WAIT)
        self.assertEqual(ombrix("--node", nodes[0]["address"], "reboot").returncode, 0)
        lines.wait_for(r"node 1 \(node1\) ended with status 0; ")

        mesh.send_signal(signal.SIGTERM)
        self.assertEqual(mesh.wait(RUN_WAIT), 0)
        lines.wait_for("stopping the mesh")
        self.assertEqual(processes_mentioning(folder), [])

    def test_short_virtual_runs_print_their_table_as_json_and_remove_their_folder(self):
        env = dict(os.environ, TMPDIR=str(self.tmp))
        for _ in range(3):
            p = ombrix("mesh", "--virtual-time", "--for", "1", "--quiet", "--json", "--bin-dir", self.bin_dir, env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn("stopping the mesh", p.stdout)
            table = json.loads(next(line for line in p.stdout.splitlines() if line.startswith("{")))
            self.assertEqual([(n["id"], n["name"], n["running"]) for n in table["nodes"]],
                             [(1, "node1", True), (2, "node2", True), (3, "node3", True)])
            self.assertTrue(table["virtual_time"])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_many_nodes_need_no_descriptor_each(self):
        # 24 open files at most, hard limit included: a launcher holding one descriptor per node fails.
        p = ombrix("mesh", "--nodes", 40, "--quiet", "--for", "1", "--bin-dir", self.bin_dir, "--dir",
                   self.tmp / "many", preexec_fn=limit_open_files(24))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("all 40 nodes answered", p.stdout)

    def test_running_out_of_descriptors_is_said_plainly(self):
        p = ombrix("mesh", "--nodes", 3, "--quiet", "--for", "1", "--bin-dir", self.bin_dir, "--dir",
                   self.tmp / "few", preexec_fn=limit_open_files(7))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("ombrix: out of file descriptors while starting simradio-ether (the limit of open files "
                      "is 7; raise it with `ulimit -n`)\n", p.stderr)


if __name__ == "__main__":
    unittest.main()
