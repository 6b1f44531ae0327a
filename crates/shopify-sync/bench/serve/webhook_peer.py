#!/usr/bin/python3
"""The webhook intake's Python peer for webhook_bench.py: aiohttp (one
process) doing what `POST /webhooks/shopify` must before it answers 200 —
check the shop's domain and the HMAC in constant time, and record the
delivery durably (SQLite, WAL, synchronous=FULL, one commit per delivery,
duplicates by event id ignored). It does no processing after that.

    webhook_peer.py --listen 127.0.0.1:0 --database PATH --shop-domain NAME

The app secret comes from SHOPIFY_API_SECRET. First stdout line: `listening HOST:PORT`.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import sqlite3
import sys

from aiohttp import web


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1:0")
    parser.add_argument("--database", required=True)
    parser.add_argument("--shop-domain", required=True)
    options = parser.parse_args()
    secret = os.environ["SHOPIFY_API_SECRET"].encode()
    db = sqlite3.connect(options.database, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS deliveries (event_id TEXT PRIMARY KEY, topic TEXT, "
               "resource TEXT, received_at REAL)")

    async def intake(request):
        body = await request.read()
        given = request.headers.get("X-Shopify-Hmac-SHA256", "")
        want = base64.b64encode(hmac.new(secret, body, hashlib.sha256).digest()).decode()
        if not hmac.compare_digest(given, want):
            return web.Response(status=401)
        if request.headers.get("X-Shopify-Shop-Domain") != options.shop_domain:
            return web.Response(status=401)
        try:
            payload = json.loads(body)
            resource = f"gid://shopify/Order/{int(payload['order_id'])}"
        except (ValueError, KeyError, TypeError):
            return web.Response(status=400)
        db.execute("INSERT OR IGNORE INTO deliveries VALUES (?, ?, ?, ?)",
                   (request.headers.get("X-Shopify-Event-Id"),
                    request.headers.get("X-Shopify-Topic"), resource,
                    asyncio.get_running_loop().time()))
        return web.Response(status=200)

    app = web.Application()
    app.router.add_post("/webhooks/shopify", intake)
    host, port = options.listen.rsplit(":", 1)

    async def start():
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, host, int(port), backlog=1024)
        await site.start()
        print(f"listening {host}:{site._server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(start())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
