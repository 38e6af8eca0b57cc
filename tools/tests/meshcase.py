"""Test cases on a real local mesh: ether and companion nodes built by this build, driven over TCP.

A command the node answers with ERR_UNSUPPORTED skips the test that needs it (the node's commands
are built one group at a time); OMBRIX_REQUIRE_ALL=1 turns such skips into failures."""

import os
import time
import unittest

from ombrix.client import CommandError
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

    def setUp(self):
        # What an earlier test put on the air must be over: a node sending misses what it is sent.
        self.mesh.ether.wait_quiet(AIR_QUIET, EVENT_WAIT)
        for c in self.clients:
            c.clear_pushes()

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
