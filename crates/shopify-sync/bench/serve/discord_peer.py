#!/usr/bin/python3
"""The minimal peer of serve's Discord endpoint, for discord_bench.py: aiohttp
with python3-cryptography, as an app of a few lines would be written. It
verifies the Ed25519 signature over the timestamp and the raw body, refuses a
timestamp outside 5 minutes and a repeated id (a dict), and answers
/where-is-my-order from a dict of the member's orders loaded at start, as
ephemeral JSON. Prints "listening HOST:PORT" once it serves.

    discord_peer.py --key HEX --orders FILE.json
"""

import argparse
import asyncio
import json
import socket
import time

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--orders", required=True)
    args = parser.parse_args()
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(args.key))
    with open(args.orders) as source:
        orders = json.load(source)
    seen = {}

    async def interactions(request):
        signature = request.headers.get("X-Signature-Ed25519", "")
        timestamp = request.headers.get("X-Signature-Timestamp", "")
        body = await request.read()
        try:
            key.verify(bytes.fromhex(signature), timestamp.encode() + body)
            stamp = int(timestamp)
        except (InvalidSignature, ValueError):
            return web.Response(status=401)
        if abs(time.time() - stamp) > 300:
            return web.Response(status=401)
        interaction = json.loads(body)
        if interaction["id"] in seen:
            return web.Response(status=401)
        seen[interaction["id"]] = stamp
        if interaction["type"] == 1:
            return web.json_response({"type": 1})
        user = (interaction.get("member") or {}).get("user") or interaction["user"]
        mine = orders.get(user["id"], [])
        embeds = [{"title": f"Order {o['name']}",
                   "fields": [{"name": "Shipping", "value": o["shipping"], "inline": True}]}
                  for o in mine[:10]]
        return web.json_response({"type": 4, "data": {
            "content": "Your orders:", "flags": 64, "allowed_mentions": {"parse": []},
            "embeds": embeds}})

    app = web.Application()
    app.router.add_post("/discord/interactions", interactions)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print(f"listening 127.0.0.1:{sock.getsockname()[1]}", flush=True)
    web.run_app(app, sock=sock, print=None, access_log=None)


if __name__ == "__main__":
    main()
