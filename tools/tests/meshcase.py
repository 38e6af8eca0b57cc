"""Test cases on a real local mesh: ether and companion nodes built by this build, driven over TCP.

A command the node answers with ERR_UNSUPPORTED skips the test that needs it (the node's commands
are built one group at a time); OMBRIX_REQUIRE_ALL=1 turns such skips into failures."""

import os
import pathlib
import time
import unittest

from ombrix.client import CommandError, NodeError
from ombrix.mesh import Mesh, MeshError, find_bin_dir

EVENT_WAIT = 30.0  # generous: CI runs the nodes under sanitizers on two busy cores
REPLY_WAIT = 20.0
AIR_QUIET = 1.5


def have_binaries():
    try:
        find_bin_dir()
        return True
    except MeshError:
        return False


@unittest.skipUnless(have_binaries(), "ombrix-companion is not built (set OMBRIX_BIN_DIR)")
class MeshCase(unittest.TestCase):
    NODES = 2
    LINE = False
    CLIENTS = True  # one open client per node, in `clients`

    @classmethod
    def setUpClass(cls):
        cls.mesh = Mesh(cls.NODES, line=cls.LINE, seed=1, names=False)
        cls.mesh.start()
        cls.clients = [n.client(timeout=REPLY_WAIT) for n in cls.mesh.nodes] if cls.CLIENTS else []

    @classmethod
    def tearDownClass(cls):
        for c in cls.clients:
            c.close()
        cls.mesh.stop()

    @classmethod
    def pushes_work(cls):
        """Whether node 1 reports a frame it heard from node 2 (nodes that lack their received-data
        hooks send neither that nor acknowledgements riding on returned paths). Asked once."""
        if not hasattr(cls, "_pushes_work"):
            cls._pushes_work = False
            clients = cls.clients or [n.client(timeout=REPLY_WAIT) for n in cls.mesh.nodes[:2]]
            try:
                clients[1].call("CMD_ADVERT_SEND")
                clients[0].wait_push("EVT_RX_LOG", timeout=EVENT_WAIT)
                cls._pushes_work = True
                cls.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
            except NodeError:
                pass
            finally:
                if not cls.clients:
                    for c in clients:
                        c.close()
        return cls._pushes_work

    def need_pushes(self):
        if not self.pushes_work() and os.environ.get("OMBRIX_REQUIRE_ALL") != "1":
            self.skipTest("the node does not push what it receives yet")

    def setUp(self):
        # What an earlier test put on the air must be over: a node sending misses what it is sent.
        self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        for c in self.clients:
            try:
                c.inbox()  # messages an earlier test left behind
            except NodeError:
                pass  # not built yet, or the node was ended by an earlier test
            c.clear_pushes()

    def collect(self, client, types, timeout=EVENT_WAIT):
        """Fetches queued messages until one of each type has come; returns them by type."""
        found = {}
        deadline = time.monotonic() + timeout
        while not set(types) <= set(found):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"only {sorted(found)} of {sorted(types)} arrived")
            client.wait_push("EVT_INBOX_WAITING", timeout=left)
            found.update((m.type, m) for m in client.inbox())
        return found

    def call(self, client, name, /, **fields):
        """The reply to a command; skips the test when the node does not have the command yet."""
        try:
            return client.call(name, **fields)
        except CommandError as e:
            self.skip_unsupported(e)
            raise

    def skip_unsupported(self, e):
        if e.error == "ERR_UNSUPPORTED" and os.environ.get("OMBRIX_REQUIRE_ALL") != "1":
            self.skipTest(f"{e.command} is not built into the node yet")

    def assertRefused(self, error, client, name, /, **fields):
        """The command is answered RSP_ERROR with `error`; skips when the node lacks the command."""
        with self.assertRaises(CommandError) as e:
            client.call(name, **fields)
        if error != "ERR_UNSUPPORTED":
            self.skip_unsupported(e.exception)
        self.assertEqual(e.exception.error, error, name)

    def knows(self, client, key, timeout=EVENT_WAIT):
        """Waits until `key` is among the client's contacts; returns the record or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                contacts = client.contacts()
            except CommandError as e:
                self.skip_unsupported(e)
                raise
            for c in contacts:
                if c.key == key:
                    return c
            time.sleep(0.2)
        return None


def processes_mentioning(text):
    """The ids of the processes whose command line holds text (e.g. a mesh's folder)."""
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if str(text).encode() in (proc / "cmdline").read_bytes():
                found.append(proc.name)
        except OSError:
            pass
    return found
