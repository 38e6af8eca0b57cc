"""`ombrix contact`: add a contact from an advert heard, import one that was shared as an encoded
advert, remove, share (its advert sent zero hop) and export (the encoded advert, of a contact or of
the node itself)."""

from . import checks
from .cli import NodeTimeout, connect, out, resolve_contact


def add_parsers(sub):
    s = sub.add_parser("contact", help="add, import, remove, share or export a contact")
    ss = s.add_subparsers(dest="contact_action", required=True, metavar="ACTION")
    x = ss.add_parser("add", help="add the node whose advert comes next and matches NAME or key prefix")
    x.add_argument("ref", metavar="NAME", help="the advertised name, or a prefix of its key (hex)")
    x.add_argument("--wait", type=checks.positive_seconds, default=30.0,
                   help="seconds to wait for its advert (default 30)")
    x.set_defaults(run=cmd_contact_add)
    x = ss.add_parser("import", help="add a contact from its encoded advert (hex, as `contact export` prints)")
    x.add_argument("advert", metavar="HEX", type=advert_hex)
    x.set_defaults(run=cmd_contact_import)
    for action, run, doing in (("remove", cmd_contact_remove, "remove the contact"),
                               ("share", cmd_contact_share, "send the contact's advert to the nodes in range")):
        x = ss.add_parser(action, help=doing)
        x.add_argument("to", metavar="CONTACT", help="name, unique key prefix (hex) or full key")
        x.set_defaults(run=run)
    x = ss.add_parser("export", help="the encoded advert of a contact, or of this node without CONTACT (hex)")
    x.add_argument("to", metavar="CONTACT", nargs="?")
    x.set_defaults(run=cmd_contact_export)


def advert_hex(text):
    try:
        advert = bytes.fromhex(text)
    except ValueError:
        raise checks.bad(f"an encoded advert is hex digits, not {text[:20]!r}") from None
    if not 98 <= len(advert) <= 175:
        raise checks.bad(f"an encoded advert has 98 to 175 bytes, not {len(advert)}")
    return advert


def cmd_contact_add(args):
    with connect(args) as c:
        ref = args.ref.lower()

        def matches(push):
            return push.name.lower() == ref or push.key.hex().startswith(ref)

        known = [ct for ct in c.contacts() if ct.name.lower() == ref or ct.key.hex().startswith(ref)]
        if known:
            out(f"{known[0].name} ({known[0].key[:6].hex()}) is already a contact")
            return 0
        out(f"waiting up to {args.wait:g} s for an advert from {args.ref!r}")
        try:
            advert = c.wait_push("EVT_ADVERT_NEW", match=matches, timeout=args.wait)
        except NodeTimeout:
            out(f"no advert from {args.ref!r} came within {args.wait:g} s (ask it to send one: `ombrix advert`)")
            return 1
        c.call("CMD_CONTACT_PUT", **{k: v for k, v in advert.fields.items() if k not in ("lat", "lon", "lastmod")})
        out(f"added {advert.name} ({advert.key[:6].hex()})")


def cmd_contact_import(args):
    with connect(args) as c:
        c.call("CMD_CONTACT_IMPORT", advert=args.advert)
        out("advert imported: the contact appears once the node has handled it (`ombrix contacts`)")


def cmd_contact_remove(args):
    with connect(args) as c:
        contact = resolve_contact(c, args.to)
        c.call("CMD_CONTACT_DELETE", key=contact.key)
        out(f"removed {contact.name} ({contact.key[:6].hex()})")


def cmd_contact_share(args):
    with connect(args) as c:
        contact = resolve_contact(c, args.to)
        c.call("CMD_CONTACT_SHARE", key=contact.key)
        out(f"advert of {contact.name} sent to the nodes in range")


def cmd_contact_export(args):
    with connect(args) as c:
        if args.to is None:
            out(c.call("CMD_CONTACT_EXPORT").advert.hex())
            return
        contact = resolve_contact(c, args.to)
        out(c.call("CMD_CONTACT_EXPORT", key=contact.key).advert.hex())
