#!/usr/bin/python3
"""`shopify-sync serve --shop` end to end: signed Shopify webhook deliveries in,
the recipient's answer changed, Discord notices out. Everything on 127.0.0.1:
the fake Admin API and the fake Discord receiver (shop_fakes.py) are started
here, serve runs on a temporary SQLite file. One group of cases per ctest test:

    webhooks_test.py --exe PATH GROUP

Exits 0 when the group passed, 1 with each failing case named, and 77 (skipped)
when the executable lacks a serve option the group needs. Needs
python3-aiohttp; re-runs itself under /usr/bin/python3 when the interpreter it
was started with lacks it.
"""

import os
import sys

try:
    import aiohttp  # noqa: F401
except ImportError:
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("skipped: python3-aiohttp is not installed")
    sys.exit(77)

import argparse
import datetime
import http.client
import json
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shop_fakes as fakes  # noqa: E402

SKIP = 77
# serve's options each group needs.
NEEDS = {"webhooks": ["--shop-domain", "--reconcile-every"],
         "notify": ["--shop-domain", "--reconcile-every", "--notify-discord"]}


class Skip(Exception):
    pass


class Failures:
    def __init__(self):
        self.items = []

    def check(self, case, condition, detail=""):
        if not condition:
            self.items.append(f"[{case}] {detail}")
        return condition


class Serve:
    """One `shopify-sync serve`; stdout and stderr collected by threads so a
    chatty server never blocks on a full pipe."""

    def __init__(self, exe, args, env):
        full_env = dict(os.environ)
        full_env.pop("SHOPIFY_SYNC_API_TOKEN", None)
        full_env.update(env)
        self.proc = subprocess.Popen([exe, "serve", "--listen", "127.0.0.1:0"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env)
        self.out, self.err = [], []
        first = []
        got_first = threading.Event()

        def read_out():
            for line in self.proc.stdout:
                if not got_first.is_set():
                    first.append(line.decode(errors="replace").rstrip("\n"))
                    got_first.set()
                self.out.append(line)
            got_first.set()

        threading.Thread(target=read_out, daemon=True).start()
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()
        got_first.wait(20)
        line = first[0] if first else ""
        if not line.startswith("listening "):
            self.kill()
            raise RuntimeError(f"serve did not start: {line!r}; stderr {self.stderr()!r}")
        host, port = line[len("listening "):].rsplit(":", 1)
        self.host, self.port = host, int(port)

    def stderr(self):
        return b"".join(self.err).decode(errors="replace")

    def stdout(self):
        return b"".join(self.out).decode(errors="replace")

    def request(self, method, path, body=None, headers=None, timeout=10):
        """(status, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, body = self.request("GET", path)
        return status, (json.loads(body) if body and status == 200 else body)

    def deliver(self, delivery):
        body, headers = delivery
        return self.request("POST", "/webhooks/shopify", body, headers)[0]

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"serve exited {self.proc.returncode}: {self.stderr()!r}")
            try:
                if self.request("GET", "/readyz", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"serve never became ready: {self.stderr()!r}")

    def stop(self, timeout=10):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def until(predicate, timeout, interval=0.05):
    """Polls `predicate` until it returns a true value (returned) or `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


USERS = {"r-alice": "111111111111111111", "r-bob": "222222222222222222",
         "r-carol": "333333333333333333", "r-dan": "444444444444444444"}


class Shop:
    """The fixture every group starts from: four customers with a Discord name
    each, one order each with a label printed, and their recipients."""

    def __init__(self, tmp):
        self.model = fakes.ShopModel()
        m = self.model
        self.alice = m.add_customer(7310042, "Alice Quillfeather", "alice.q@example.org",
                                    "+16135550142", "alice_qf")
        self.bob = m.add_customer(7310043, "Bob Stone", "bob.stone@example.org", None, "bob_st")
        self.carol = m.add_customer(7310044, "Carol Reed", None, "+442079460044", "carol_rd")
        self.dan = m.add_customer(7310045, "Dan Ng", "dan.ng@example.org", None, "dan_ng")
        self.orders = {
            "r-alice": m.add_order(5500001, "#QX-1001", self.alice, "label", ["1ZALICE1"]),
            "r-bob": m.add_order(5500002, "#QX-1002", self.bob, "label", ["1ZBOB"]),
            "r-carol": m.add_order(5500003, "#QX-1003", self.carol, "label", ["1ZCAROL"]),
            "r-dan": m.add_order(5500004, "#QX-1004", self.dan, "label", ["1ZDAN"]),
        }
        # Alice's name as typed differs from her customer's bytes, so that the
        # redact test can tell hers from the recipient's, which stays.
        names = {"r-alice": " ALICE_QF ", "r-bob": "bob_st", "r-carol": "Carol_RD",
                 "r-dan": "dan_ng"}
        self.recipients = os.path.join(tmp, "recipients.json")
        with open(self.recipients, "w") as f:
            json.dump([{"user_id": USERS[r], "recipient_id": r, "discord_username": n}
                       for r, n in names.items()], f)
        self.api = fakes.FakeAdminApi(self.model)

    def close(self):
        self.api.close()

    def move(self, recipient, stage):
        """Moves the recipient's order on; the delivery Shopify would send for it."""
        order_gid = self.orders[recipient]
        event = self.model.move(order_gid, stage)
        return fakes.signed_delivery("fulfillment_events/create", fakes.fulfillment_event_payload(
            self.model.order(order_gid), event))


class Context:
    def __init__(self, exe, tmp):
        self.exe = exe
        self.tmp = tmp
        self.f = Failures()
        self.count = 0
        self._help = None

    def database(self):
        self.count += 1
        return os.path.join(self.tmp, f"state-{self.count}.db")

    def has(self, option):
        if self._help is None:
            self._help = subprocess.run([self.exe, "serve", "--help"], capture_output=True,
                                        timeout=20).stdout.decode()
        return option in self._help

    def require(self, group):
        missing = [o for o in NEEDS[group] if not self.has(o)]
        if missing:
            raise Skip(f"serve has no {', '.join(missing)} yet")

    def serve(self, shop, database, receiver=None, extra=(), env=None, ready=True):
        extra = list(extra)
        args = ["--database", database, "--no-auth", "--shop", shop.api.url,
                "--shop-domain", fakes.SHOP_DOMAIN, "--recipients", shop.recipients]
        if "--reconcile-every" not in extra:
            args += ["--reconcile-every", "0"]
        if receiver is not None:
            args += ["--notify-discord", receiver.discord_url]
        full_env = {"SHOPIFY_ACCESS_TOKEN": fakes.ACCESS_TOKEN,
                    "SHOPIFY_API_SECRET": fakes.API_SECRET}
        full_env.update(env or {})
        s = Serve(self.exe, args + list(extra), full_env)
        if ready:
            s.wait_ready()
        return s


def row(s, recipient):
    status, body = s.get_json("/v1/recipients/" + urllib.parse.quote(recipient, safe=""))
    return body if status == 200 else None


def tracking(s, recipient):
    r = row(s, recipient)
    return r and r.get("tracking_status")


def events(s, after=0):
    status, body = s.get_json(f"/v1/events?after={after}")
    return body.get("events", []) if status == 200 else None


def notices_for(receiver, recipient):
    user = USERS[recipient]
    return [r for r in receiver.delivered() if user in json.dumps(r["json"])]


# --- groups -----------------------------------------------------------------

def group_acceptance(c):
    """A fulfillment event moves the answer, is one event and one Discord notice."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    try:
        with c.serve(shop, c.database(), receiver) as s:
            before = row(s, "r-alice")
            c.f.check("linked at start", before and before.get("shopify_customer_id") == shop.alice,
                      f"{before}")
            start_events = events(s)
            c.f.check("no events at start", start_events == [], f"{start_events}")
            delivery = shop.move("r-alice", "in_transit")
            c.f.check("acknowledged", s.deliver(delivery) == 200)
            got = until(lambda: tracking(s, "r-alice") == "In Transit", 10)
            c.f.check("answer moved", got, f"{row(s, 'r-alice')}")
            notice = until(lambda: notices_for(receiver, "r-alice"), 10)
            c.f.check("one notice", notice and len(notice) == 1, f"{receiver.all()}")
            if notice:
                body = notice[0]["json"]
                user = USERS["r-alice"]
                c.f.check("mention", f"<@{user}>" in body.get("content", ""), f"{body}")
                mentions = body.get("allowed_mentions", {})
                c.f.check("allowed_mentions: that user only",
                          mentions.get("users") == [user] and not mentions.get("parse")
                          and not mentions.get("roles"), f"{mentions}")
                text = json.dumps(body.get("embeds", []))
                for part in ("#QX-1001", "In Transit"):
                    c.f.check(f"embed names {part}", part in text, text)
                c.f.check("to the webhook's path", notice[0]["path"] ==
                          urllib.parse.urlsplit(receiver.discord_url).path, notice[0]["path"])
            listed = events(s) or []
            c.f.check("one event", len(listed) == 1, f"{listed}")
            if listed:
                e = listed[0]
                c.f.check("event names the recipient",
                          (e.get("recipient_id"), e.get("user_id")) == ("r-alice", USERS["r-alice"]),
                          f"{e}")
                c.f.check("event rows", (e.get("before") or {}).get("tracking_status") == before.get(
                    "tracking_status") and (e.get("after") or {}).get("tracking_status") ==
                    "In Transit", f"{e}")
                c.f.check("event has id and seq", e.get("event_id") and e.get("seq"), f"{e}")
                later = events(s, e["seq"])
                c.f.check("after its seq: none", later == [], f"{later}")

            # Delivered: a second event and notice, only for her.
            c.f.check("acknowledged 2", s.deliver(shop.move("r-alice", "delivered")) == 200)
            c.f.check("delivered", until(lambda: tracking(s, "r-alice") == "Delivered", 10),
                      f"{row(s, 'r-alice')}")
            until(lambda: len(notices_for(receiver, "r-alice")) >= 2, 10)
            time.sleep(0.5)
            c.f.check("two notices in all", len(receiver.delivered()) == 2, f"{receiver.all()}")
            c.f.check("others untouched", tracking(s, "r-bob") == before.get("tracking_status"))
            # A long poll wakes for the next event.
            last = (events(s) or [{"seq": 0}])[-1]["seq"]
            waited = {}

            def poll():
                started = time.monotonic()
                status, body = s.request("GET", f"/v1/events?after={last}&timeout=10", timeout=20)
                waited.update(status=status, body=body, took=time.monotonic() - started)

            poller = threading.Thread(target=poll)
            poller.start()
            time.sleep(0.5)
            s.deliver(shop.move("r-bob", "in_transit"))
            poller.join(20)
            got = json.loads(waited.get("body") or b"{}").get("events", [])
            c.f.check("long poll woken", waited.get("status") == 200 and got and
                      got[0].get("recipient_id") == "r-bob" and waited["took"] < 8, f"{waited}")
            _, metrics = s.request("GET", "/metrics")
            stopped = s.stop()
            c.f.check("exit 0 on SIGTERM", stopped == 0, f"exit {stopped}")
            for where, text in (("stdout", s.stdout()), ("stderr", s.stderr()),
                                ("metrics", metrics.decode())):
                for secret in ("e2e-webhook-token-secret", fakes.API_SECRET, fakes.ACCESS_TOKEN):
                    c.f.check(f"no secret in {where}", secret not in text, secret)
    finally:
        receiver.close()
        shop.close()


def group_tracking_link(c):
    """The notice links the carrier's tracking page where Shopify has one."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    try:
        with c.serve(shop, c.database(), receiver) as s:
            c.f.check("acknowledged", s.deliver(shop.move("r-alice", "in_transit")) == 200)
            notice = until(lambda: notices_for(receiver, "r-alice"), 10)
            if c.f.check("a notice", notice, f"{receiver.all()}"):
                text = json.dumps(notice[0]["json"].get("embeds", []))
                c.f.check("embed links the tracking page",
                          "https://track.example/1ZALICE1" in text, text)
    finally:
        receiver.close()
        shop.close()


def group_hmac(c):
    """Bad, missing and rotated signatures; the shop's domain; bodies; no --shop."""
    c.require("webhooks")
    shop = Shop(c.tmp)
    old, new = "old-secret-41c2", "new-secret-99ab"
    try:
        with c.serve(shop, c.database(), env={"SHOPIFY_API_SECRET": new,
                                              "SHOPIFY_API_SECRET_PREVIOUS": old}) as s:
            order = shop.orders["r-alice"]
            event = shop.model.move(order, "in_transit")
            payload = fakes.fulfillment_event_payload(shop.model.order(order), event)
            body = json.dumps(payload).encode()
            event_id = "evt-hmac-1"

            def signed(secret=new, **kw):
                return fakes.signed_delivery("fulfillment_events/create", payload, secret,
                                             event_id=event_id, **kw)

            good_sig = fakes.sign(body, new)
            # Blanks round a body are bytes it was signed with.
            padded = b" \t" + body + b"\t "
            cases = [
                ("missing", signed(hmac_value="")),
                ("another secret", signed("not-the-secret")),
                ("the secret's prefix", signed(new[:-1])),
                ("another body's", signed(hmac_value=fakes.sign(body + b" ", new))),
                ("truncated", signed(hmac_value=good_sig[:-4])),
                ("not base64", signed(hmac_value="!!" + good_sig[2:])),
                ("hex, not base64", signed(hmac_value=__import__("hmac").new(
                    new.encode(), body, "sha256").hexdigest())),
                ("empty", signed(hmac_value=" ")),
                ("the empty key's, as a forger signs", signed(hmac_value=fakes.sign(body, ""))),
                ("a padded body, signed without its blanks",
                 fakes.signed_delivery("fulfillment_events/create", padded, event_id=event_id,
                                       hmac_value=good_sig)),
            ]
            for case, delivery in cases:
                status = s.deliver(delivery)
                c.f.check(f"401 {case}", status == 401, f"status {status}")
            b, h = signed()
            status = s.deliver((b + b"\n", h))
            c.f.check("401 body changed after signing", status == 401, f"status {status}")
            b, h = signed()
            h["X-Shopify-Shop-Domain"] = "another-shop.myshopify.com"
            status = s.deliver((b, h))
            c.f.check("another shop refused", status in (401, 403), f"status {status}")
            time.sleep(0.5)
            c.f.check("refusals fetch nothing", shop.api.fetch_count(order) == 0,
                      f"{shop.api.fetches}")
            c.f.check("refusals change nothing", tracking(s, "r-alice") == "Packing",
                      f"{row(s, 'r-alice')}")
            # Had a refused delivery been recorded, this one (same event id) would be a duplicate.
            c.f.check("current secret accepted", s.deliver(signed(new)) == 200)
            c.f.check("refused ones were not recorded",
                      until(lambda: tracking(s, "r-alice") == "In Transit", 10),
                      f"{row(s, 'r-alice')}")
            # The previous secret is still good while it is rotated.
            delivery = fakes.signed_delivery("fulfillment_events/create", payload, old)
            c.f.check("previous secret accepted", s.deliver(delivery) == 200)
            status = s.deliver(fakes.signed_delivery("fulfillment_events/create", padded, new))
            c.f.check("a padded body signed as sent", status == 200, f"status {status}")
            for case, raw in [("not JSON", b"{not json"), ("no order id", b'{"id": 5}'),
                              ("an array", b"[1,2]"), ("order id text", b'{"order_id": "abc", '
                                                                      b'"fulfillment_id": 1}')]:
                status = s.deliver(fakes.signed_delivery("fulfillment_events/create", raw, new))
                c.f.check(f"400 {case}", status == 400, f"status {status}")
            # A delivery's body at the 5 MiB limit is taken; one byte more is 413 from
            # the header alone (nothing of the body sent).
            limit = 5 << 20
            body_at_limit = body + b" " * (limit - len(body))
            try:
                status = s.deliver(fakes.signed_delivery("fulfillment_events/create",
                                                         body_at_limit, new))
            except OSError as e:
                status = repr(e)
            c.f.check("a body of 5 MiB", status == 200, f"status {status}")
            _, headers = fakes.signed_delivery("fulfillment_events/create", body_at_limit + b" ",
                                               new)
            try:
                with socket.create_connection((s.host, s.port), timeout=5) as raw:
                    raw.sendall(b"POST /webhooks/shopify HTTP/1.1\r\nHost: t\r\n" + b"".join(
                        f"{k}: {v}\r\n".encode() for k, v in headers.items()) +
                        b"Content-Length: %d\r\n\r\n" % (limit + 1))
                    answer = raw.recv(4096)
            except OSError as e:
                answer = repr(e).encode()
            c.f.check("a body of 5 MiB and a byte: 413", answer.startswith(b"HTTP/1.1 413 "),
                      f"{answer[:200]!r}")
            status = s.deliver(fakes.signed_delivery("products/update", {"id": 1}, new))
            c.f.check("other topic: 200, ignored", status == 200, f"status {status}")
            status = s.deliver(fakes.signed_delivery(
                "customers/data_request", {"shop_id": 1, "shop_domain": fakes.SHOP_DOMAIN,
                                           "customer": {"id": 7310043}, "orders_requested": []},
                new))
            c.f.check("data_request: 200", status == 200, f"status {status}")
            text = s.stderr() + s.stdout()
            c.f.check("secrets never shown", old not in text and new not in text, text[-500:])

        # Without --shop there is no webhook endpoint.
        files = os.path.join(HERE, "..", "..", "shopify-sync", "data")
        args = ["--database", c.database(), "--no-auth", "--recipients",
                os.path.join(files, "recipients.json"), "--customers",
                os.path.join(files, "customers.json"), "--store", os.path.join(files, "store.json")]
        with Serve(c.exe, args, {"SHOPIFY_API_SECRET": new}) as s:
            s.wait_ready()
            status = s.deliver(fakes.signed_delivery("orders/updated", {"id": 1}, new))
            c.f.check("404 without --shop", status == 404, f"status {status}")
    finally:
        shop.close()


def group_duplicates(c):
    """One event id delivered many times, at once and later, is one notice;
    two topics for one change are one notice too."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    try:
        with c.serve(shop, c.database(), receiver) as s:
            delivery = shop.move("r-alice", "in_transit")
            statuses = []
            threads = [threading.Thread(target=lambda: statuses.append(s.deliver(delivery)))
                       for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(15)
            c.f.check("every copy acknowledged", statuses == [200] * 8, f"{statuses}")
            until(lambda: notices_for(receiver, "r-alice"), 10)
            c.f.check("redelivered later: 200", s.deliver(delivery) == 200)
            # Shopify sends orders/updated beside the event, under its own event id.
            order = shop.model.order(shop.orders["r-alice"])
            c.f.check("orders/updated: 200", s.deliver(fakes.signed_delivery(
                "orders/updated", fakes.order_payload(order))) == 200)
            time.sleep(1.5)
            c.f.check("one notice", len(notices_for(receiver, "r-alice")) == 1, f"{receiver.all()}")
            listed = [e for e in events(s) or [] if e.get("recipient_id") == "r-alice"]
            c.f.check("one event", len(listed) == 1, f"{listed}")
            fetched = shop.api.fetch_count(shop.orders["r-alice"])
            c.f.check("duplicates fetched once, at most per distinct delivery", 1 <= fetched <= 2,
                      f"{fetched} fetches")
    finally:
        receiver.close()
        shop.close()


def group_out_of_order(c):
    """A late "in transit" delivery after "delivered" cannot roll the answer back."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    try:
        with c.serve(shop, c.database(), receiver) as s:
            late = shop.move("r-alice", "in_transit")
            current = shop.move("r-alice", "delivered")
            c.f.check("delivered acknowledged", s.deliver(current) == 200)
            c.f.check("delivered", until(lambda: tracking(s, "r-alice") == "Delivered", 10),
                      f"{row(s, 'r-alice')}")
            until(lambda: notices_for(receiver, "r-alice"), 10)
            c.f.check("late one acknowledged", s.deliver(late) == 200)
            # A stale orders/updated body (an earlier updated_at) too.
            order = shop.model.order(shop.orders["r-alice"])
            stale = fakes.order_payload(order) | {"updated_at": "2024-01-01T00:00:00Z"}
            c.f.check("stale order acknowledged", s.deliver(fakes.signed_delivery(
                "orders/updated", stale)) == 200)
            until(lambda: shop.api.fetch_count(shop.orders["r-alice"]) >= 2, 5)
            time.sleep(1)
            c.f.check("still delivered", tracking(s, "r-alice") == "Delivered",
                      f"{row(s, 'r-alice')}")
            notices = notices_for(receiver, "r-alice")
            c.f.check("one notice, to delivered", len(notices) == 1 and "Delivered" in json.dumps(
                notices[0]["json"]), f"{receiver.all()}")
            listed = [e for e in events(s) or [] if e.get("recipient_id") == "r-alice"]
            c.f.check("no event back", len(listed) == 1, f"{listed}")
    finally:
        receiver.close()
        shop.close()


def group_receiver_faults(c):
    """429 with retry_after, 500s and a hanging receiver: the notice arrives
    once, eventually, and is not sent again after it succeeded."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    try:
        with c.serve(shop, c.database(), receiver) as s:
            cases = [("429 retry_after 1.5", "r-alice", [("status", 429, 1.5)], 1.5),
                     ("500 twice", "r-bob", [("status", 500), ("status", 500)], 0),
                     ("hangs", "r-carol", [("hang", 3600)], 0),
                     ("429 then 500", "r-dan", [("status", 429, 0.5), ("status", 500)], 0.5)]
            for case, recipient, plan, wait in cases:
                receiver.answer(*plan)
                sent = time.time()
                c.f.check(f"{case}: acknowledged", s.deliver(shop.move(recipient, "in_transit"))
                          == 200)
                got = until(lambda: notices_for(receiver, recipient), 90, 0.1)
                if not c.f.check(f"{case}: delivered in the end", got,
                                 f"attempts {[(r['status'], r['at'] - sent) for r in receiver.all()]}"
                                 f"; {s.stderr()[-800:]}"):
                    continue
                user = USERS[recipient]
                attempts = [r for r in receiver.all() if user in json.dumps(r["json"])]
                c.f.check(f"{case}: retried", len(attempts) >= len(plan) + 1,
                          f"{[(r['status'], round(r['at'] - sent, 2)) for r in attempts]}")
                if wait:
                    gap = attempts[1]["at"] - attempts[0]["at"]
                    c.f.check(f"{case}: waited retry_after", gap >= wait * 0.95, f"{gap:.2f} s")
                c.f.check(f"{case}: same body each time",
                          len({r["body"] for r in attempts}) == 1, f"{attempts}")
            time.sleep(2)
            for case, recipient, _, _ in cases:
                c.f.check(f"{case}: once", len(notices_for(receiver, recipient)) == 1,
                          f"{[(r['status'], r['json']) for r in receiver.all()]}")
            status, body = s.get_json("/v1/events?status=failed")
            c.f.check("none failed", status == 200 and body.get("events") == [], f"{body}")
    finally:
        receiver.close()
        shop.close()


def group_pacing(c):
    """A burst of changes goes out under Discord's 5 requests per 2 s, each
    notice once; one recipient's notices keep their order through failures."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    extra = {}
    for i in range(8):
        customer = shop.model.add_customer(7320000 + i, f"Member {i}", None, None, f"member_{i}")
        extra[f"r-m{i}"] = shop.model.add_order(5600000 + i, f"#QM-{i}", customer, "label")
    with open(shop.recipients) as f:
        listed = json.load(f)
    for i, recipient in enumerate(extra):
        USERS[recipient] = str(555000000000000000 + i)
        listed.append({"user_id": USERS[recipient], "recipient_id": recipient,
                       "discord_username": f"member_{i}"})
    with open(shop.recipients, "w") as f:
        json.dump(listed, f)
    shop.orders.update(extra)
    try:
        with c.serve(shop, c.database(), receiver) as s:
            burst = list(extra) + ["r-bob", "r-carol"]
            for recipient in burst:
                c.f.check(f"{recipient}: acknowledged",
                          s.deliver(shop.move(recipient, "in_transit")) == 200)
            c.f.check("all delivered", until(lambda: all(notices_for(receiver, r) for r in burst),
                                             30), f"{len(receiver.delivered())} of {len(burst)}")
            arrivals = sorted(r["at"] for r in receiver.all())
            worst = max(sum(1 for b in arrivals if a <= b < a + 2.0) for a in arrivals)
            c.f.check("at most 5 in any 2 s", worst <= 5, f"{worst}: {arrivals}")
            c.f.check("no 429 needed", all(r["status"] != 429 for r in receiver.all()))
            for recipient in burst:
                c.f.check(f"{recipient}: once", len(notices_for(receiver, recipient)) == 1)

            # In order per recipient: the first notice fails, the second change
            # lands meanwhile; the receiver still sees in transit, then delivered.
            receiver.answer(("status", 500))
            s.deliver(shop.move("r-alice", "in_transit"))
            until(lambda: [r for r in receiver.all() if USERS["r-alice"] in json.dumps(r["json"])],
                  10)
            s.deliver(shop.move("r-alice", "delivered"))
            got = until(lambda: len(notices_for(receiver, "r-alice")) >= 2, 30)
            notices = notices_for(receiver, "r-alice")
            order = ["Delivered" in json.dumps(n["json"]) for n in notices]
            c.f.check("in order per recipient", got and order == [False, True],
                      f"{[n['json'] for n in notices]}")
    finally:
        for recipient in extra:
            USERS.pop(recipient, None)
        receiver.close()
        shop.close()


def group_generic_sink(c):
    """--notify: the JSON event, signed with SHOPIFY_SYNC_NOTIFY_SECRET."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    secret = "notify-secret-5c7e"
    try:
        with c.serve(shop, c.database(), extra=["--notify", receiver.url + "/hooks/events"],
                     env={"SHOPIFY_SYNC_NOTIFY_SECRET": secret}) as s:
            c.f.check("acknowledged", s.deliver(shop.move("r-carol", "in_transit")) == 200)
            got = until(lambda: receiver.delivered(), 10)
            if not c.f.check("delivered", got, f"{receiver.all()}"):
                return
            r = got[0]
            event = r["json"] or {}
            c.f.check("the event", event.get("recipient_id") == "r-carol" and event.get(
                "event_id") and (event.get("after") or {}).get("tracking_status") == "In Transit",
                f"{event}")
            mac = __import__("hmac").new(secret.encode(), r["body"], "sha256")
            forms = {mac.hexdigest(), fakes.base64.b64encode(mac.digest()).decode()}
            forms |= {"sha256=" + f for f in set(forms)}
            signed = [k for k, v in r["headers"].items() if v in forms]
            c.f.check("signed with the secret", signed, f"{r['headers']}")
            listed = events(s) or []
            c.f.check("same id as GET /v1/events", [e.get("event_id") for e in listed] ==
                      [event.get("event_id")], f"{listed}")
            text = s.stderr() + s.stdout()
            c.f.check("secret never shown", secret not in text)
    finally:
        receiver.close()
        shop.close()


def group_reconcile(c):
    """A change whose delivery never came is found by reconciliation, at
    start after downtime and while running."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    database = c.database()
    try:
        with c.serve(shop, database, receiver, extra=["--reconcile-every", "2s"]) as s:
            shop.move("r-bob", "in_transit")   # its delivery is lost
            c.f.check("found while running", until(lambda: tracking(s, "r-bob") == "In Transit",
                                                   15), f"{row(s, 'r-bob')}")
            c.f.check("and notified", until(lambda: notices_for(receiver, "r-bob"), 10))
            c.f.check("asked for what changed", any("Updated" in (name or "") or "updated" in (
                name or "") for name in shop.api.operations), f"{shop.api.operations}")
            s.stop()
        # Down while the shop changes; the restart's export misses it (it began
        # before), reconciliation at start must not.
        shop.api.freeze_bulk()
        shop.move("r-carol", "delivered")
        # Its updated_at a minute before the restart's cursor (clocks, a commit that
        # straddles it): within the two minutes a pass reads before its cursor.
        with shop.model.lock:
            shop.model.orders[shop.orders["r-carol"]]["updatedAt"] = fakes.rfc3339(
                time.time() - 60)
        with c.serve(shop, database, receiver, extra=["--reconcile-every", "1h"]) as s:
            c.f.check("caught up at start", until(lambda: tracking(s, "r-carol") == "Delivered",
                                                  15), f"{row(s, 'r-carol')}")
    finally:
        receiver.close()
        shop.close()


def group_subscribe(c):
    """webhooks subscribe creates the record topics once, says which existed;
    webhooks list shows them."""
    if "subscribe" not in subprocess.run([c.exe, "webhooks", "--help"], capture_output=True,
                                         timeout=20).stdout.decode():
        raise Skip("shopify-sync has no webhooks subscribe yet")
    shop = Shop(c.tmp)
    address = "https://hooks.example.org/webhooks/shopify"
    env = dict(os.environ, SHOPIFY_ACCESS_TOKEN=fakes.ACCESS_TOKEN)
    topics = ["orders/create", "orders/updated", "orders/cancelled", "fulfillments/create",
              "fulfillments/update", "fulfillment_events/create", "fulfillment_events/delete",
              "customers/create", "customers/update", "customers/delete"]

    def run(*args):
        return subprocess.run([c.exe, "webhooks"] + list(args), capture_output=True, env=env,
                              timeout=60)

    try:
        # One of them exists already, at the same address.
        shop.api.subscriptions.append({"id": "gid://shopify/WebhookSubscription/900",
                                       "topic": "ORDERS_UPDATED", "format": "JSON",
                                       "callbackUrl": address, "createdAt": fakes.rfc3339()})
        first = run("subscribe", "--shop", shop.api.url, "--address", address)
        out = first.stdout.decode()
        c.f.check("subscribe: exit 0", first.returncode == 0, first.stderr.decode())
        made = sorted(s["topic"] for s in shop.api.subscriptions)
        want = sorted(t.upper().replace("/", "_") for t in topics)
        c.f.check("every record topic subscribed once", made == want, f"{made}")
        c.f.check("the address", {s["callbackUrl"] for s in shop.api.subscriptions} == {address})
        c.f.check("says which existed", "orders/updated: exists already" in out, out)
        again = run("subscribe", "--shop", shop.api.url, "--address", address)
        c.f.check("again: nothing new", again.returncode == 0 and len(shop.api.subscriptions)
                  == len(topics) and again.stdout.decode().count("exists already") == len(topics),
                  again.stdout.decode() + again.stderr.decode())
        listed = run("list", "--shop", shop.api.url)
        text = listed.stdout.decode()
        c.f.check("list", listed.returncode == 0 and all(t in text for t in topics)
                  and address in text, text + listed.stderr.decode())
        for result in (first, again, listed):
            c.f.check("token never shown", fakes.ACCESS_TOKEN.encode() not in
                      result.stdout + result.stderr)
    finally:
        shop.close()


def group_shutdown_backlog(c):
    """SIGTERM while deliveries wait on Shopify (a fetch that hangs, an empty
    cost bucket) still exits promptly; what was acknowledged is applied after
    the restart."""
    c.require("webhooks")
    shop = Shop(c.tmp)
    database = c.database()
    try:
        for case, recipient in (("a fetch hanging", "r-alice"), ("the bucket empty", "r-bob")):
            with c.serve(shop, database) as s:
                if case == "a fetch hanging":
                    shop.api.stall(not_bulk)
                else:
                    with shop.api.lock:
                        shop.api.level, shop.api.restore_rate = 0.0, 0.5
                c.f.check(f"{case}: acknowledged",
                          s.deliver(shop.move(recipient, "in_transit")) == 200)
                time.sleep(1)
                started = time.monotonic()
                code = s.stop(30)
                took = time.monotonic() - started
                c.f.check(f"{case}: exit 0 within 5 s", code == 0 and took < 5,
                          f"exit {code} after {took:.1f} s; stderr {s.stderr()[-600:]!r}")
            shop.api.release()
            with shop.api.lock:
                shop.api.level, shop.api.restore_rate = shop.api.bucket_max, 100.0
        with c.serve(shop, database) as s:
            for recipient in ("r-alice", "r-bob"):
                c.f.check(f"{recipient}: applied after the restart",
                          until(lambda: tracking(s, recipient) == "In Transit", 20),
                          f"{row(s, recipient)}")
    finally:
        shop.close()


def not_bulk(name, _query):
    return name not in ("BulkRun", "BulkPoll")


def group_kill_intake(c):
    """kill -9 after deliveries were acknowledged and before they were applied:
    after a restart every one is applied and notified."""
    c.require("webhooks")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    notify = c.has("--notify-discord")
    if not notify:
        print("kill_intake: serve has no --notify-discord yet: notices not checked")
    database = c.database()
    try:
        with c.serve(shop, database, receiver if notify else None) as s:
            # The restart's bulk load sees the shop as it was: only the recorded
            # deliveries can bring the changes in.
            shop.api.freeze_bulk()
            shop.api.stall(not_bulk)
            moved = {}
            for recipient in USERS:
                stage = "delivered" if recipient == "r-dan" else "in_transit"
                if stage == "delivered":
                    shop.model.move(shop.orders[recipient], "in_transit")
                moved[recipient] = stage
                c.f.check(f"{recipient}: acknowledged",
                          s.deliver(shop.move(recipient, stage)) == 200)
            c.f.check("a fetch held at the kill", until(lambda: shop.api.stalled, 5),
                      f"{shop.api.operations}")
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(10)
        c.f.check("nothing notified before the kill", receiver.delivered() == [],
                  f"{receiver.all()}")
        shop.api.release()
        with c.serve(shop, database, receiver if notify else None) as s:
            want = {"in_transit": "In Transit", "delivered": "Delivered"}
            for recipient, stage in moved.items():
                c.f.check(f"{recipient}: applied after the restart",
                          until(lambda: tracking(s, recipient) == want[stage], 20),
                          f"{row(s, recipient)}")
                if notify:
                    c.f.check(f"{recipient}: notified", until(
                        lambda: notices_for(receiver, recipient), 20), f"{receiver.all()}")
            c.f.check("one event per acknowledged change",
                      sorted(e["recipient_id"] for e in events(s) or []) == sorted(moved),
                      f"{events(s)}")
            told = len(events(s) or [])
            # Acknowledged again and killed before it was applied, but now the
            # restart's load sees the shop as it is: the load tells of the
            # change, and the delivery processed after it finds nothing new.
            shop.api.bulk_text = None
            shop.api.stall(not_bulk)
            c.f.check("r-alice: acknowledged again",
                      s.deliver(shop.move("r-alice", "delivered")) == 200)
            c.f.check("a fetch held at the second kill", until(lambda: shop.api.stalled, 5))
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(10)
        shop.api.release()
        with c.serve(shop, database, receiver if notify else None) as s:
            c.f.check("r-alice: delivered after the second restart",
                      until(lambda: tracking(s, "r-alice") == "Delivered", 20), f"{row(s, 'r-alice')}")
            c.f.check("the delivery processed", until(
                lambda: b"shopify_sync_signals_pending 0" in s.request("GET", "/metrics")[1], 20))
            time.sleep(0.5)
            later = (events(s) or [])[told:]
            c.f.check("exactly one event for the second change",
                      [(e["recipient_id"], e["after"]["tracking_status"]) for e in later] ==
                      [("r-alice", "Delivered")], f"{later}")
            if notify:
                c.f.check("r-alice: notified of the second change", until(lambda: any(
                    "Delivered" in json.dumps(r["json"]) for r in notices_for(receiver, "r-alice")),
                    20), f"{receiver.all()}")
    finally:
        receiver.close()
        shop.close()


def group_kill_outbox(c):
    """kill -9 after an event was written and before its notice left: after a
    restart it is delivered (at least once), under the same event id."""
    c.require("notify")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    database = c.database()
    try:
        receiver.hang_all = True
        with c.serve(shop, database, receiver) as s:
            c.f.check("acknowledged", s.deliver(shop.move("r-alice", "in_transit")) == 200)
            c.f.check("applied", until(lambda: tracking(s, "r-alice") == "In Transit", 10))
            written = until(lambda: events(s), 10)
            c.f.check("event written", written, f"{written}")
            c.f.check("notice attempted", until(lambda: receiver.all(), 10))
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(10)
        receiver.hang_all = False
        with c.serve(shop, database, receiver) as s:
            got = until(lambda: notices_for(receiver, "r-alice"), 30)
            c.f.check("delivered after the restart", got, f"{receiver.all()}; {s.stderr()[-500:]}")
            again = events(s) or []
            c.f.check("same event after the restart", written and [e.get("event_id") for e in again]
                      == [e.get("event_id") for e in written], f"{written} / {again}")
    finally:
        receiver.close()
        shop.close()


def file_bytes(database):
    """The database file's bytes and its log's."""
    data = b""
    for suffix in ("", "-wal", "-journal"):
        if os.path.exists(database + suffix):
            with open(database + suffix, "rb") as f:
                data += f.read()
    return data


def served_customers(s, shop):
    """The customers GET /v1/customers/ still serves, of the fixture's four."""
    ids = (shop.alice, shop.bob, shop.carol, shop.dan)
    return [i for i in ids
            if s.request("GET", "/v1/customers/" + urllib.parse.quote(i, safe=""))[0] == 200]


def group_redact(c):
    """A signed redact acts only when its body names this shop; customers/redact then leaves
    no byte of the customer in the database file, and shop/redact no customer served."""
    c.require("webhooks")
    shop = Shop(c.tmp)
    database = c.database()
    model = shop.model
    alice = model.customers[shop.alice]
    second = model.add_order(5500009, "#QX-7777", shop.alice, "in_transit", ["1ZALICE2"])
    everyone = [shop.alice, shop.bob, shop.carol, shop.dan]
    elsewhere = "another-shop.myshopify.com"
    # This shop as a body may spell it: capitals, blanks round it.
    this_shop_spelt = " " + fakes.SHOP_DOMAIN.upper() + " "
    alice_orders = [shop.orders["r-alice"], second]
    traces = [shop.alice, "7310042", alice["displayName"], "Quillfeather", alice["email"],
              alice["phone"], alice["discord"], "#QX-1001", "#QX-7777", "1ZALICE1", "1ZALICE2",
              "5500001", "5500009"]
    try:
        with c.serve(shop, database) as s:
            # An event naming her, so the outbox holds her data too.
            s.deliver(shop.move("r-alice", "in_transit"))
            until(lambda: tracking(s, "r-alice") == "In Transit", 10)
            c.f.check("linked before", (row(s, "r-alice") or {}).get("shopify_customer_id")
                      == shop.alice)
            c.f.check("her data in the file before", shop.alice.encode() in file_bytes(database))

            # Signed with the app's secret and this shop in the header, but the body names
            # another shop (or none): refused, and nothing recorded.
            refused = [
                ("shop/redact for another shop", fakes.signed_delivery(
                    "shop/redact", fakes.shop_redact_payload(elsewhere), event_id="redact-shop"),
                 401),
                ("customers/redact for another shop", fakes.signed_delivery(
                    "customers/redact",
                    fakes.customers_redact_payload(alice, alice_orders, elsewhere),
                    event_id="redact-alice"), 401),
                ("shop/redact naming no shop domain", fakes.signed_delivery(
                    "shop/redact", {"shop_id": 1}, event_id="redact-shop"), 400),
            ]
            for case, delivery, expected in refused:
                status = s.deliver(delivery)
                c.f.check(case, status == expected, f"status {status}")
            # Deliveries are processed in arrival order, and after a recorded shop/redact
            # nothing is fetched: once this later one is applied, a refused one recorded
            # would have acted.
            c.f.check("acknowledged after the refusals", s.deliver(shop.move("r-bob", "in_transit"))
                      == 200)
            c.f.check("processed after the refusals",
                      until(lambda: tracking(s, "r-bob") == "In Transit", 10), f"{row(s, 'r-bob')}")
            c.f.check("every customer still served", served_customers(s, shop) == everyone,
                      f"{served_customers(s, shop)}")
            c.f.check("every recipient still linked",
                      all((row(s, r) or {}).get("shopify_customer_id") for r in USERS),
                      f"{[row(s, r) for r in USERS]}")

            # The same event, naming this shop in another spelling and triggered long ago:
            # applied (the refused copy was not recorded) and logged.
            body, headers = fakes.signed_delivery(
                "customers/redact", fakes.customers_redact_payload(alice, alice_orders,
                                                                   this_shop_spelt),
                event_id="redact-alice")
            headers["X-Shopify-Triggered-At"] = (datetime.datetime.now(datetime.timezone.utc)
                                                 - datetime.timedelta(days=45)).isoformat()
            status, answer = s.request("POST", "/webhooks/shopify", body, headers)
            c.f.check("acknowledged", status == 200 and b"recorded" in answer,
                      f"status {status} {answer!r}")
            c.f.check("unlinked", until(lambda: (row(s, "r-alice") or {}).get(
                "shopify_customer_id", "x") is None, 10), f"{row(s, 'r-alice')}")
            c.f.check("recipient kept", row(s, "r-alice") is not None)
            status, _ = s.request("GET", "/v1/customers/" + urllib.parse.quote(shop.alice, safe=""))
            c.f.check("customer gone", status == 404, f"status {status}")
            c.f.check("others kept", (row(s, "r-bob") or {}).get("shopify_customer_id") == shop.bob)
            # Read as it is while serve runs, the database and its log beside it hold
            # nothing of her: the log was checkpointed and cut when the redact was applied.
            live = file_bytes(database)
            for trace in traces:
                for form in {trace.encode(), trace.encode("utf-16-le")}:
                    c.f.check(f"while serving: no trace of {trace!r}", form not in live,
                              f"{len(live)} bytes")
            c.f.check("while serving: the file is readable this way", shop.bob.encode() in live)
            code = s.stop()
            c.f.check("exit 0", code == 0, f"exit {code}")
            old = [line for line in s.stderr().splitlines() if "customers/redact" in line]
            c.f.check("the old redact logged in one line", len(old) == 1 and "45 days" in old[0]
                      and "redact-alice" in old[0], f"{s.stderr()[-800:]!r}")
            c.f.check("no secret in the log", fakes.API_SECRET not in s.stderr()
                      and fakes.ACCESS_TOKEN not in s.stderr())
        conn = sqlite3.connect(database)
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        conn.execute("VACUUM")
        conn.close()
        data = file_bytes(database)
        for trace in traces:
            for form in {trace.encode(), trace.encode("utf-16-le")}:
                c.f.check(f"no trace of {trace!r}", form not in data, f"{len(data)} bytes")
        # The file is readable this way: another customer's data is there.
        for kept in (shop.bob, "bob.stone@example.org", "#QX-1002"):
            c.f.check(f"{kept!r} kept", kept.encode() in data)

        # The next start loads the store again; the refused shop/redact's event, naming
        # this shop in another spelling, removes every customer.
        with c.serve(shop, database) as s:
            c.f.check("reloaded", served_customers(s, shop) == everyone,
                      f"{served_customers(s, shop)}")
            status = s.deliver(fakes.signed_delivery(
                "shop/redact", fakes.shop_redact_payload(this_shop_spelt), event_id="redact-shop"))
            c.f.check("shop/redact acknowledged", status == 200, f"status {status}")
            c.f.check("no customer served after shop/redact",
                      until(lambda: served_customers(s, shop) == [], 10),
                      f"{served_customers(s, shop)}")
            c.f.check("no recipient linked after shop/redact",
                      not any((row(s, r) or {}).get("shopify_customer_id") for r in USERS),
                      f"{[row(s, r) for r in USERS]}")
            c.f.check("a recent redact is not logged as old", "days ago" not in s.stderr(),
                      f"{s.stderr()[-800:]!r}")
    finally:
        shop.close()


def group_logs(c):
    """--log-format json: every line on standard error is one JSON object,
    with a line for the start, the load from the shop, the reconciliation
    pass, the batch of webhooks, each notice and the stop, saying what each
    did; --access-log lines carry no query string; no secret in any line."""
    c.require("notify")
    if not c.has("--log-format"):
        raise Skip("serve has no --log-format yet")
    shop, receiver = Shop(c.tmp), fakes.FakeReceiver()
    notify_secret = "notify-secret-for-the-log-7f3a"
    try:
        with c.serve(shop, c.database(), receiver,
                     extra=["--log-format", "json", "--access-log", "--reconcile-every", "1h",
                            "--notify", receiver.url + "/hooks/events"],
                     env={"SHOPIFY_SYNC_NOTIFY_SECRET": notify_secret}) as s:
            body, headers = shop.move("r-alice", "in_transit")
            status, _ = s.request("POST", "/webhooks/shopify?probe=query-secret-value", body, headers)
            c.f.check("acknowledged", status == 200, f"{status}")
            c.f.check("both sinks", until(lambda: len(receiver.delivered()) >= 2, 10),
                      f"{receiver.all()}")
            s.request("GET", f"/v1/recipients?user_id={USERS['r-alice']}")

            def lines():
                return s.stderr().splitlines()
            until(lambda: sum('"event":"notice"' in line for line in lines()) >= 2, 5)
            c.f.check("exit 0", s.stop() == 0)
            parsed = []
            for line in lines():
                try:
                    parsed.append(json.loads(line))
                except ValueError:
                    c.f.check("every line is JSON", False, line)
            by = {}
            for record in parsed:
                by.setdefault(record.get("event"), []).append(record)

            start = (by.get("start") or [{}])[0]
            want = {"listen": f"{s.host}:{s.port}", "shop": "127.0.0.1", "webhooks": True,
                    "reconcile_every": "1h", "notify": "discord,generic", "auth": False,
                    "access_log": True}
            c.f.check("start", len(by.get("start", [])) == 1 and
                      all(start.get(k) == v for k, v in want.items()) and
                      start.get("version") and start.get("commit") and start.get("database"),
                      f"{start}")
            load = (by.get("load") or [{}])[0]
            c.f.check("load from the shop", (load.get("source"), load.get("recipients"),
                                             load.get("customers"), load.get("orders")) ==
                      ("shop", 4, 4, 4) and isinstance(load.get("took_ms"), int), f"{load}")
            sync = by.get("sync") or [{}]
            c.f.check("a reconciliation pass", sync[0].get("kind") == "reconcile" and all(
                isinstance(sync[0].get(k), int) for k in ("orders", "customers", "events",
                                                          "took_ms")), f"{sync}")
            batches = by.get("webhooks") or []
            c.f.check("the webhook batch", any(
                b.get("deliveries", 0) >= 1 and b.get("orders", 0) >= 1 for b in batches),
                f"{batches}")
            # The change is one event, written by whichever found it first: the
            # batch's fetch, or the reconciliation pass at the start racing it.
            c.f.check("one event, in the batch's line or the pass's",
                      sum(r.get("events", 0) for r in batches + sync) == 1, f"{batches} {sync}")
            notices = {n.get("sink"): n for n in by.get("notice", [])}
            for sink in ("discord", "generic"):
                n = notices.get(sink, {})
                c.f.check(f"notice to {sink}", (n.get("outcome"), n.get("user_id"),
                                                 n.get("recipient_id")) ==
                          ("delivered", USERS["r-alice"], "r-alice") and
                          str(n.get("event_id", "")).startswith("evt_") and
                          200 <= n.get("status", 0) < 300 and n.get("level") == "info", f"{n}")
            paths = [(a.get("method"), a.get("path"), a.get("status")) for a in by.get("access", [])]
            c.f.check("access lines", ("POST", "/webhooks/shopify", 200) in paths and
                      ("GET", "/v1/recipients", 200) in paths, f"{paths}")
            c.f.check("stop, last", parsed and parsed[-1].get("event") == "stop" and
                      parsed[-1].get("outcome") == "clean", f"{parsed[-1:]}")
            for where, text in (("stderr", s.stderr()), ("stdout", s.stdout())):
                for secret in (fakes.ACCESS_TOKEN, fakes.API_SECRET, "e2e-webhook-token-secret",
                               notify_secret, "query-secret-value", USERS["r-alice"] + "&"):
                    c.f.check(f"no secret in {where}", secret not in text, secret)
            c.f.check("no query string", "?" not in "".join(str(p) for p in paths), f"{paths}")
    finally:
        receiver.close()
        shop.close()


def write_store(path, stages):
    """A store file of one order per customer, at the tracking stage given
    for each ("label_created", "in_transit", "delivered")."""
    orders = {"c-ann": "9001", "c-ben": "9002"}
    store = {"orders": [{"id": o, "customer_id": c} for c, o in orders.items()],
             "fulfillments": [{"order_id": o, "status": "fulfilled"} for o in orders.values()],
             "tracking": [{"order_id": orders[c], "status": stage} for c, stage in stages.items()]}
    with open(path, "w") as f:
        json.dump(store, f)
    return path


def group_every_path(c):
    """serve over files, no --shop: the first load is the baseline; an import
    by another process while serving, a load after downtime, an import while
    serve is down and a recipient write that makes or loses a link each write
    one event per member whose row changed, and one notice; kill -9 between
    the event and its notice loses nothing."""
    c.require("notify")
    receiver = fakes.FakeReceiver()
    database = c.database()
    tmp = c.tmp
    ann, ben, cat = "500000000000000001", "500000000000000002", "500000000000000003"
    recipients = os.path.join(tmp, "every-recipients.json")
    with open(recipients, "w") as f:
        json.dump([{"user_id": ann, "recipient_id": "r-ann", "discord_username": "ann"},
                   {"user_id": ben, "recipient_id": "r-ben", "discord_username": "ben"}], f)
    customers = os.path.join(tmp, "every-customers.json")
    with open(customers, "w") as f:
        json.dump([{"id": "c-ann", "discord_username": "ann"},
                   {"id": "c-ben", "discord_username": "ben"}], f)
    store = os.path.join(tmp, "every-store.json")

    def serve(*sources):
        return Serve(c.exe, ["--database", database, "--no-auth", "--notify-discord",
                             receiver.discord_url] + list(sources), {})

    def told(user):
        return [r for r in receiver.delivered() if user in json.dumps(r["json"])]

    def import_store(stages):
        result = subprocess.run([c.exe, "import", "--database", database, "--store",
                                 write_store(store, stages)], capture_output=True, timeout=60)
        c.f.check("import", result.returncode == 0, f"{result.stderr!r}")

    def by_recipient(evts):
        return [(e["recipient_id"], e["after"]["tracking_status"]) for e in evts or []]

    try:
        write_store(store, {"c-ann": "label_created", "c-ben": "label_created"})
        with serve("--recipients", recipients, "--customers", customers, "--store", store) as s:
            s.wait_ready()
            c.f.check("baseline: no event", events(s) == [], f"{events(s)}")
            # Another process's import moves Ann's parcel.
            import_store({"c-ann": "in_transit", "c-ben": "label_created"})
            c.f.check("import while serving: Ann told",
                      until(lambda: len(told(ann)) == 1, 15), f"{receiver.all()}")
            c.f.check("import while serving: one event",
                      by_recipient(events(s)) == [("r-ann", "In Transit")], f"{events(s)}")
            # A recipient write that makes a link (Cat is Ann's customer too),
            # one that loses one (Ben's name no longer matches), one that
            # changes nothing a member sees (a name in capitals).
            for method, body in [
                    ("POST", [{"user_id": cat, "recipient_id": "r-cat", "discord_username": "ANN"}]),
                    ("POST", [{"user_id": ben, "recipient_id": "r-ben", "discord_username": "nobody"}]),
                    ("POST", [{"user_id": ann, "recipient_id": "r-ann", "discord_username": " Ann "}])]:
                status, answer = s.request(method, "/v1/recipients", json.dumps(body).encode(),
                                           {"Content-Type": "application/json"})
                c.f.check(f"{method} {body[0]['recipient_id']}", status == 200, f"{answer!r}")
            c.f.check("recipient writes: Cat told", until(lambda: told(cat), 15),
                      f"{receiver.all()}")
            written = events(s)
            c.f.check("recipient writes: an event each for Cat and Ben, none for Ann",
                      by_recipient(written[1:]) == [("r-cat", "In Transit"), ("r-ben", None)],
                      f"{written}")
            c.f.check("the link made has no row before", written[1:2] and
                      written[1]["before"] is None, f"{written}")
            s.stop()
        # While serve is down, Ben's name matches again and his parcel moves:
        # the load at start tells him, once.
        with open(recipients, "w") as f:
            json.dump([{"user_id": ann, "recipient_id": "r-ann", "discord_username": "ann"},
                       {"user_id": ben, "recipient_id": "r-ben", "discord_username": "ben"},
                       {"user_id": cat, "recipient_id": "r-cat", "discord_username": "ann"}], f)
        write_store(store, {"c-ann": "in_transit", "c-ben": "delivered"})
        before = len(receiver.delivered())
        with serve("--recipients", recipients, "--store", store) as s:
            s.wait_ready()
            c.f.check("load after downtime: Ben told",
                      until(lambda: len(receiver.delivered()) == before + 1, 15) and
                      told(ben), f"{receiver.all()}")
            c.f.check("load after downtime: one event",
                      by_recipient(events(s)[3:]) == [("r-ben", "Delivered")], f"{events(s)}")
            s.stop()
        # The same files again: nothing changed, nothing told.
        with serve("--recipients", recipients, "--store", store) as s:
            s.wait_ready()
            time.sleep(1)
            c.f.check("the same load: no event", len(events(s)) == 4, f"{events(s)}")
            # kill -9 after the import's event and before its notice left.
            receiver.hang_all = True
            import_store({"c-ann": "delivered", "c-ben": "delivered"})
            c.f.check("notice attempted", until(lambda: any(
                ann in json.dumps(r.get("json")) and r["status"] is None
                for r in receiver.all()), 15), f"{receiver.all()}")
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(10)
        # And an import while serve is down.
        receiver.hang_all = False
        delivered_before = len(receiver.delivered())
        import_store({"c-ann": "delivered", "c-ben": "in_transit"})
        with serve() as s:
            s.wait_ready()
            c.f.check("after kill -9 and an import while down: both told",
                      until(lambda: len(receiver.delivered()) >= delivered_before + 3, 30),
                      f"{receiver.delivered()[delivered_before:]}; {s.stderr()[-500:]}")
            tail = by_recipient(events(s)[4:])
            c.f.check("one event per change",
                      sorted(tail) == sorted([("r-ann", "Delivered"), ("r-cat", "Delivered"),
                                              ("r-ben", "In Transit")]), f"{events(s)}")
            s.stop()
    finally:
        receiver.close()


GROUPS = {
    "logs": group_logs,
    "acceptance": group_acceptance,
    "tracking_link": group_tracking_link,
    "hmac": group_hmac,
    "duplicates": group_duplicates,
    "out_of_order": group_out_of_order,
    "receiver_faults": group_receiver_faults,
    "pacing": group_pacing,
    "generic_sink": group_generic_sink,
    "reconcile": group_reconcile,
    "subscribe": group_subscribe,
    "shutdown_backlog": group_shutdown_backlog,
    "kill_intake": group_kill_intake,
    "kill_outbox": group_kill_outbox,
    "redact": group_redact,
    "every_path": group_every_path,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = Context(args.exe, tmp)
        try:
            GROUPS[args.group](c)
        except Skip as reason:
            print(f"{args.group}: skipped: {reason}")
            return SKIP
    for failure in c.f.items:
        print(failure)
    print(f"{args.group}: {'FAILED' if c.f.items else 'passed'}")
    return 1 if c.f.items else 0


if __name__ == "__main__":
    sys.exit(main())
