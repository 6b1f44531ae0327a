#!/usr/bin/python3
"""The Python peer of `shopify-sync serve` in its benchmark: aiohttp (Debian
python3-aiohttp; run with /usr/bin/python3) answering the two routes timed,
from dicts built from the same files with the same JSON rows.

    SHOPIFY_SYNC_API_TOKEN=... peer.py --recipients R --customers C --store S \\
        [--listen 127.0.0.1:0]

GET /v1/lookup?discord_username=NAME   the status row of the first customer whose
                                       username matches NAME (trimmed, ASCII
                                       lower-cased), with its "discord_username"
GET /v1/recipients/{recipient_id}      that recipient's report row
GET /readyz                            200: the rows are loaded before it listens

The first two need `Authorization: Bearer TOKEN`. The rows follow the rules in
docs/formats.md (greatest order id in byte order; the fulfillment and tracking
labels; the tracking link and number of the latest fulfillment with one) and are
serialised once, at load. Prints `listening HOST:PORT` first,
as serve does.
"""

import argparse
import asyncio
import hmac
import json
import os
import signal
import sys

from aiohttp import web

ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def match_key(username):
    return username.strip().translate(ASCII_LOWER)


def fulfillment_label(statuses):
    if not statuses:
        return None
    for status, label in (("delivered", "Delivered"), ("in_transit", "In Transit"),
                          ("fulfilled", "Shipped")):
        if status in statuses:
            return label
    return "Pending"


def tracking_label(statuses):
    if not statuses:
        return None
    return {"delivered": "Delivered", "in_transit": "In Transit",
            "label_created": "Packing"}.get(statuses[-1], "Unknown")


def load(recipients_path, customers_path, store_path):
    """(report row by recipient id, lookup row by match key)."""
    def read(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    recipients, customers, store = read(recipients_path), read(customers_path), read(store_path)
    orders = {}
    for order in store.get("orders") or []:
        orders.setdefault(order["customer_id"], []).append(order["id"])
    fulfillments, tracking = {}, {}
    for record in store.get("fulfillments") or []:
        fulfillments.setdefault(record["order_id"], []).append(record)
    for record in store.get("tracking") or []:
        tracking.setdefault(record["order_id"], []).append(record["status"])

    def latest(records, value):
        return next((value(r) for r in reversed(records) if value(r)), None)

    def shipment(customer_id):
        ids = orders.get(customer_id)
        order_id = max(ids) if ids else None
        filed = fulfillments.get(order_id) or []
        return {"order_id": order_id, "order_name": None,
                "fulfillment_status": fulfillment_label([r["status"] for r in filed]),
                "tracking_status": tracking_label(tracking.get(order_id)),
                "tracking_url": latest(filed, lambda r: (r.get("detail_list") or [None])[0]),
                "tracking_number": latest(filed, lambda r: r.get("detail"))}

    customer_by_key, status_by_key = {}, {}
    for customer in customers:
        username = customer.get("discord_username")
        if username is not None and match_key(username) not in customer_by_key:
            customer_by_key[match_key(username)] = customer["id"]
            status_by_key[match_key(username)] = {"customer_id": customer["id"],
                                                  **shipment(customer["id"]),
                                                  "discord_username": username}

    report = {}
    for recipient in recipients:
        username = recipient.get("discord_username")
        customer_id = customer_by_key.get(match_key(username)) if username is not None else None
        row = {"recipient_id": recipient["recipient_id"], "user_id": recipient["user_id"],
               "shopify_customer_id": customer_id,
               "missing_fields": [] if customer_id is not None else ["shopify_customer_id"]}
        row.update(shipment(customer_id) if customer_id is not None else
                   {"order_id": None, "order_name": None, "fulfillment_status": None,
                    "tracking_status": None, "tracking_url": None, "tracking_number": None})
        report[recipient["recipient_id"]] = row
    return report, status_by_key


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def problem(status, title):
    return web.Response(status=status, content_type="application/problem+json",
                        body=dumps({"type": "about:blank", "title": title, "status": status}))


def make_app(report, status_by_key, token):
    # Serialised once; a look-up is a dict access and a copy.
    recipient_bodies = {rid: dumps(row) for rid, row in report.items()}
    status_bodies = {key: dumps(row) for key, row in status_by_key.items()}
    expected = f"Bearer {token}".encode()

    @web.middleware
    async def auth(request, handler):
        if not request.path.startswith("/v1/"):
            return await handler(request)
        given = request.headers.get("Authorization", "").encode()
        if not hmac.compare_digest(given, expected):
            response = problem(401, "Unauthorized")
            response.headers["WWW-Authenticate"] = "Bearer"
            return response
        return await handler(request)

    async def lookup(request):
        name = request.query.get("discord_username")
        body = status_bodies.get(match_key(name)) if name is not None else None
        if body is None:
            return problem(404, "Not Found")
        return web.Response(body=body, content_type="application/json")

    async def recipient(request):
        body = recipient_bodies.get(request.match_info["recipient_id"])
        if body is None:
            return problem(404, "Not Found")
        return web.Response(body=body, content_type="application/json")

    async def ready(_request):
        return web.Response(text="ready\n")

    app = web.Application(middlewares=[auth])
    app.router.add_get("/readyz", ready)
    app.router.add_get("/v1/lookup", lookup)
    app.router.add_get("/v1/recipients/{recipient_id}", recipient)
    return app


async def serve(app, host, port):
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, backlog=4096)
    await site.start()
    bound = site._server.sockets[0].getsockname()
    print(f"listening {bound[0]}:{bound[1]}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recipients", required=True)
    parser.add_argument("--customers", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--listen", default="127.0.0.1:0")
    options = parser.parse_args()
    token = os.environ.get("SHOPIFY_SYNC_API_TOKEN")
    if not token:
        sys.exit("peer.py: SHOPIFY_SYNC_API_TOKEN is not set")
    host, _, port = options.listen.rpartition(":")
    report, status_by_key = load(options.recipients, options.customers, options.store)
    asyncio.run(serve(make_app(report, status_by_key, token), host, int(port)))


if __name__ == "__main__":
    main()
