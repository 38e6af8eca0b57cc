"""The values the `ombrix` command accepts, checked before anything is sent or started.

Each check is an argparse `type`: it returns the value or raises ArgumentTypeError with a sentence
that says what is allowed; the parser prints it on one line, naming the option, and exits with 2.
The ranges are the node's own, so that a value the node would refuse never reaches it."""

import argparse
import json
import math
import os
import pathlib

from .ether_control import DurationError, parse_duration
from .limits import CHANNEL_SECRET_BYTES, MAX_NAME_BYTES, MAX_TEXT_BYTES

PROGRAMS = ("ombrix-companion", "simradio-ether")


def bad(text):
    return argparse.ArgumentTypeError(text)


def _number(text, kind=float):
    try:
        value = kind(text)
    except ValueError:
        raise bad(f"{text!r} is not a {'whole ' if kind is int else ''}number") from None
    if kind is float and not math.isfinite(value):
        raise bad(f"{text!r} is not a finite number")
    return value


def whole(low, high=None, what="a whole number"):
    """A whole number from `low` to `high` (no upper bound when None)."""
    allowed = f"{what} from {low} to {high}" if high is not None else f"{what} of {low} or more"

    def check(text):
        try:
            value = _number(text, int)
        except argparse.ArgumentTypeError:
            raise bad(f"must be {allowed}, not {text!r}") from None
        if value < low or (high is not None and value > high):
            raise bad(f"must be {allowed}, not {value}")
        return value
    return check


def between(low, high, unit=""):
    """A finite number from `low` to `high`."""
    def check(text):
        try:
            value = _number(text)
        except argparse.ArgumentTypeError:
            raise bad(f"must be a number from {low:g} to {high:g}{unit}, not {text!r}") from None
        if not low <= value <= high:
            raise bad(f"must be from {low:g} to {high:g}{unit}, not {value:g}")
        return value
    return check


def positive_seconds(text):
    """A number of seconds above 0."""
    try:
        value = _number(text)
    except argparse.ArgumentTypeError:
        raise bad(f"must be a number of seconds above 0, not {text!r}") from None
    if value <= 0:
        raise bad(f"must be a number of seconds above 0, not {value:g}")
    return value


def positive_duration(text):
    """A duration above 0 ('100ms', '2s'); returned as given, checked."""
    try:
        ns = parse_duration(text)
    except DurationError as e:
        raise bad(str(e)) from None
    if ns <= 0:
        raise bad(f"must be a duration above 0 such as 100ms or 2s, not {text!r}")
    return text


def node_name(text):
    size = len(text.encode())
    if not 1 <= size <= MAX_NAME_BYTES:
        raise bad(f"a name has 1 to {MAX_NAME_BYTES} bytes, not {size}")
    return text


def message_text(text):
    size = len(text.encode())
    if not 1 <= size <= MAX_TEXT_BYTES:
        raise bad(f"a message has 1 to {MAX_TEXT_BYTES} bytes of text, not {size}")
    return text


def hex_secret(text):
    try:
        secret = bytes.fromhex(text)
    except ValueError:
        raise bad(f"a channel secret is {CHANNEL_SECRET_BYTES * 2} hex digits, not {text!r}") from None
    if len(secret) != CHANNEL_SECRET_BYTES:
        raise bad(f"a channel secret is {CHANNEL_SECRET_BYTES * 2} hex digits, not {len(text)}")
    return secret


def json_file(text):
    """A readable file of JSON; returned as its path."""
    path = pathlib.Path(text)
    try:
        json.loads(path.read_text())
    except FileNotFoundError:
        raise bad(f"no file {text!r}") from None
    except (OSError, UnicodeDecodeError) as e:
        raise bad(f"cannot read {text!r}: {getattr(e, 'strerror', None) or e}") from None
    except ValueError as e:
        raise bad(f"{text!r} is not JSON: {e}") from None
    return text


def folder_to_write(text):
    """A folder that exists or can be made, and that can be written to."""
    path = pathlib.Path(text)
    try:
        path.mkdir(parents=True, exist_ok=True)
        probe = path / ".ombrix-probe"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as e:
        raise bad(f"cannot write in the folder {text!r}: {e.strerror or e}") from None
    return text


def bin_folder(text):
    """A folder holding the node and ether programs."""
    path = pathlib.Path(text)
    if not path.is_dir():
        raise bad(f"no folder {text!r} (it must hold {' and '.join(PROGRAMS)})")
    missing = [p for p in PROGRAMS if not os.access(path / p, os.X_OK)]
    if missing:
        raise bad(f"{text!r} holds no {' and no '.join(missing)} (build the project, or name build/bin)")
    return text


def node_address(text):
    host, _, number = text.rpartition(":")
    if not number.isdigit() or not 1 <= int(number) <= 65535:
        raise bad(f"must be HOST:PORT with a port from 1 to 65535, not {text!r}")
    return text
