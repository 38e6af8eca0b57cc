"""Bad values given to `ombrix` are refused on one line that names the option, with exit status 2,
before anything is sent or started."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from ombrix.mesh import MeshError, find_bin_dir

OMBRIX = pathlib.Path(__file__).resolve().parents[1] / "bin" / "ombrix"
RUN_WAIT = 60


def bin_dir():
    try:
        return str(find_bin_dir())
    except MeshError:
        return None


BAD_ARGUMENTS = [
    (["mesh", "--nodes", "0"], "--nodes: must be a whole number from 1 to 1000, not 0"),
    (["mesh", "--nodes", "-3"], "--nodes: must be a whole number from 1 to 1000, not -3"),
    (["mesh", "--nodes", "1001"], "--nodes: must be a whole number from 1 to 1000, not 1001"),
    (["mesh", "--topology", "missing.json"], "--topology: no file 'missing.json'"),
    (["mesh", "--dir", "/proc/x"], "--dir: cannot write in the folder '/proc/x': No such file or directory"),
    (["mesh", "--for", "-5"], "--for: must be a number of seconds above 0, not -5"),
    (["mesh", "--bin-dir", "/nonexistent"],
     "--bin-dir: no folder '/nonexistent' (it must hold ombrix-companion and simradio-ether)"),
    (["mesh", "--virtual-time", "--step", "0", "--for", "1"],
     "--step: must be a duration above 0 such as 100ms or 2s, not '0'"),
    (["mesh", "--nodes", "1", "--line", "--demo"], "--demo: the demonstration needs two nodes or more, not 1"),
    (["mesh", "--nodes", "3", "--repeat", "2,7"], "--repeat: '7' is not a node of this mesh (its nodes are 1 to 3)"),
    (["mesh", "--nodes", "3", "--base-port", "65534"], "--base-port: 3 nodes from port 65534 would pass 65535"),
    (["--timeout", "0", "info"], "--timeout: must be a number of seconds above 0, not 0"),
    (["--node", "nowhere", "info"], "--node: must be HOST:PORT with a port from 1 to 65535, not 'nowhere'"),
    (["send", "--attempts", "0", "bob", "hi"], "--attempts: must be a whole number from 1 to 255, not 0"),
    (["send", "bob", ""], "TEXT: a message has 1 to 160 bytes of text, not 0"),
    (["send", "bob", "x" * 161], "TEXT: a message has 1 to 160 bytes of text, not 161"),
    (["set", "name", ""], "NAME: a name has 1 to 31 bytes, not 0"),
    (["set", "position", "nan", "nan"], "LAT: must be a number from -90 to 90 degrees, not 'nan'"),
    (["set", "position", "10", "181"], "LON: must be from -180 to 180 degrees, not 181"),
    (["set", "power", "30"], "DBM: must be a power in dBm from -9 to 22, not 30"),
    (["set", "radio", "--freq", "5000"], "--freq: must be from 150 to 2500 MHz, not 5000"),
    (["set", "radio", "--sf", "13"], "--sf: must be a spreading factor from 5 to 12, not 13"),
    (["channel", "set", "1", "news", "zz"], "channel set: a channel secret is 32 hex digits, not 'zz'"),
    (["channel", "set", "40", "news", "00" * 16], "channel set: must be a slot from 0 to 39, not 40"),
    (["trace", "a1", "--wait", "0"], "--wait: must be a number of seconds above 0, not 0"),
]


@unittest.skipUnless(bin_dir(), "ombrix-companion is not built (set OMBRIX_BIN_DIR)")
class BadArgumentsTest(unittest.TestCase):
    def test_each_bad_value_is_one_line_with_status_2_and_nothing_starts(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A fresh temporary folder: a mesh that started would leave an ombrix-mesh-* folder in it.
            env = dict(os.environ, TMPDIR=tmp, OMBRIX_BIN_DIR=bin_dir(), OMBRIX_NODE="127.0.0.1:9")
            for argv, message in BAD_ARGUMENTS:
                with self.subTest(argv=argv):
                    p = subprocess.run([sys.executable, "-B", str(OMBRIX)] + argv, capture_output=True, text=True,
                                       timeout=RUN_WAIT, env=env, cwd=tmp)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", f"ombrix: {message}\n"))
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
