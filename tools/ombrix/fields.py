"""Field types of companion frames: each knows how to read itself from a frame and write itself back.

A frame layout is a list of fields read in order after the code byte. Fields after `OPTIONAL` in a
layout are present only when the frame reaches them; a builder stops at the first optional field
that was not given. Lengths of variable fields may name an earlier field or compute from them.
"""

import struct

FRAME_MAX = 176


class FrameError(ValueError):
    """A frame that does not match its layout (too short, a bad length, trailing bytes)."""


class _Missing:
    def __repr__(self):
        return "<required>"


REQUIRED = _Missing()


class Field:
    def __init__(self, name, default=REQUIRED):
        self.name = name
        self.default = default

    def read(self, frame, pos, values):
        """Returns (value, new position); raises FrameError when the frame ends too early."""
        raise NotImplementedError

    def write(self, value, values):
        """Returns the bytes of `value`; raises ValueError when it does not fit."""
        raise NotImplementedError

    def _take(self, frame, pos, n):
        if n < 0 or pos + n > len(frame):
            raise FrameError(f"frame ends inside field '{self.name}' (needs {n} bytes at offset {pos}, "
                             f"frame has {len(frame)})")
        return frame[pos:pos + n], pos + n


class Int(Field):
    """A little-endian integer; with `scale` the value is a float: the raw number divided by it."""

    def __init__(self, name, fmt, default=REQUIRED, scale=None):
        super().__init__(name, default)
        self.fmt = "<" + fmt
        self.size = struct.calcsize(self.fmt)
        self.scale = scale

    def read(self, frame, pos, values):
        raw, pos = self._take(frame, pos, self.size)
        (n,) = struct.unpack(self.fmt, raw)
        return (n / self.scale if self.scale else n), pos

    def write(self, value, values):
        n = round(value * self.scale) if self.scale else int(value)
        try:
            return struct.pack(self.fmt, n)
        except struct.error:
            raise ValueError(f"field '{self.name}': {value!r} is out of range") from None


def U8(name, default=REQUIRED, scale=None):
    return Int(name, "B", default, scale)


def I8(name, default=REQUIRED, scale=None):
    return Int(name, "b", default, scale)


def U16(name, default=REQUIRED, scale=None):
    return Int(name, "H", default, scale)


def I16(name, default=REQUIRED, scale=None):
    return Int(name, "h", default, scale)


def U32(name, default=REQUIRED, scale=None):
    return Int(name, "I", default, scale)


def I32(name, default=REQUIRED, scale=None):
    return Int(name, "i", default, scale)


class Bytes(Field):
    """Raw bytes; `size` is a number, the name of an earlier field, or a function of the values read."""

    def __init__(self, name, size, default=REQUIRED):
        super().__init__(name, default)
        self.size = size

    def length(self, values):
        if callable(self.size):
            return self.size(values)
        if isinstance(self.size, str):
            return values[self.size]
        return self.size

    def read(self, frame, pos, values):
        raw, pos = self._take(frame, pos, self.length(values))
        return bytes(raw), pos

    def write(self, value, values):
        value = bytes(value)
        n = self.length(values)
        if len(value) != n:
            raise ValueError(f"field '{self.name}' takes {n} bytes, got {len(value)}")
        return value


class CString(Field):
    """Text in a fixed field of `size` bytes, NUL-terminated and zero-padded."""

    def __init__(self, name, size, default=REQUIRED):
        super().__init__(name, default)
        self.size = size

    def read(self, frame, pos, values):
        raw, pos = self._take(frame, pos, self.size)
        return raw.split(b"\0", 1)[0].decode("utf-8", "replace"), pos

    def write(self, value, values):
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if len(raw) >= self.size:
            raise ValueError(f"field '{self.name}' holds at most {self.size - 1} bytes, got {len(raw)}")
        return raw.ljust(self.size, b"\0")


class Text(Field):
    """Text to the end of the frame, without terminator."""

    def read(self, frame, pos, values):
        return bytes(frame[pos:]).decode("utf-8", "replace"), len(frame)

    def write(self, value, values):
        return value.encode("utf-8") if isinstance(value, str) else bytes(value)


class Rest(Field):
    """Bytes to the end of the frame."""

    def read(self, frame, pos, values):
        return bytes(frame[pos:]), len(frame)

    def write(self, value, values):
        return bytes(value)


def path_byte_length(path_len):
    """Bytes taken by a path with this path length byte: hash count times hash size (0xFF: none)."""
    if path_len == 0xFF:
        return 0
    return (path_len & 0x3F) * ((path_len >> 6) + 1)


class Path(Field):
    """A path length byte (kept as `<name>_len`) and the path bytes it describes; 0xFF means no path.

    Building without `<name>_len` takes one-byte hashes, or 0xFF when the path is None."""

    def __init__(self, name, default=REQUIRED):
        super().__init__(name, default)
        self.len_name = name + "_len"

    def read(self, frame, pos, values):
        raw, pos = self._take(frame, pos, 1)
        values[self.len_name] = raw[0]
        path, pos = self._take(frame, pos, path_byte_length(raw[0]))
        return bytes(path), pos

    def write(self, value, values):
        path_len = values.get(self.len_name)
        if path_len is None:
            path_len = 0xFF if value is None else len(value)
        value = b"" if value is None else bytes(value)
        if path_len > 0xFF or len(value) != path_byte_length(path_len):
            raise ValueError(f"path '{self.name}' of {len(value)} bytes does not match length byte {path_len:#x}")
        return bytes([path_len]) + value


class Const(Field):
    """A byte with a fixed value: a sub-code that tells apart layouts sharing one code."""

    def __init__(self, name, value):
        super().__init__(name, value)
        self.value = value

    def read(self, frame, pos, values):
        raw, pos = self._take(frame, pos, 1)
        if raw[0] != self.value:
            raise FrameError(f"field '{self.name}' is {raw[0]}, expected {self.value}")
        return raw[0], pos

    def write(self, value, values):
        return bytes([self.value])


class When(Field):
    """A field present only when `condition(values)` holds for the fields before it."""

    def __init__(self, condition, field):
        super().__init__(field.name, None)
        self.condition = condition
        self.field = field

    def read(self, frame, pos, values):
        if not self.condition(values):
            return None, pos
        return self.field.read(frame, pos, values)

    def write(self, value, values):
        if not self.condition(values):
            return b""
        return self.field.write(value, values)


class Repeated(Field):
    """A group of fields repeated to the end of the frame; the value is a list of tuples."""

    def __init__(self, name, fields, default=()):
        super().__init__(name, default)
        self.fields = fields

    def read(self, frame, pos, values):
        items = []
        while pos < len(frame):
            item = []
            for f in self.fields:
                v, pos = f.read(frame, pos, values)
                item.append(v)
            items.append(tuple(item))
        return items, pos

    def write(self, value, values):
        out = b""
        for item in value:
            out += b"".join(f.write(v, values) for f, v in zip(self.fields, item))
        return out


OPTIONAL = object()
"""Marker in a layout: the fields after it are present only when the frame reaches them."""
