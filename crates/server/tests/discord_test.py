#!/usr/bin/env python3
"""Plays Discord against the real `shopify-sync serve --discord` on 127.0.0.1:
signs interactions with its own Ed25519 key and runs a fake Discord REST API
(recording every call) on loopback; one group of cases per ctest test:

    discord_test.py --exe PATH GROUP

Standard library and python3-cryptography only. Every failing case is
reported with its name; the run exits 1 if any failed.
"""

import argparse
import http.client
import http.server
import itertools
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

APP_ID = "1100000000000000001"
BOT_TOKEN = "bot-token.SECRET.d41d8cd98f00b204"
API_TOKEN = "api-token-7c9e6679f4254e"
TRACK_URL = "https://track.example/1Z999"


class Failures:
    def __init__(self):
        self.items = []

    def check(self, case, condition, detail=""):
        if not condition:
            self.items.append(f"[{case}] {detail}")
        return condition


def public_hex(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw).hex()


class Discord:
    """The interactions Discord would send, signed with this key."""

    def __init__(self, key=None):
        self.key = key or Ed25519PrivateKey.generate()
        self.ids = itertools.count(random.randrange(10**18, 2 * 10**18))

    def next_id(self):
        return str(next(self.ids))

    def sign(self, body, timestamp=None):
        timestamp = str(int(time.time())) if timestamp is None else timestamp
        signature = self.key.sign(timestamp.encode() + body).hex()
        return {"X-Signature-Ed25519": signature, "X-Signature-Timestamp": timestamp,
                "Content-Type": "application/json"}

    def command(self, name, user, guild=True, locale="en-US", options=None, token=None):
        body = {"type": 2, "id": self.next_id(), "application_id": APP_ID,
                "token": token or f"itoken-{random.getrandbits(64):x}", "version": 1,
                "locale": locale, "channel_id": "1100000000000000099",
                "data": {"id": "1100000000000000050", "name": name, "type": 1,
                         "options": options or []}}
        if guild:
            body["guild_id"] = "1100000000000000077"
            body["member"] = {"user": user, "roles": [], "permissions": "0", "nick": None}
        else:
            body["user"] = user
        return body

    def ping(self):
        return {"type": 1, "id": self.next_id(), "application_id": APP_ID, "version": 1}


def user(user_id, username, global_name=None):
    return {"id": user_id, "username": username, "discriminator": "0",
            "global_name": global_name, "avatar": None}


class FakeRest:
    """Discord's REST API on loopback: records each call, answers from a script
    (a list of (status, body, headers) per "METHOD /path"), else 200."""

    def __init__(self):
        self.calls = []
        self.script = {}
        # While set, message sends are held (at most 30 s) and never answered.
        self.hang = False
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                key = f"{self.command} {self.path}"
                if fake.hang and self.path.endswith("/messages"):
                    with fake.lock:
                        fake.calls.append({"method": self.command, "path": self.path,
                                           "headers": dict(self.headers.items()), "body": body,
                                           "at": time.monotonic(), "held": True})
                    deadline = time.monotonic() + 30
                    while fake.hang and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.close_connection = True
                    return
                with fake.lock:
                    fake.calls.append({"method": self.command, "path": self.path,
                                       "headers": dict(self.headers.items()), "body": body,
                                       "at": time.monotonic()})
                    queue = fake.script.get(key)
                    reply = queue.pop(0) if queue else None
                status, answer, headers = reply or (200, fake.default(self.command, self.path,
                                                                       body), {})
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def default(method, path, body):
        if method == "PUT" and path.endswith("/commands"):
            return [dict(c, id=str(1200000000000000000 + i), application_id=APP_ID)
                    for i, c in enumerate(json.loads(body))]
        if method == "POST" and path.endswith("/users/@me/channels"):
            return {"id": "7" + json.loads(body)["recipient_id"], "type": 1}
        return {}

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/api/v10"

    def push(self, key, status, body, headers=None):
        with self.lock:
            self.script.setdefault(key, []).append((status, body, headers or {}))

    def recorded(self):
        with self.lock:
            return list(self.calls)

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [c for c in self.recorded() if predicate(c)]
            if found:
                return found
            time.sleep(0.05)
        return []

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Serve:
    def __init__(self, exe, args, env):
        full = dict(os.environ)
        for name in ("DISCORD_PUBLIC_KEY", "DISCORD_APPLICATION_ID", "DISCORD_BOT_TOKEN",
                     "SHOPIFY_SYNC_API_TOKEN"):
            full.pop(name, None)
        full.update(env)
        self.proc = subprocess.Popen([exe, "serve", "--listen", "127.0.0.1:0"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            self.proc.kill()
            raise RuntimeError(f"serve did not start: {line!r} {self.proc.stderr.read()!r}")
        self.host, port = line[len("listening "):].rsplit(":", 1)
        self.port = int(port)

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            if own:
                conn.close()

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.request("GET", "/readyz")[0] == 200:
                return True
            time.sleep(0.05)
        return False

    def post(self, discord, interaction, conn=None, headers=None, raw=None):
        body = raw if raw is not None else json.dumps(interaction).encode()
        signed = discord.sign(body) if headers is None else headers
        return self.request("POST", "/discord/interactions", body, signed, conn)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def order(number, customer):
    return {"id": f"{number:020d}", "customer_id": customer,
            "detail_list": [f"gid://shopify/Order/{number}", f"#{number}"]}


def write_data(tmp):
    """Records: alice has three orders (one delivered), bob one, carol only
    delivered ones, many thirteen; dana's row links to nobody."""
    recipients = [
        {"user_id": "1001", "recipient_id": "r-01", "discord_username": "alice"},
        {"user_id": "1004", "recipient_id": "r-04", "discord_username": "dana"},
        # Member 1005 is bob in the store's rows, whatever username they send.
        {"user_id": "1005", "recipient_id": "r-05", "discord_username": "bob"},
        {"user_id": "1006", "recipient_id": "r-06", "discord_username": "many"},
    ]
    customers = [{"id": "c-alice", "discord_username": "alice"},
                 {"id": "c-bob", "discord_username": "bob"},
                 {"id": "c-carol", "discord_username": "carol"},
                 {"id": "c-many", "discord_username": "many"}]
    orders = [order(1001, "c-alice"), order(1003, "c-alice"), order(1005, "c-alice"),
              order(1002, "c-bob"), order(1004, "c-carol"), order(900, "c-carol")]
    fulfillments = [
        {"order_id": f"{1001:020d}", "status": "delivered"},
        {"order_id": f"{1005:020d}", "status": "in_transit", "detail": "1Z999",
         "detail_list": [TRACK_URL]},
        {"order_id": f"{1002:020d}", "status": "fulfilled"},
        {"order_id": f"{1004:020d}", "status": "delivered"},
        {"order_id": f"{900:020d}", "status": "delivered"},
    ]
    tracking = [{"order_id": f"{1005:020d}", "status": "in_transit"},
                {"order_id": f"{1001:020d}", "status": "delivered"}]
    for n in range(2001, 2014):
        orders.append(order(n, "c-many"))
        fulfillments.append({"order_id": f"{n:020d}",
                             "status": "delivered" if n == 2013 else "in_transit",
                             "detail_list": [f"https://track.example/{n}"]})
    paths = {}
    for name, value in (("recipients", recipients), ("customers", customers),
                        ("store", {"orders": orders, "fulfillments": fulfillments,
                                   "tracking": tracking})):
        paths[name] = os.path.join(tmp, name + ".json")
        with open(paths[name], "w") as out:
            json.dump(value, out)
    return paths


def start(exe, tmp, discord, rest, extra=(), sources=True, env=None):
    paths = write_data(tmp)
    database = os.path.join(tmp, f"state-{random.getrandbits(32):x}.db")
    args = ["--database", database, "--discord", "--discord-api", rest.base] + list(extra)
    if sources:
        args += ["--recipients", paths["recipients"], "--customers", paths["customers"],
                 "--store", paths["store"]]
    full_env = {"DISCORD_PUBLIC_KEY": public_hex(discord.key), "DISCORD_APPLICATION_ID": APP_ID,
                "DISCORD_BOT_TOKEN": BOT_TOKEN, "SHOPIFY_SYNC_API_TOKEN": API_TOKEN}
    full_env.update(env or {})
    serve = Serve(exe, args, full_env)
    return serve, database, paths


def answer_of(status, headers, body):
    try:
        return json.loads(body)
    except ValueError:
        return {"unparsed": body[:200].decode(errors="replace"), "status": status}


def texts_of(data):
    """Every text of a message: its content, embeds and buttons."""
    parts = [data.get("content", "")]
    for embed in data.get("embeds", []):
        parts.append(embed.get("title", ""))
        parts.append(embed.get("description", ""))
        for field in embed.get("fields", []):
            parts += [field["name"], field["value"]]
    for row in data.get("components", []):
        for button in row["components"]:
            parts += [button.get("label", ""), button.get("url", "")]
    return "\n".join(parts)


def group_endpoint(exe, tmp, f):
    """PING, every 401, the answers of a server and a DM, a stranger, the
    locale, and a burst of concurrent commands within Discord's deadline."""
    discord = Discord()
    rest = FakeRest()
    serve, _, _ = start(exe, tmp, discord, rest)
    try:
        f.check("ready", serve.wait_ready(), "serve never became ready")
        status, headers, body = serve.post(discord, discord.ping())
        f.check("ping", status == 200 and json.loads(body) == {"type": 1},
                f"{status} {body!r}")
        f.check("ping content type", headers.get("content-type") == "application/json",
                str(headers))

        ping = json.dumps(discord.ping()).encode()
        good = discord.sign(ping)
        other = Discord()
        old = str(int(time.time()) - 6 * 60)
        future = str(int(time.time()) + 6 * 60)
        refused = {
            "no headers": {"Content-Type": "application/json"},
            "no signature": {"X-Signature-Timestamp": good["X-Signature-Timestamp"]},
            "no timestamp": {"X-Signature-Ed25519": good["X-Signature-Ed25519"]},
            "127 hex digits": dict(good, **{"X-Signature-Ed25519": good["X-Signature-Ed25519"][1:]}),
            "not hex": dict(good, **{"X-Signature-Ed25519": "zz" + good["X-Signature-Ed25519"][2:]}),
            "another key": other.sign(ping, good["X-Signature-Timestamp"]),
            "another timestamp": dict(good, **{"X-Signature-Timestamp": str(int(time.time()) + 1)}),
            "six minutes old": discord.sign(ping, old),
            "six minutes ahead": discord.sign(ping, future),
            "not a number": discord.sign(ping, "yesterday"),
        }
        for case, headers in refused.items():
            status, _, body = serve.request("POST", "/discord/interactions", ping, headers)
            f.check(f"401: {case}", status == 401, f"{status} {body!r}")
        # A body that is not the one signed (re-serialised JSON).
        status, _, _ = serve.request("POST", "/discord/interactions",
                                     json.dumps(json.loads(ping), indent=1).encode(), good)
        f.check("401: re-serialised body", status == 401, str(status))
        # The one valid request is answered once; its replay is refused.
        status, _, _ = serve.request("POST", "/discord/interactions", ping, good)
        f.check("the original", status == 200, str(status))
        status, _, _ = serve.request("POST", "/discord/interactions", ping, good)
        f.check("401: a replay", status == 401, str(status))

        # Over 64 KiB is refused from the header, before any body is sent.
        conn = serve.connection(timeout=5)
        conn.putrequest("POST", "/discord/interactions")
        for name, value in good.items():
            conn.putheader(name, value)
        conn.putheader("Content-Length", str(64 * 1024 + 1))
        conn.endheaders()
        response = conn.getresponse()
        f.check("413 from the header", response.status == 413, str(response.status))
        conn.close()
        # No bearer token on this path; /v1/ still wants one.
        status, _, _ = serve.request("GET", "/v1/report")
        f.check("/v1/ keeps its token", status == 401, str(status))

        alice = user("1001", "alice", "Alice")
        # In a server (member.user) and in a DM (user): the same orders.
        for case, guild in (("server", True), ("dm", False)):
            status, headers, body = serve.post(discord, discord.command(
                "where-is-my-order", alice, guild=guild))
            answer = answer_of(status, headers, body)
            data = answer.get("data", {})
            f.check(f"{case}: type 4", status == 200 and answer.get("type") == 4, str(answer))
            f.check(f"{case}: ephemeral", data.get("flags") == 64, str(data))
            f.check(f"{case}: mentions nobody", data.get("allowed_mentions") == {"parse": []},
                    str(data))
            titles = [e.get("title") for e in data.get("embeds", [])]
            f.check(f"{case}: undelivered, newest first",
                    titles == ["Order #1005", "Order #1003"], str(titles))
            first = (data.get("embeds") or [{}])[0].get("fields", [])
            values = {field["name"]: field["value"] for field in first}
            f.check(f"{case}: words a member understands",
                    values.get("Shipping") == "On its way" and
                    values.get("Carrier tracking") == "In transit with the carrier" and
                    values.get("Tracking number") == "1Z999", str(values))
            buttons = [b for row in data.get("components", []) for b in row["components"]]
            f.check(f"{case}: a link button to the tracking page",
                    buttons == [{"type": 2, "style": 5, "label": "Track #1005", "url": TRACK_URL}],
                    str(buttons))

        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", alice, locale="de"))
        data = answer_of(status, headers, body).get("data", {})
        f.check("locale de", "Unterwegs" in texts_of(data) and "Bestellung #1005" in texts_of(data),
                texts_of(data))

        # Member 1005's rows say bob: bob's order, never carol's, whose username
        # they send.
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("1005", "carol")))
        text = texts_of(answer_of(status, headers, body).get("data", {}))
        f.check("rows before the username", "#1002" in text and "#1004" not in text, text)
        # Member 2002 is in no row: linked by username with the linker's key.
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("2002", " Carol")))
        text = texts_of(answer_of(status, headers, body).get("data", {}))
        f.check("by username: all delivered, the latest",
                "All your orders have been delivered" in text and "#1004" in text and
                "#900" not in text, text)
        # Thirteen orders, one delivered: ten shown, newest first, two more told.
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("1006", "many")))
        data = answer_of(status, headers, body).get("data", {})
        titles = [e.get("title") for e in data.get("embeds", [])]
        f.check("many: ten newest undelivered",
                titles == [f"Order #{n}" for n in range(2012, 2002, -1)], str(titles))
        f.check("many: the rest told", "12 orders" in data.get("content", "") and
                "2 more" in data.get("content", ""), data.get("content"))
        # A stranger, and a member whose row links to no customer.
        for case, member in (("stranger", user("3003", "zed")), ("unlinked row", user("1004", "dana"))):
            status, headers, body = serve.post(discord, discord.command("where-is-my-order", member))
            data = answer_of(status, headers, body).get("data", {})
            text = texts_of(data)
            f.check(f"{case}: friendly", status == 200 and data.get("flags") == 64 and
                    f"`{member['username']}`" in text and "embeds" not in data, text)
            f.check(f"{case}: nobody's order", "#" not in text, text)

        # A burst: 64 connections at once, each with its own interactions.
        latencies = []
        statuses = []
        lock = threading.Lock()

        def member_burst(n):
            conn = serve.connection(timeout=10)
            try:
                for _ in range(8):
                    interaction = discord.command("where-is-my-order", alice)
                    began = time.monotonic()
                    status, _, body = serve.post(discord, interaction, conn=conn)
                    with lock:
                        latencies.append(time.monotonic() - began)
                        statuses.append((status, json.loads(body).get("type")))
            finally:
                conn.close()

        threads = [threading.Thread(target=member_burst, args=(n,)) for n in range(64)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        f.check("burst: every command answered inline",
                len(statuses) == 512 and all(s == (200, 4) for s in statuses),
                f"{len(statuses)} answers, {set(statuses)}")
        f.check("burst: within Discord's 3 s", latencies and max(latencies) < 3.0,
                f"slowest {max(latencies or [0]):.3f} s")

        status, _, body = serve.request("GET", "/metrics")
        f.check("metrics count the route", b'route="discord"' in body, "")
        f.check("metrics hold no secret", BOT_TOKEN.encode() not in body, "")
    finally:
        err = serve.stop()
        rest.close()
    f.check("no secret in the log", BOT_TOKEN not in err and "itoken-" not in err, err[-500:])


def group_recipients_only(exe, tmp, f):
    """--discord-recipients-only: no link by username."""
    discord = Discord()
    rest = FakeRest()
    serve, _, _ = start(exe, tmp, discord, rest, extra=["--discord-recipients-only"])
    try:
        serve.wait_ready()
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("2002", "carol")))
        text = texts_of(answer_of(status, headers, body).get("data", {}))
        f.check("username not used", "#1004" not in text and "`carol`" in text, text)
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("1001", "alice")))
        text = texts_of(answer_of(status, headers, body).get("data", {}))
        f.check("rows still used", "#1005" in text, text)
    finally:
        serve.stop()
        rest.close()


def group_deferred(exe, tmp, f):
    """Before any data is loaded a command is deferred (type 5, ephemeral) and
    its original answer edited once an import brings the data in."""
    discord = Discord()
    rest = FakeRest()
    serve, database, paths = start(exe, tmp, discord, rest, sources=False)
    try:
        token = "itoken-deferred-5a1b"
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("1001", "alice"), guild=False, token=token))
        f.check("type 5, ephemeral", status == 200 and json.loads(body) ==
                {"type": 5, "data": {"flags": 64}}, f"{status} {body!r}")
        imported = subprocess.run(
            [exe, "import", "--database", database, "--recipients", paths["recipients"],
             "--customers", paths["customers"], "--store", paths["store"]],
            capture_output=True, timeout=60)
        f.check("import", imported.returncode == 0, imported.stderr.decode())
        path = f"/api/v10/webhooks/{APP_ID}/{token}/messages/@original"
        edits = rest.wait_for(lambda c: c["path"] == path)
        if f.check("the original edited", len(edits) == 1, str(rest.recorded())):
            edit = edits[0]
            data = json.loads(edit["body"])
            f.check("edit: PATCH", edit["method"] == "PATCH", edit["method"])
            f.check("edit: no Authorization", "Authorization" not in edit["headers"],
                    str(edit["headers"]))
            f.check("edit: User-Agent", edit["headers"].get("User-Agent", "").startswith(
                "DiscordBot ("), str(edit["headers"]))
            f.check("edit: the answer", "#1005" in texts_of(data) and
                    data.get("allowed_mentions") == {"parse": []}, str(data))
    finally:
        err = serve.stop()
        rest.close()
    f.check("no token in the log", "itoken-" not in err, err[-500:])


def group_order_updates(exe, tmp, f):
    """/order-updates off|on: deferred, kept in the database across a restart,
    shown in GET /v1/recipients/{id}; /where-is-my-order still answers."""
    discord = Discord()
    rest = FakeRest()
    serve, database, paths = start(exe, tmp, discord, rest)
    auth = {"Authorization": "Bearer " + API_TOKEN}

    def choose(serve, choice, token):
        status, _, body = serve.post(discord, discord.command(
            "order-updates", user("1001", "alice"), token=token,
            options=[{"name": choice, "type": 1, "options": []}]))
        f.check(f"{choice}: deferred", status == 200 and json.loads(body) ==
                {"type": 5, "data": {"flags": 64}}, f"{status} {body!r}")
        path = f"/api/v10/webhooks/{APP_ID}/{token}/messages/@original"
        edits = rest.wait_for(lambda c: c["path"] == path)
        return json.loads(edits[0]["body"]).get("content", "") if edits else ""

    def shown(serve):
        status, _, body = serve.request("GET", "/v1/recipients/r-01", headers=auth)
        return json.loads(body).get("discord_notices") if status == 200 else status

    try:
        serve.wait_ready()
        f.check("on by default", shown(serve) == "on", str(shown(serve)))
        text = choose(serve, "off", "itoken-off-1")
        f.check("off: confirmed", text.startswith("Order notices are off"), text)
        f.check("off: shown", shown(serve) == "off", str(shown(serve)))
        status, headers, body = serve.post(discord, discord.command(
            "where-is-my-order", user("1001", "alice")))
        f.check("off: lookups still work", "#1005" in texts_of(answer_of(status, headers, body).get(
            "data", {})), body[:200])
    finally:
        serve.stop()
    again = Serve(exe, ["--database", database, "--discord", "--discord-api", rest.base],
                  {"DISCORD_PUBLIC_KEY": public_hex(discord.key), "DISCORD_APPLICATION_ID": APP_ID,
                   "DISCORD_BOT_TOKEN": BOT_TOKEN, "SHOPIFY_SYNC_API_TOKEN": API_TOKEN})
    try:
        again.wait_ready()
        f.check("kept across a restart", shown(again) == "off", str(shown(again)))
        text = choose(again, "on", "itoken-on-2")
        f.check("on: confirmed", text.startswith("Order notices are on"), text)
        f.check("on: shown", shown(again) == "on", str(shown(again)))
        status, _, body = again.request("GET", "/v1/recipients/r-04", headers=auth)
        f.check("another member untouched", json.loads(body).get("discord_notices") == "on",
                body[:200])
    finally:
        again.stop()
        rest.close()


def group_dm_kill(exe, tmp, f):
    """--notify-discord-dm under serve --shop: a moved parcel's DM is attempted,
    serve is killed (-9) before Discord answers, and after the restart the DM
    goes out, through the channel kept in the database, saying what happened
    first. Needs the webhook tests' fakes (python3-aiohttp)."""
    import signal
    import webhooks_test as hooks

    shop = hooks.Shop(tmp)
    rest = FakeRest()
    c = hooks.Context(exe, tmp)
    database = os.path.join(tmp, "dm.db")
    extra = ["--notify-discord-dm", "--discord-api", rest.base]
    env = {"DISCORD_BOT_TOKEN": BOT_TOKEN}
    channel = "7" + hooks.USERS["r-alice"]
    messages = f"/api/v10/channels/{channel}/messages"
    try:
        rest.hang = True
        with c.serve(shop, database, extra=extra, env=env) as s:
            f.check("acknowledged", s.deliver(shop.move("r-alice", "in_transit")) == 200)
            held = rest.wait_for(lambda call: call["path"] == messages)
            f.check("DM attempted", held, str(rest.recorded()))
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(10)
        rest.hang = False
        with c.serve(shop, database, extra=extra, env=env) as s:
            sent = rest.wait_for(lambda call: call["path"] == messages and not call.get("held"),
                                 30)
            f.check("sent after the restart", sent, f"{rest.recorded()}; {s.stderr()[-500:]}")
            if sent:
                body = json.loads(sent[0]["body"])
                f.check("what happened first",
                        body.get("content", "").startswith("Order #QX-1001 is on its way."),
                        body.get("content"))
                f.check("mentions nobody", body.get("allowed_mentions") == {"parse": []},
                        str(body))
                headers = sent[0]["headers"]
                f.check("as the bot", headers.get("Authorization") == "Bot " + BOT_TOKEN and
                        headers.get("User-Agent", "").startswith("DiscordBot ("), "")
            opened = [call for call in rest.recorded()
                      if call["path"] == "/api/v10/users/@me/channels"]
            f.check("the channel opened once, kept across the kill", len(opened) == 1,
                    str(len(opened)))
            f.check("no token in the log", BOT_TOKEN not in s.stderr(), s.stderr()[-500:])
    finally:
        rest.hang = False
        rest.close()
        shop.close()


def group_register(exe, tmp, f):
    """discord register: one bulk PUT with the bot's headers, a 429 waited
    out, the same request each time, what was registered printed."""
    rest = FakeRest()
    env = dict(os.environ, DISCORD_APPLICATION_ID=APP_ID, DISCORD_BOT_TOKEN=BOT_TOKEN)

    def register(*args):
        return subprocess.run([exe, "discord", "register", "--discord-api", rest.base, *args],
                              capture_output=True, timeout=60, env=env)

    try:
        global_path = f"/api/v10/applications/{APP_ID}/commands"
        rest.push("PUT " + global_path, 429,
                  {"message": "You are being rate limited.", "retry_after": 0.3, "global": False},
                  {"Retry-After": "1"})
        first = register()
        second = register()
        guild = register("--guild", "1100000000000000077")
        for case, run in (("first", first), ("second", second), ("guild", guild)):
            out = run.stdout.decode()
            f.check(f"{case}: exit 0", run.returncode == 0, run.stderr.decode())
            f.check(f"{case}: prints the commands", "/where-is-my-order (id " in out and
                    "/order-updates (id " in out, out)
            f.check(f"{case}: no token shown", BOT_TOKEN not in out + run.stderr.decode(), out)
        calls = rest.recorded()
        puts = [c for c in calls if c["path"] == global_path]
        f.check("429 retried", len(puts) == 3 and puts[1]["at"] - puts[0]["at"] >= 0.3,
                str([(c["method"], c["path"]) for c in calls]))
        f.check("one PUT per run", all(c["method"] == "PUT" for c in calls) and len(calls) == 4,
                str([(c["method"], c["path"]) for c in calls]))
        f.check("idempotent: the same body", puts[1]["body"] == puts[2]["body"], "")
        for call in calls:
            headers = call["headers"]
            f.check("Authorization: Bot", headers.get("Authorization") == "Bot " + BOT_TOKEN,
                    str(headers.get("Authorization", "")[:4]))
            f.check("User-Agent", headers.get("User-Agent", "").startswith("DiscordBot (") and
                    headers.get("User-Agent", "").endswith(")"), headers.get("User-Agent"))
        commands = json.loads(puts[-1]["body"])
        f.check("global: both commands in servers and DMs",
                [c["name"] for c in commands] == ["where-is-my-order", "order-updates"] and
                all(c["contexts"] == [0, 1] for c in commands), str(commands))
        guild_calls = [c for c in calls if "/guilds/" in c["path"]]
        f.check("guild path", len(guild_calls) == 1 and guild_calls[0]["path"] ==
                f"/api/v10/applications/{APP_ID}/guilds/1100000000000000077/commands",
                str([c["path"] for c in calls]))
        rest.push("PUT " + global_path, 401, {"message": "401: Unauthorized", "code": 0})
        refused = register()
        err = refused.stderr.decode()
        f.check("refused: exit 1, one line", refused.returncode == 1 and
                err.count("\n") == 1 and "HTTP 401" in err, err)
        f.check("refused: no token shown", BOT_TOKEN not in err, err)
        plain = subprocess.run([exe, "discord", "register", "--discord-api",
                                "http://discord.example/api/v10"],
                               capture_output=True, timeout=30, env=env)
        f.check("http only to loopback", plain.returncode == 1 and
                b"loopback" in plain.stderr, plain.stderr.decode())
    finally:
        rest.close()


def group_startup(exe, tmp, f):
    """--discord without a valid key: one clear line, no listening."""
    for case, key in (("no key", None), ("short key", "ab" * 31), ("not hex", "zz" * 32)):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DISCORD_")}
        if key is not None:
            env["DISCORD_PUBLIC_KEY"] = key
        run = subprocess.run([exe, "serve", "--listen", "127.0.0.1:0", "--no-auth", "--database",
                              os.path.join(tmp, "s.db"), "--discord"],
                             capture_output=True, timeout=30, env=env)
        err = run.stderr.decode()
        f.check(f"{case}: refused", run.returncode == 1 and not run.stdout, run.stdout.decode())
        f.check(f"{case}: one line naming the variable",
                err.count("\n") == 1 and "DISCORD_PUBLIC_KEY" in err, err)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DISCORD_")}
    env["DISCORD_PUBLIC_KEY"] = "ab" * 32
    run = subprocess.run([exe, "serve", "--listen", "127.0.0.1:0", "--no-auth", "--database",
                          os.path.join(tmp, "s.db"), "--discord", "--notify-discord-dm"],
                         capture_output=True, timeout=30, env=env)
    err = run.stderr.decode()
    f.check("DMs without a bot token: refused", run.returncode == 1 and not run.stdout and
            err.count("\n") == 1 and "DISCORD_BOT_TOKEN" in err, err)


GROUPS = {
    "endpoint": group_endpoint,
    "recipients_only": group_recipients_only,
    "deferred": group_deferred,
    "order_updates": group_order_updates,
    "register": group_register,
    "dm_kill": group_dm_kill,
    "startup": group_startup,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    f = Failures()
    with tempfile.TemporaryDirectory() as tmp:
        GROUPS[args.group](args.exe, tmp, f)
    for item in f.items:
        print("FAIL", item)
    print(f"{args.group}: {'ok' if not f.items else str(len(f.items)) + ' failed'}")
    return 1 if f.items else 0


if __name__ == "__main__":
    sys.exit(main())
