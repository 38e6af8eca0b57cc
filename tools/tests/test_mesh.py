"""The mesh launcher's topology for a line and its choice of nodes, without starting anything."""

import os
import tempfile
import unittest
from unittest import mock

from ombrix import mesh


class TopologyTest(unittest.TestCase):
    def test_a_line_links_only_neighbours_both_ways(self):
        t = mesh.line_topology(3)
        self.assertIsNone(t["default"])
        self.assertEqual([(l["from"], l["to"], l["both"]) for l in t["links"]], [(1, 2, True), (2, 3, True)])
        self.assertEqual(mesh.line_topology(1)["links"], [])

    def test_the_nodes_of_a_topology_are_those_it_names(self):
        t = {"links": [{"from": 5, "to": 2}], "nodes": {"9": {"x": 0, "y": 0}}}
        self.assertEqual(mesh._topology_node_ids(t), [2, 5, 9])
        self.assertEqual(mesh._topology_node_ids({"default": None}), [])

    def test_missing_programs_are_named_with_what_to_do(self):
        with tempfile.TemporaryDirectory() as empty, mock.patch.dict(os.environ, {"OMBRIX_BIN_DIR": empty}), \
                mock.patch.object(mesh, "REPO", mesh.pathlib.Path(empty)):
            with self.assertRaisesRegex(mesh.MeshError, "ombrix-companion not found: build"):
                mesh.find_bin_dir()
            with self.assertRaisesRegex(mesh.MeshError, "at least one node"):
                mesh.Mesh(topology={"default": None}, bin_dir=empty)


class VirtualEtherTest(unittest.TestCase):
    def test_an_ether_without_virtual_time_is_named_and_stopped(self):
        with tempfile.TemporaryDirectory() as d:
            folder = mesh.pathlib.Path(d)
            ether = folder / "simradio-ether"
            # An ether from before virtual time: it takes the option but offers no control address.
            ether.write_text('#!/bin/sh\necho \'{"event":"listen","addr":"127.0.0.1:9"}\'\nexec sleep 60\n')
            ether.chmod(0o755)
            with self.assertRaisesRegex(mesh.MeshError, "does not run on virtual time"):
                mesh.EtherProcess(folder, folder, virtual_time=True)


if __name__ == "__main__":
    unittest.main()
