"""The client's protocol table against the node's: every command, reply, push and error code, each
command's smallest length, and every frame layout field by field (name, kind, width), as the node's
own table prints them (companion-protocol-table, built beside the node)."""

import json
import os
import pathlib
import subprocess
import unittest

from ombrix import fields, protocol

ROLES = {protocol.COMMAND: "command", protocol.REPLY: "reply", protocol.PUSH: "push"}


def table_tool():
    bin_dir = pathlib.Path(os.environ.get("OMBRIX_BIN_DIR", pathlib.Path(__file__).parents[2] / "build" / "bin"))
    return bin_dir / "companion-protocol-table"


def field_specs(field):
    """A client field as the node's table describes it: one or more (name, kind, width, value)."""
    if isinstance(field, fields.Const):
        return [(field.name, "const", 1, field.value)]
    if isinstance(field, fields.Int):
        return [(field.name, "fixed", field.size, 0)]
    if isinstance(field, fields.CString):
        return [(field.name, "fixed", field.size, 0)]
    if isinstance(field, fields.Bytes):
        if isinstance(field.size, int):
            return [(field.name, "fixed", field.size, 0)]
        return [(field.name, "variable", 0, 0)]
    if isinstance(field, (fields.Text, fields.Rest)):
        return [(field.name, "variable", 0, 0)]
    if isinstance(field, fields.Path):
        return [(field.len_name, "fixed", 1, 0), (field.name, "variable", 0, 0)]
    if isinstance(field, fields.When):
        (name, kind, width, value), = field_specs(field.field)
        return [(name, "conditional", width, value)]
    raise TypeError(f"no table form for {field!r}")


def client_layout(row):
    """A row of the client's table in the node's form."""
    specs, optional_from, repeat_from = [], None, -1
    for i, f in enumerate(row.fields):
        if i == row.optional_from:
            optional_from = len(specs)
        if isinstance(f, fields.Repeated):
            repeat_from = len(specs)
            for g in f.fields:
                specs += field_specs(g)
        else:
            specs += field_specs(f)
    return {
        "name": row.name, "code": row.code, "role": ROLES[row.kind], "min_len": row.min_len or 0,
        "optional_from": len(specs) if optional_from is None else optional_from, "repeat_from": repeat_from,
        "fields": [{"name": n, "kind": k, "width": w, "value": v} for n, k, w, v in specs],
    }


def differences(node, client):
    """What differs between two lists of layouts, one line each, by role, name and place."""
    out = []
    def key(layout):
        return layout["role"], layout["name"], layout["fields"][0]["value"] if layout["fields"] and \
            layout["fields"][0]["kind"] == "const" else None
    node_by, client_by = {key(l): l for l in node}, {key(l): l for l in client}
    for k in sorted(set(node_by) | set(client_by), key=str):
        n, c = node_by.get(k), client_by.get(k)
        label = f"{k[0]} {k[1]}" + (f" (sub-code {k[2]})" if k[2] is not None else "")
        if n is None or c is None:
            out.append(f"{label}: only in the {'client' if n is None else 'node'}'s table")
            continue
        for attr in ("code", "min_len", "optional_from", "repeat_from"):
            if n[attr] != c[attr]:
                out.append(f"{label}: {attr} is {n[attr]} in the node, {c[attr]} in the client")
        for i in range(max(len(n["fields"]), len(c["fields"]))):
            nf = n["fields"][i] if i < len(n["fields"]) else None
            cf = c["fields"][i] if i < len(c["fields"]) else None
            if nf != cf:
                out.append(f"{label}: field {i + 1} is {describe(nf)} in the node, {describe(cf)} in the client")
    return out


def describe(field):
    if field is None:
        return "missing"
    width = f" of {field['width']} bytes" if field["kind"] in ("fixed", "conditional") else ""
    value = f" = {field['value']}" if field["kind"] == "const" else ""
    return f"'{field['name']}' ({field['kind']}{width}{value})"


@unittest.skipUnless(table_tool().exists(), "companion-protocol-table is not built (set OMBRIX_BIN_DIR)")
class ProtocolTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([str(table_tool())], check=True, capture_output=True, text=True, timeout=60).stdout
        cls.node = json.loads(out)

    def test_every_layout_agrees_field_by_field(self):
        client = [client_layout(row) for row in protocol.MESSAGES]
        self.assertEqual(differences(self.node["layouts"], client), [])

    def test_error_codes_agree(self):
        node = {e["name"]: e["code"] for e in self.node["errors"]}
        self.assertEqual(node, protocol.ERROR_CODES)

    def test_the_node_handles_every_command_of_the_table_at_its_length(self):
        table = {l["code"]: l["min_len"] for l in self.node["layouts"] if l["role"] == "command"}
        handled = {h["code"]: h["min_len"] for h in self.node["handlers"]}
        self.assertEqual(handled, table)


if __name__ == "__main__":
    unittest.main()
