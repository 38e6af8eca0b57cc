"""Key pairs made from a seed: the same bytes the node makes from that seed, a file the node takes as
its own identity, and the same pair for the same seed and name on every run."""

import pathlib
import unittest

from meshcase import have_binaries
from ombrix.mesh import Mesh
from ombrix.node_identity import IDENTITY_FILE, NodeIdentity, public_key

VECTORS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "crypto" / "ed25519-expanded.txt"


def vectors():
    """(seed, private key, public key, peer private key, peer public key) of each vector line."""
    for line in VECTORS.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            f = [bytes.fromhex(x) if x != "-" else b"" for x in line.split()]
            yield f[0], f[1], f[2], f[5], f[6]


class DerivationTest(unittest.TestCase):
    def test_seeds_expand_and_derive_as_the_node_does(self):
        count = 0
        for seed, prv, pub, peer_prv, peer_pub in vectors():
            with self.subTest(seed=seed.hex()):
                identity = NodeIdentity.from_seed(seed)
                self.assertEqual(identity.private_key, prv)
                self.assertEqual(identity.public_key, pub)
                self.assertEqual(public_key(peer_prv), peer_pub)
                self.assertEqual(identity.file_bytes(), pub + prv)
            count += 1
        self.assertEqual(count, 42)

    def test_the_worked_example(self):
        identity = NodeIdentity.from_seed(bytes(range(32)))
        self.assertEqual(identity.public_key.hex(), "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8")

    def test_derived_pairs_depend_on_seed_and_name_only_and_avoid_reserved_hashes(self):
        a = NodeIdentity.derived(7, "alice")
        self.assertEqual(a.private_key, NodeIdentity.derived(7, "alice").private_key)
        others = {NodeIdentity.derived(7, "bob").public_key, NodeIdentity.derived(8, "alice").public_key}
        self.assertNotIn(a.public_key, others)
        firsts = {NodeIdentity.derived(1, f"node{i}").public_key[0] for i in range(300)}
        self.assertFalse(firsts & {0x00, 0xFF})


@unittest.skipUnless(have_binaries(), "ombrix-companion is not built (set OMBRIX_BIN_DIR)")
class NodeTakesTheDerivedIdentityTest(unittest.TestCase):
    def test_each_node_reports_the_key_derived_for_its_name(self):
        with Mesh(2, seed=1, identity_seed=41, node_names={1: "alice", 2: "bob"}) as mesh:
            for node, name in zip(mesh.nodes, ("alice", "bob")):
                expected = NodeIdentity.derived(41, name)
                self.assertEqual(node.key, expected.public_key, name)
                self.assertEqual((node.fsdir / IDENTITY_FILE).read_bytes(), expected.file_bytes())
                with node.client(timeout=20) as c:
                    self.assertEqual(c.hello().key, expected.public_key)


if __name__ == "__main__":
    unittest.main()
