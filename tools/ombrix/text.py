"""Plain text for the terminal: tables and hop counts."""


def table(rows, header):
    """Left-aligned columns under a header line."""
    widths = [max(len(str(r[i])) for r in [header] + list(rows)) for i in range(len(header))]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(header, widths)).rstrip()]
    lines += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(lines)


def hops_of(path_len):
    """How a received message came: its flood hop count, or "direct" (path byte 0xFF)."""
    return "direct" if path_len == 0xFF else f"{path_len & 0x3F} hop{'s' if path_len & 0x3F != 1 else ''}"
