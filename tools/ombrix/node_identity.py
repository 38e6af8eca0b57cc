"""A node's key pair made from a seed rather than from the OS's random source, for runs that must
come out the same every time.

The node keeps its key pair in `<files>/identity/_main.id`: the 32-byte Ed25519 public key, then
the 64-byte expanded private key (SHA-512 of the 32-byte seed, the first half clamped). A node that
finds a valid file there uses it instead of making a key pair of its own. The public key is the
clamped scalar times the base point, computed here in plain integers (edwards25519 in extended
coordinates), which is slow but needs nothing beyond the standard library.
"""

import hashlib
import pathlib

P = 2 ** 255 - 19
D = -121665 * pow(121666, P - 2, P) % P
BASE = (15112221349535400772501151409588531511454012693041857206046113283949847762202,
        46316835694926478169428394003475163141307993866256225615783033603165251855960)
RESERVED_FIRST_BYTES = (0x00, 0xFF)  # the node refuses keys whose one-byte hash is one of these
IDENTITY_FILE = pathlib.Path("identity") / "_main.id"
_ATTEMPTS = 64


def _add(a, b):
    """Sum of two points in extended coordinates (X, Y, Z, T)."""
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    e = (y1 + x1) * (y2 + x2) % P - (y1 - x1) * (y2 - x2) % P
    c = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    f, g = dd - c, dd + c
    h = (y1 + x1) * (y2 + x2) + (y1 - x1) * (y2 - x2)
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def _times_base(scalar):
    x, y = BASE
    point, total = (x, y, 1, x * y % P), (0, 1, 1, 0)
    while scalar:
        if scalar & 1:
            total = _add(total, point)
        point = _add(point, point)
        scalar >>= 1
    return total


def _encode(point):
    x, y, z, _ = point
    inverse = pow(z, P - 2, P)
    x, y = x * inverse % P, y * inverse % P
    return (y | (x & 1) << 255).to_bytes(32, "little")


def public_key(private_key):
    """The public key of a 64-byte expanded private key, as the node derives it (bit 255 ignored)."""
    scalar = int.from_bytes(private_key[:32], "little") & ((1 << 255) - 1)
    return _encode(_times_base(scalar))


def expand_seed(seed):
    """The expanded private key of a 32-byte seed: SHA-512, the first half clamped."""
    digest = bytearray(hashlib.sha512(seed).digest())
    digest[0] &= 0xF8
    digest[31] &= 0x3F
    digest[31] |= 0x40
    return bytes(digest)


class NodeIdentity:
    def __init__(self, private_key):
        self.private_key = bytes(private_key)
        self.public_key = public_key(self.private_key)

    @classmethod
    def from_seed(cls, seed):
        return cls(expand_seed(seed))

    @classmethod
    def derived(cls, run_seed, name):
        """The key pair of node `name` in runs seeded with `run_seed`: the same on every run."""
        for attempt in range(_ATTEMPTS):
            identity = cls.from_seed(hashlib.sha256(f"ombrix node identity|{run_seed}|{name}|{attempt}".encode())
                                     .digest())
            if identity.public_key[0] not in RESERVED_FIRST_BYTES:
                return identity
        raise AssertionError("no usable key in 64 attempts")  # one in 128 fails: 64 in a row never happen

    def file_bytes(self):
        return self.public_key + self.private_key

    def write(self, node_files):
        """Writes the key pair file into the node's file tree; returns its path."""
        path = pathlib.Path(node_files) / IDENTITY_FILE
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.file_bytes())
        return path
