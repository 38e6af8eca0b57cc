#!/usr/bin/env python3
"""An echo bot: answers every direct message its node receives with the same text.

    PYTHONPATH=tools python3 tools/examples/echo_bot.py 127.0.0.1:5000 [--for SECONDS]
"""

import argparse

from ombrix.client import Client

parser = argparse.ArgumentParser(description="answer every direct message with its own text")
parser.add_argument("node", help="the node's companion address, host:port")
parser.add_argument("--for", dest="idle", type=float, help="stop after this many seconds without a push")
args = parser.parse_args()

with Client.tcp(args.node, timeout=10) as node:
    print(f"echoing as {node.hello().name}", flush=True)
    for message in node.messages(timeout=args.idle):
        if message.type in ("RSP_DM", "RSP_DM_V3"):
            delivery = node.reply(message, f"echo: {message.text}")
            print(f"{message.text!r} echoed, delivered: {delivery.delivered}", flush=True)
