"""Names of radio packet kinds, read from a packet's header byte (route type and payload type), and the
fields of a whole raw packet."""

import hashlib

ROUTES = {0: "flood+codes", 1: "flood", 2: "direct", 3: "direct+codes"}

PAYLOADS = {
    0: "REQUEST", 1: "RESPONSE", 2: "TEXT", 3: "ACK", 4: "ADVERT", 5: "GROUP_TEXT", 6: "GROUP_DATA",
    7: "ANON_REQUEST", 8: "PATH_RETURN", 9: "TRACE", 10: "MULTIPART", 11: "CONTROL", 15: "RAW",
}


def payload_name(header):
    return PAYLOADS.get((header >> 2) & 0x0F, f"TYPE{(header >> 2) & 0x0F}")


def route_name(header):
    return ROUTES[header & 0x03]


def describe_header(header):
    """'ADVERT flood', 'TEXT direct' ...; '?' when the frame had no first byte."""
    if header is None or header < 0:
        return "?"
    return f"{payload_name(header)} {route_name(header)}"


def hop_count(raw):
    """Hops a received raw packet has travelled, from its path length byte; None when it is too short."""
    if not raw:
        return None
    offset = 5 if raw[0] & 0x03 in (0, 3) else 1  # transport codes come before the path length
    if len(raw) <= offset:
        return None
    return raw[offset] & 0x3F


def _peer_hashes(payload):
    return {"dest": payload[0:1].hex(), "src": payload[1:2].hex()} if len(payload) >= 2 else {}


def _advert(payload):
    fields = {"key": payload[:32].hex()}
    if len(payload) > 100:  # key, timestamp, signature, then the flags byte and what it announces
        flags, rest = payload[100], payload[101:]
        fields["node_type"] = flags & 0x0F
        if flags & 0x10:
            rest = rest[8:]
        rest = rest[2 if flags & 0x20 else 0:]
        rest = rest[2 if flags & 0x40 else 0:]
        if flags & 0x80:
            fields["name"] = rest.split(b"\0")[0].decode(errors="replace")
    return fields


_PAYLOAD_FIELDS = {
    "REQUEST": _peer_hashes, "RESPONSE": _peer_hashes, "TEXT": _peer_hashes, "PATH_RETURN": _peer_hashes,
    "ANON_REQUEST": lambda p: {"dest": p[0:1].hex(), "key": p[1:33].hex()} if len(p) >= 33 else {},
    "GROUP_TEXT": lambda p: {"channel": p[0:1].hex()} if p else {},
    "GROUP_DATA": lambda p: {"channel": p[0:1].hex()} if p else {},
    "ACK": lambda p: {"ack": int.from_bytes(p[:4], "little")} if len(p) >= 4 else {},
    "ADVERT": _advert,
    "TRACE": lambda p: {"tag": int.from_bytes(p[:4], "little"), "hops": [p[i:i + 1].hex() for i in range(9, len(p))]}
    if len(p) >= 9 else {},
}


def describe_packet(raw):
    """The fields of a raw packet as the dissector shows them: route and payload type, transport codes,
    the path's hops (a trace's path holds one SNR per hop instead) and what the payload names of its
    ends (hashes, an advert's key and name, an acknowledgement code, a trace's tag)."""
    if not raw:
        return {"error": "empty"}
    head = raw[0]
    fields = {"route": route_name(head), "payload": payload_name(head), "version": head >> 6, "len": len(raw)}
    offset = 1
    if head & 0x03 in (0, 3):
        if len(raw) < 5:
            return dict(fields, error="too short for its transport codes")
        fields["codes"] = [int.from_bytes(raw[1:3], "little"), int.from_bytes(raw[3:5], "little")]
        offset = 5
    if len(raw) <= offset:
        return dict(fields, error="no path length")
    path_len = raw[offset]
    size, count = (path_len >> 6) + 1, path_len & 0x3F
    path = raw[offset + 1:offset + 1 + size * count]
    if len(path) < size * count or size == 4:
        return dict(fields, error="path longer than the packet")
    hops = [path[i:i + size].hex() for i in range(0, len(path), size)]
    if fields["payload"] == "TRACE":
        fields["hop_snrs"] = [(b - 256 if b > 127 else b) / 4 for b in path]
    else:
        fields["path"] = hops
    payload = raw[offset + 1 + len(path):]
    fields.update(_PAYLOAD_FIELDS.get(fields["payload"], lambda p: {})(payload))
    # The same packet repeated along the mesh keeps its type and payload; only its path grows.
    fields["id"] = hashlib.sha256(bytes([(head >> 2) & 0x0F]) + payload).hexdigest()[:8]
    return fields
