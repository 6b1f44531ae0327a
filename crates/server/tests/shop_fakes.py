"""Loopback fakes for the end-to-end tests and the webhook benchmark:

- `ShopModel`: a small mutable shop (customers, orders, fulfillments, carrier
  events) that a test changes while the service runs.
- `FakeAdminApi`: the Admin API's GraphQL endpoint over that model. It
  executes whatever query the live source sends (graphql_lite), charges a
  leaky cost bucket and answers THROTTLED when it is empty, runs bulk
  operations (completed at the first poll, the result served from the fake),
  counts requests per operation and fetches per record, and can stall chosen
  operations until released.
- `FakeReceiver`: a Discord webhook (and generic notification) receiver that
  records every POST with its arrival time and answers per a plan: 429 with
  retry_after, 500, or hanging.
- `signed_delivery`: a Shopify webhook delivery, body and headers, signed with
  the app secret; REST-shaped payloads for the topics the service reads.

All servers listen on 127.0.0.1 only, on an ephemeral port, in one event-loop
thread. Needs python3-aiohttp (Debian).
"""

import asyncio
import base64
import copy
import datetime
import hashlib
import hmac
import itertools
import json
import re
import threading
import time
import uuid

from aiohttp import web

import graphql_lite as gql

ACCESS_TOKEN = "shpat_e2e_0123456789abcdef"
API_SECRET = "e2e-app-secret-7d1f0a"
SHOP_DOMAIN = "e2e-test.myshopify.com"
METAFIELD = ("custom", "discord_username")


def rfc3339(when=None):
    when = when if when is not None else time.time()
    return datetime.datetime.fromtimestamp(when, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def gid_number(gid):
    return int(gid.rsplit("/", 1)[1])


class LoopThread:
    """One asyncio loop in a daemon thread, shared by the fakes."""

    _shared = None

    @classmethod
    def shared(cls):
        if cls._shared is None:
            cls._shared = LoopThread()
        return cls._shared

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)


class _Site:
    """An aiohttp application listening on 127.0.0.1:0."""

    def __init__(self, app):
        self.loop = LoopThread.shared()
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)

        async def start():
            await self.runner.setup()
            site = web.TCPSite(self.runner, "127.0.0.1", 0, backlog=1024)
            await site.start()
            return site._server.sockets[0].getsockname()[1]

        self.port = self.loop.run(start())
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.loop.run(self.runner.cleanup())


# --- the shop ---------------------------------------------------------------

class ShopModel:
    """Customers and orders as Shopify holds them now. Every change goes through
    a method, under the lock; each stamps updatedAt."""

    def __init__(self):
        self.lock = threading.RLock()
        self.customers = {}   # gid -> dict
        self.orders = {}      # gid -> dict, in creation order
        self._ids = itertools.count(1)

    def _next(self):
        return next(self._ids)

    def add_customer(self, number, name, email=None, phone=None, discord=None,
                     created_at="2024-01-01T09:00:00Z"):
        with self.lock:
            gid = f"gid://shopify/Customer/{number}"
            self.customers[gid] = {"id": gid, "displayName": name, "email": email, "phone": phone,
                                   "createdAt": created_at, "updatedAt": rfc3339(),
                                   "discord": discord}
            return gid

    def add_order(self, number, name, customer_gid, stage=None, tracking=None,
                  at="2024-03-01T10:00:00Z"):
        """An order, with one fulfillment at `stage` (None: no fulfillment;
        "label", "in_transit" or "delivered")."""
        with self.lock:
            gid = f"gid://shopify/Order/{number}"
            self.orders[gid] = {"id": gid, "name": name, "customer": customer_gid,
                                "createdAt": at, "updatedAt": rfc3339(), "fulfillments": []}
            if stage is not None:
                self.add_fulfillment(gid, tracking=tracking, at=at)
                for later in ("in_transit", "delivered"):
                    if _STAGES.index(later) <= _STAGES.index(stage):
                        self.move(gid, later, at=at)
            return gid

    def add_fulfillment(self, order_gid, tracking=None, at=None):
        with self.lock:
            order = self.orders[order_gid]
            number = gid_number(order_gid) * 10 + len(order["fulfillments"]) + 1
            at = at or rfc3339()
            fulfillment = {"id": f"gid://shopify/Fulfillment/{number}",
                           "displayStatus": "LABEL_PURCHASED", "createdAt": at,
                           "inTransitAt": None, "deliveredAt": None,
                           "trackingInfo": [{"number": t, "url": f"https://track.example/{t}",
                                             "company": "UPS"} for t in (tracking or [])],
                           "events": []}
            order["fulfillments"].append(fulfillment)
            self._event(fulfillment, "LABEL_PURCHASED", at)
            order["updatedAt"] = rfc3339()
            return fulfillment["id"]

    def _event(self, fulfillment, status, at):
        number = gid_number(fulfillment["id"]) * 100 + len(fulfillment["events"]) + 1
        event = {"id": f"gid://shopify/FulfillmentEvent/{number}", "status": status,
                 "happenedAt": at, "message": None}
        fulfillment["events"].append(event)
        return event

    def move(self, order_gid, stage, at=None, fulfillment=0):
        """Moves the order's fulfillment to "in_transit" or "delivered" (a carrier
        event, its timestamp and displayStatus); returns the event."""
        with self.lock:
            order = self.orders[order_gid]
            f = order["fulfillments"][fulfillment]
            at = at or rfc3339()
            status = {"in_transit": "IN_TRANSIT", "delivered": "DELIVERED"}[stage]
            f["displayStatus"] = status
            f["inTransitAt" if stage == "in_transit" else "deliveredAt"] = at
            order["updatedAt"] = rfc3339()
            return dict(self._event(f, status, at))

    def remove_customer(self, gid):
        with self.lock:
            self.customers.pop(gid, None)

    def order(self, gid):
        with self.lock:
            return copy.deepcopy(self.orders.get(gid))

    def bulk_jsonl(self):
        """The store as a bulk export of the live source's bulk query writes it."""
        with self.lock:
            lines = []
            for c in self.customers.values():
                lines.append(json.dumps(_customer_json(c)))
                for o in self.orders.values():
                    if o["customer"] == c["id"]:
                        lines.append(json.dumps({
                            "id": o["id"], "name": o["name"],
                            "fulfillments": [{k: f[k] for k in (
                                "id", "displayStatus", "createdAt", "inTransitAt",
                                "deliveredAt")} | {"trackingInfo": [
                                    {"number": t["number"], "url": t["url"]}
                                    for t in f["trackingInfo"]]} for f in o["fulfillments"]],
                            "__parentId": c["id"]}))
            return "\n".join(lines) + "\n"


_STAGES = ["label", "in_transit", "delivered"]


def _customer_json(c):
    return {"id": c["id"], "displayName": c["displayName"], "email": c["email"],
            "phone": c["phone"], "createdAt": c["createdAt"],
            "metafield": ({"namespace": METAFIELD[0], "key": METAFIELD[1], "value": c["discord"]}
                          if c["discord"] is not None else None)}


# --- the Admin API ----------------------------------------------------------

def _search(query):
    """The terms of a Shopify search query: [(field, operator, value)], e.g.
    updated_at:>='2026-01-01T00:00:00Z' or email:"a@b"."""
    out = []
    for m in re.finditer(r"(\w+):(>=|<=|>|<)?(?:'([^']*)'|\"((?:\\.|[^\"])*)\"|(\S+))",
                         query or ""):
        value = next(v for v in (m.group(3), m.group(4), m.group(5), "") if v is not None)
        out.append((m.group(1), m.group(2) or "=", value))
    return out


def _matches(record, terms):
    for field, op, value in terms:
        if field == "updated_at":
            have, want = parse_time(record["updatedAt"]), parse_time(value)
            if not {"=": have == want, ">=": have >= want, ">": have > want,
                    "<=": have <= want, "<": have < want}[op]:
                return False
        elif field in ("email", "phone"):
            if (record.get(field) or "").lower() != value.lower():
                return False
        elif field == "id":
            if gid_number(record["id"]) != int(value):
                return False
    return True


class FakeAdminApi:
    """The Admin API over a `ShopModel`. Counters (under `lock`):
    `operations[name]`, `fetches[gid]` (a record asked for by id: order(id:),
    customer(id:), nodes(ids:)), `throttled`, `requests`."""

    def __init__(self, model, bucket=(2000.0, 100.0), max_cost=1000.0):
        self.model = model
        self.lock = threading.Lock()
        self.bucket_max, self.restore_rate = bucket
        self.level = self.bucket_max
        self.level_at = time.monotonic()
        self.max_cost = max_cost
        self.operations = {}
        self.fetches = {}
        self.throttled = 0
        self.requests = 0
        self.bulk_text = None       # None: the model at each bulk run
        self._bulk = {}
        self.subscriptions = []
        self._stall = None
        self.stalled = 0            # requests now held
        self._release = threading.Event()
        self._documents = {}
        app = web.Application(client_max_size=16 << 20)
        app.router.add_post("/admin/api/{version}/graphql.json", self._graphql)
        app.router.add_get("/bulk/{id}.jsonl", self._bulk_result)
        self.site = _Site(app)
        self.url = self.site.url

    def close(self):
        self.release()
        self.site.close()

    # Test controls.
    def freeze_bulk(self):
        """Bulk operations from now on export the model as it is now."""
        self.bulk_text = self.model.bulk_jsonl()

    def stall(self, predicate):
        """Holds each request for which `predicate(operation_name, query)` is
        true until `release()`."""
        self._release.clear()
        self._stall = predicate

    def release(self):
        self._stall = None
        self._release.set()

    def fetch_count(self, gid=None):
        with self.lock:
            return self.fetches.get(gid, 0) if gid else sum(self.fetches.values())

    def count(self, name):
        with self.lock:
            return self.operations.get(name, 0)

    def reset_counts(self):
        with self.lock:
            self.operations.clear()
            self.fetches.clear()
            self.throttled = 0
            self.requests = 0

    # The endpoint.
    async def _graphql(self, request):
        if request.headers.get("X-Shopify-Access-Token") != ACCESS_TOKEN:
            return web.json_response({"errors": "[API] Invalid API key or access token "
                                                "(unrecognized login or wrong password)"},
                                     status=401)
        try:
            payload = await request.json()
            text = payload["query"]
            name = payload.get("operationName")
            variables = payload.get("variables") or {}
        except (ValueError, KeyError, TypeError):
            return web.json_response({"errors": "bad request body"}, status=400)
        with self.lock:
            self.requests += 1
            self.operations[name] = self.operations.get(name, 0) + 1
        if self._stall and self._stall(name, text):
            self.stalled += 1
            try:
                while not self._release.is_set():
                    await asyncio.sleep(0.02)
            finally:
                self.stalled -= 1
        try:
            doc = self._documents.get(text)
            if doc is None:
                doc = self._documents[text] = gql.parse(text)
            return web.json_response(self._answer(doc, name, variables))
        except gql.GraphQLError as error:
            return web.json_response({"errors": [{"message": str(error)}]})

    def _refill(self):
        now = time.monotonic()
        self.level = min(self.bucket_max, self.level + (now - self.level_at) * self.restore_rate)
        self.level_at = now

    def _cost(self, requested, actual):
        return {"cost": {"requestedQueryCost": requested, "actualQueryCost": actual,
                         "throttleStatus": {"maximumAvailable": self.bucket_max,
                                            "currentlyAvailable": round(self.level, 1),
                                            "restoreRate": self.restore_rate}}}

    def _answer(self, doc, name, variables):
        kind, selection = doc.operations.get(name) or next(iter(doc.operations.values()))
        requested = max(1, gql.requested_cost(doc, selection, variables))
        with self.lock:
            self._refill()
            if requested > self.max_cost:
                return {"errors": [{"message": f"Query cost is {requested}, which exceeds the "
                                               f"single query max cost limit ({self.max_cost}).",
                                    "extensions": {"code": "MAX_COST_EXCEEDED", "cost": requested,
                                                   "maxCost": self.max_cost}}],
                        "extensions": self._cost(requested, None)}
            if self.level < requested:
                self.throttled += 1
                return {"errors": [{"message": "Throttled",
                                    "extensions": {"code": "THROTTLED", "documentation":
                                                   "https://shopify.dev/api/usage/rate-limits"}}],
                        "extensions": self._cost(requested, None)}
            self.level -= requested
        with self.model.lock:
            data, (_, actual) = gql.execute(doc, name, variables, None, self._resolve)
        with self.lock:
            # Shopify refunds what the query did not use.
            self.level = min(self.bucket_max, self.level + requested - actual)
            return {"data": data, "extensions": self._cost(requested, actual)}

    def _count_fetch(self, gid):
        with self.lock:
            self.fetches[gid] = self.fetches.get(gid, 0) + 1

    # Resolvers: (type, object, field, args) -> value.
    def _resolve(self, type_name, obj, field, args):
        handler = getattr(self, "_r_" + type_name, None)
        if handler is None:
            if type_name.endswith("Connection"):
                return self._connection(obj, field)
            if type_name.endswith("Edge"):
                return obj[field] if field in obj else None
            return obj.get(field) if isinstance(obj, dict) else None
        return handler(obj, field, args)

    def _node(self, gid):
        m = self.model
        if gid in m.orders:
            self._count_fetch(gid)
            return gql.Obj("Order", m.orders[gid])
        if gid in m.customers:
            self._count_fetch(gid)
            return gql.Obj("Customer", m.customers[gid])
        for order in m.orders.values():
            for f in order["fulfillments"]:
                if f["id"] == gid:
                    return gql.Obj("Fulfillment", (f, order))
        if gid in self._bulk:
            return gql.Obj("BulkOperation", self._bulk_status(gid))
        return None

    def _r_QueryRoot(self, _, field, args):
        m = self.model
        if field == "customers":
            terms = _search(args.get("query"))
            items = [gql.Obj("Customer", c) for c in m.customers.values() if _matches(c, terms)]
            return gql.Obj("CustomerConnection", _page(items, args))
        if field == "orders":
            terms = _search(args.get("query"))
            items = [gql.Obj("Order", o) for o in m.orders.values() if _matches(o, terms)]
            return gql.Obj("OrderConnection", _page(items, args))
        if field in ("customer", "order", "fulfillment", "node"):
            node = self._node(args.get("id"))
            wanted = {"customer": "Customer", "order": "Order", "fulfillment": "Fulfillment"}
            return node if node is None or field == "node" or node.type == wanted[field] else None
        if field == "nodes":
            return [self._node(gid) for gid in args.get("ids") or []]
        if field == "webhookSubscriptions":
            return gql.Obj("WebhookSubscriptionConnection",
                           _page([gql.Obj("WebhookSubscription", s) for s in self.subscriptions],
                                 args))
        if field == "shop":
            return gql.Obj("Shop", {"myshopifyDomain": SHOP_DOMAIN, "name": "E2E"})
        return None

    def _r_Mutation(self, _, field, args):
        if field == "bulkOperationRunQuery":
            gid = f"gid://shopify/BulkOperation/{len(self._bulk) + 1}"
            self._bulk[gid] = self.bulk_text if self.bulk_text is not None else \
                self.model.bulk_jsonl()
            return gql.Obj("Payload", {"bulkOperation": gql.Obj("BulkOperation", {
                "id": gid, "status": "CREATED"}), "userErrors": []})
        if field == "webhookSubscriptionCreate":
            sub = args.get("webhookSubscription") or {}
            topic = args.get("topic")
            for existing in self.subscriptions:
                if existing["topic"] == topic and existing["callbackUrl"] == sub.get("callbackUrl"):
                    return gql.Obj("Payload", {"webhookSubscription": None, "userErrors": [
                        gql.Obj("UserError", {"field": ["webhookSubscription", "callbackUrl"],
                                              "message": "Address for this topic has already "
                                                         "been taken"})]})
            record = {"id": f"gid://shopify/WebhookSubscription/{len(self.subscriptions) + 1}",
                      "topic": topic, "format": sub.get("format", "JSON"),
                      "callbackUrl": sub.get("callbackUrl"), "createdAt": rfc3339()}
            self.subscriptions.append(record)
            return gql.Obj("Payload", {"webhookSubscription": gql.Obj("WebhookSubscription",
                                                                      record), "userErrors": []})
        return None

    def _r_Payload(self, obj, field, _):
        return obj.get(field)

    def _r_WebhookSubscription(self, obj, field, _):
        if field == "endpoint":
            return gql.Obj("WebhookHttpEndpoint", {"callbackUrl": obj["callbackUrl"]})
        return obj.get(field)

    def _bulk_status(self, gid):
        return {"id": gid, "status": "COMPLETED", "errorCode": None,
                "objectCount": str(self._bulk[gid].count("\n")),
                "fileSize": str(len(self._bulk[gid])),
                "url": f"{self.url}/bulk/{gid.rsplit('/', 1)[1]}.jsonl",
                "partialDataUrl": None, "createdAt": rfc3339(), "completedAt": rfc3339()}

    async def _bulk_result(self, request):
        gid = f"gid://shopify/BulkOperation/{request.match_info['id']}"
        if gid not in self._bulk or "X-Shopify-Access-Token" in request.headers:
            return web.Response(status=400)
        return web.Response(body=self._bulk[gid].encode(), content_type="application/jsonl")

    def _r_Customer(self, c, field, args):
        if field == "metafield":
            if (args.get("namespace"), args.get("key")) != METAFIELD or c["discord"] is None:
                return None
            return gql.Obj("Metafield", {"namespace": METAFIELD[0], "key": METAFIELD[1],
                                         "value": c["discord"]})
        if field == "orders":
            items = [gql.Obj("Order", o) for o in self.model.orders.values()
                     if o["customer"] == c["id"]]
            return gql.Obj("OrderConnection", _page(items, args))
        if field == "defaultEmailAddress":
            return gql.Obj("CustomerEmailAddress", {"emailAddress": c["email"]}) \
                if c["email"] else None
        if field == "defaultPhoneNumber":
            return gql.Obj("CustomerPhoneNumber", {"phoneNumber": c["phone"]}) \
                if c["phone"] else None
        if field == "legacyResourceId":
            return str(gid_number(c["id"]))
        return c.get(field)

    def _r_Order(self, o, field, args):
        if field == "customer":
            c = self.model.customers.get(o["customer"])
            return gql.Obj("Customer", c or {"id": o["customer"], "displayName": "",
                                              "email": None, "phone": None, "discord": None,
                                              "createdAt": o["createdAt"]}) \
                if o["customer"] else None
        if field == "fulfillments":
            items = [gql.Obj("Fulfillment", (f, o)) for f in o["fulfillments"]]
            return items[:args["first"]] if args.get("first") else items
        if field == "legacyResourceId":
            return str(gid_number(o["id"]))
        return o.get(field)

    def _r_Fulfillment(self, obj, field, args):
        f, order = obj
        if field == "events":
            events = sorted(f["events"], key=lambda e: (parse_time(e["happenedAt"]),
                                                        gid_number(e["id"])))
            if args.get("reverse"):
                events.reverse()
            return gql.Obj("FulfillmentEventConnection",
                           _page([gql.Obj("FulfillmentEvent", e) for e in events], args))
        if field == "trackingInfo":
            items = [gql.Obj("FulfillmentTrackingInfo", t) for t in f["trackingInfo"]]
            return items[:args["first"]] if args.get("first") else items
        if field == "order":
            return gql.Obj("Order", order)
        if field == "status":
            return "SUCCESS"
        return f.get(field)

    def _connection(self, obj, field):
        items, start, more = obj
        if field == "nodes":
            return items
        if field == "edges":
            return [gql.Obj("Edge", {"cursor": str(start + i + 1), "node": item})
                    for i, item in enumerate(items)]
        if field == "pageInfo":
            return gql.Obj("PageInfo", {"hasNextPage": more, "hasPreviousPage": start > 0,
                                        "endCursor": str(start + len(items)) if items else None,
                                        "startCursor": str(start + 1) if items else None})
        return None


def _page(items, args):
    """(page, start, more) of `items` after the cursor `after`, `first` at most."""
    start = int(args.get("after") or 0)
    first = args.get("first") or args.get("last") or 250
    page = items[start:start + first]
    return (page, start, start + len(page) < len(items))


# --- the receiver -----------------------------------------------------------

class FakeReceiver:
    """Records each POST: `records` of {"at": time.time(), "path", "query",
    "headers", "body" (bytes), "json", "status"}. `plan` is a list of answers
    the next requests get, one each, then 204 (Discord's answer without
    ?wait=true; 200 with the message when wait=true):
    ("status", 429, retry_after), ("status", 500), ("hang", seconds)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.plan = []
        self.hang_all = False
        app = web.Application(client_max_size=1 << 20)
        app.router.add_post("/{tail:.*}", self._post)
        self.site = _Site(app)
        self.url = self.site.url
        self.discord_url = f"{self.url}/api/webhooks/123456789012345678/e2e-webhook-token-secret"

    def close(self):
        self.site.close()

    def answer(self, *plan):
        with self.lock:
            self.plan.extend(plan)

    def delivered(self):
        """The records that were answered with success."""
        with self.lock:
            return [r for r in self.records if r["status"] is not None and r["status"] < 300]

    def all(self):
        with self.lock:
            return list(self.records)

    async def _post(self, request):
        body = await request.read()
        record = {"at": time.time(), "path": request.path, "query": request.query_string,
                  "headers": dict(request.headers), "body": body, "status": None}
        try:
            record["json"] = json.loads(body)
        except ValueError:
            record["json"] = None
        with self.lock:
            self.records.append(record)
            step = self.plan.pop(0) if self.plan else None
            if self.hang_all:
                step = ("hang", 3600)
        if step and step[0] == "hang":
            await asyncio.sleep(step[1])
            step = None
        if step and step[0] == "status":
            status = step[1]
            record["status"] = status
            if status == 429:
                retry_after = step[2] if len(step) > 2 else 1.0
                return web.json_response(
                    {"message": "You are being rate limited.", "retry_after": retry_after,
                     "global": False}, status=429,
                    headers={"Retry-After": str(int(retry_after + 0.999)),
                             "X-RateLimit-Limit": "5", "X-RateLimit-Remaining": "0",
                             "X-RateLimit-Reset-After": str(retry_after),
                             "X-RateLimit-Bucket": "e2e", "X-RateLimit-Scope": "user"})
            return web.json_response({"message": "500: Internal Server Error", "code": 0},
                                     status=status)
        headers = {"X-RateLimit-Limit": "5", "X-RateLimit-Remaining": "4",
                   "X-RateLimit-Reset-After": "0.4", "X-RateLimit-Bucket": "e2e"}
        if "wait=true" in request.query_string:
            record["status"] = 200
            return web.json_response({"id": str(uuid.uuid4().int % 10 ** 18), "type": 0,
                                      "content": (record["json"] or {}).get("content")},
                                     headers=headers)
        record["status"] = 204
        return web.Response(status=204, headers=headers)


# --- deliveries -------------------------------------------------------------

def sign(body, secret=API_SECRET):
    return base64.b64encode(hmac.new(secret.encode(), body, hashlib.sha256).digest()).decode()


def signed_delivery(topic, payload, secret=API_SECRET, shop_domain=SHOP_DOMAIN, event_id=None,
                    hmac_value=None):
    """(body bytes, headers) of one delivery; `hmac_value` overrides the signature."""
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    headers = {"Content-Type": "application/json",
               "X-Shopify-Topic": topic,
               "X-Shopify-Hmac-SHA256": sign(body, secret) if hmac_value is None else hmac_value,
               "X-Shopify-Shop-Domain": shop_domain,
               "X-Shopify-Event-Id": event_id or str(uuid.uuid4()),
               "X-Shopify-Webhook-Id": str(uuid.uuid4()),
               "X-Shopify-Triggered-At": datetime.datetime.now(datetime.timezone.utc).isoformat(),
               "X-Shopify-API-Version": "2025-01"}
    if hmac_value == "":
        del headers["X-Shopify-Hmac-SHA256"]
    return body, headers


def order_payload(order):
    """orders/create|updated|cancelled: the order, REST-shaped."""
    return {"id": gid_number(order["id"]), "admin_graphql_api_id": order["id"],
            "name": order["name"], "created_at": order["createdAt"],
            "updated_at": order["updatedAt"],
            "customer": {"id": gid_number(order["customer"]),
                         "admin_graphql_api_id": order["customer"]} if order["customer"] else None,
            "fulfillments": [fulfillment_payload(order, i)
                             for i in range(len(order["fulfillments"]))]}


def fulfillment_payload(order, index=0):
    f = order["fulfillments"][index]
    return {"id": gid_number(f["id"]), "admin_graphql_api_id": f["id"],
            "order_id": gid_number(order["id"]), "status": "success",
            "shipment_status": (f["displayStatus"] or "").lower(),
            "tracking_numbers": [t["number"] for t in f["trackingInfo"]],
            "tracking_urls": [t["url"] for t in f["trackingInfo"]],
            "created_at": f["createdAt"], "updated_at": rfc3339()}


def fulfillment_event_payload(order, event, index=0):
    """fulfillment_events/create|delete: names the order and the fulfillment, numeric."""
    f = order["fulfillments"][index]
    return {"id": gid_number(event["id"]), "admin_graphql_api_id": event["id"],
            "fulfillment_id": gid_number(f["id"]), "order_id": gid_number(order["id"]),
            "status": event["status"].lower(), "message": None,
            "happened_at": event["happenedAt"], "shop_id": 1, "created_at": rfc3339()}


def customer_payload(customer):
    return {"id": gid_number(customer["id"]), "admin_graphql_api_id": customer["id"],
            "email": customer["email"], "phone": customer["phone"],
            "first_name": customer["displayName"].split(" ")[0],
            "last_name": " ".join(customer["displayName"].split(" ")[1:]),
            "created_at": customer["createdAt"], "updated_at": rfc3339()}


def customers_redact_payload(customer, order_gids, shop_domain=SHOP_DOMAIN):
    return {"shop_id": 1, "shop_domain": shop_domain,
            "customer": {"id": gid_number(customer["id"]), "email": customer["email"],
                         "phone": customer["phone"]},
            "orders_to_redact": [gid_number(g) for g in order_gids]}


def shop_redact_payload(shop_domain=SHOP_DOMAIN):
    return {"shop_id": 1, "shop_domain": shop_domain}
