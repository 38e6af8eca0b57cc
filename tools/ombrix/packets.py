"""Names of radio packet kinds, read from a packet's header byte (route type and payload type)."""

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
