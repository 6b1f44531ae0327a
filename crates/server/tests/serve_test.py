#!/usr/bin/env python3
"""Runs the real `shopify-sync serve` on 127.0.0.1 and talks HTTP to it; one
group of cases per ctest test:

    serve_test.py --exe PATH --source DIR GROUP

DIR is the repository. Each group starts the servers it needs on an ephemeral
port, in a temporary directory, and stops them. Every failing case is
reported with its name; the run exits 1 if any failed. Standard library only.
"""

import argparse
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TOKEN = "test-token-5f2b9c1e"


class Failures:
    def __init__(self):
        self.items = []

    def check(self, case, condition, detail=""):
        if not condition:
            self.items.append(f"[{case}] {detail}")
        return condition


class Serve:
    """One `shopify-sync serve` process; its address from its first line."""

    def __init__(self, exe, args, env=None, wait_ready=True):
        self.args = args
        full_env = dict(os.environ)
        full_env.pop("SHOPIFY_SYNC_API_TOKEN", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([exe, "serve", "--listen", "127.0.0.1:0"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        line = self._first_line(10)
        if not line.startswith("listening "):
            self.proc.kill()
            _, err = self.proc.communicate()
            raise RuntimeError(f"serve did not start: {line!r}, stderr {err!r}")
        host, port = line[len("listening "):].rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.token = full_env.get("SHOPIFY_SYNC_API_TOKEN")
        if wait_ready:
            self.wait_ready()

    def _first_line(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()))
        reader.daemon = True
        reader.start()
        reader.join(timeout)
        return result[0].decode().rstrip("\n") if result else ""

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.request("GET", "/readyz")[0] == 200:
                return
            time.sleep(0.05)
        raise RuntimeError("serve never became ready")

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, auth=True, conn=None):
        """(status, headers as a dict with lower-case names, body bytes)."""
        all_headers = dict(headers or {})
        if auth and self.token and "Authorization" not in all_headers:
            all_headers["Authorization"] = "Bearer " + self.token
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            data = response.read()
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            if own:
                conn.close()

    def stop(self, sig=signal.SIGTERM, timeout=5):
        """Sends `sig`; (exit status, seconds it took, stderr)."""
        started = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None, time.monotonic() - started, self.proc.stderr.read()
        return self.proc.returncode, time.monotonic() - started, self.proc.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Context:
    def __init__(self, exe, source, tmp):
        self.exe = exe
        self.source = source
        self.tmp = tmp
        self.data = os.path.join(source, "crates", "shopify-sync", "data")
        self.fixtures = os.path.join(source, "crates", "shopify-sync", "tests", "fixtures")
        self.export = os.path.join(source, "crates", "shopify", "tests", "data", "store.jsonl")
        self.f = Failures()
        self.count = 0

    def path(self, name):
        return os.path.join(self.tmp, name)

    def database(self):
        self.count += 1
        return self.path(f"state-{self.count}.db")

    def sample(self, name):
        return os.path.join(self.data, name)

    def sample_sources(self):
        return ["--recipients", self.sample("recipients.json"), "--customers",
                self.sample("customers.json"), "--store", self.sample("store.json")]

    def tool(self, args, check=True):
        result = subprocess.run([self.exe] + args, capture_output=True, timeout=120)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args}: {result.stderr!r}")
        return result

    def report(self, recipients, customers, store, fmt="json"):
        return self.tool(["report", "--recipients", recipients, "--customers", customers,
                          "--store", store, "--format", fmt]).stdout

    def serve(self, args, env=None, wait_ready=True):
        return Serve(self.exe, args, env, wait_ready)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    return path


def ordered(data):
    return json.loads(data, object_pairs_hook=list)


def quote(text):
    return urllib.parse.quote(text, safe="")


def expect_problem(c, case, answer, status, *parts):
    got, headers, body = answer
    if not c.f.check(case, got == status, f"status {got}, wanted {status}: {body!r}"):
        return
    c.f.check(case, headers.get("content-type") == "application/problem+json",
              f"content type {headers.get('content-type')!r}")
    try:
        problem = json.loads(body)
    except ValueError:
        c.f.check(case, False, f"body is not JSON: {body!r}")
        return
    c.f.check(case, set(problem) == {"type", "title", "status", "detail"}, f"members {problem}")
    c.f.check(case, problem.get("status") == status, f"status member {problem}")
    for part in parts:
        c.f.check(case, part in problem.get("detail", ""), f"detail lacks {part!r}: {problem}")


def group_routes(c):
    """Every read route against what the tool itself writes for the same files."""
    datasets = [
        ("sample", c.sample("recipients.json"), c.sample("customers.json"), c.sample("store.json")),
        ("bulk export", os.path.join(c.fixtures, "export-recipients.json"), c.export, c.export),
        # One customer per way an order's fulfillments carry tracking, or not.
        ("tracking", os.path.join(c.fixtures, "tracking-recipients.json"),
         os.path.join(c.fixtures, "tracking-customers.json"),
         os.path.join(c.fixtures, "tracking-store.json")),
    ]
    for name, recipients, customers, store in datasets:
        sources = ["--recipients", recipients, "--customers", customers, "--store", store]
        with c.serve(["--database", c.database(), "--no-auth"] + sources) as s:
            expected = c.report(recipients, customers, store)
            status, headers, body = s.request("GET", "/v1/report")
            c.f.check(f"{name}: report", (status, body) == (200, expected),
                      f"{status}: {body[:300]!r} != {expected[:300]!r}")
            c.f.check(f"{name}: report type", headers.get("content-type") == "application/json")
            lines = c.report(recipients, customers, store, "jsonl")
            for case, path, extra in [("?format=jsonl", "/v1/report?format=jsonl", {}),
                                      ("Accept", "/v1/report", {"Accept": "application/x-ndjson"})]:
                status, headers, body = s.request("GET", path, headers=extra)
                c.f.check(f"{name}: report {case}", (status, body) == (200, lines), f"{body[:200]!r}")
                c.f.check(f"{name}: report {case} type",
                          headers.get("content-type") == "application/x-ndjson")
            rows = [line for line in lines.decode().splitlines()]
            by_user = {}
            first = {}
            for row in rows:
                record = json.loads(row)
                by_user.setdefault(record["user_id"], []).append(row)
                first.setdefault(record["recipient_id"], row)
            for recipient_id, row in first.items():
                status, _, body = s.request("GET", "/v1/recipients/" + quote(recipient_id))
                c.f.check(f"{name}: recipient {recipient_id}", (status, body.decode()) == (200, row),
                          f"{status}: {body!r} != {row!r}")
            for user_id, user_rows in list(by_user.items()) + [("nobody", [])]:
                status, _, body = s.request("GET", "/v1/recipients?user_id=" + quote(user_id))
                want = [json.loads(r, object_pairs_hook=list) for r in user_rows]
                c.f.check(f"{name}: user {user_id}", (status, ordered(body)) == (200, want),
                          f"{status}: {body!r}")

            # Status rows: every listed customer, as `status` writes them.
            with open(customers) as f:
                text = f.read()
            if text.lstrip().startswith("["):
                listed = json.loads(text)
            else:
                listed = [json.loads(line) for line in text.splitlines() if line.strip()]
                listed = [{"id": r["id"], "discord_username": (r.get("metafield") or {}).get("value")}
                          for r in listed if r.get("id", "").startswith("gid://shopify/Customer/")]
            ids = [customer["id"] for customer in listed]
            status_lines = c.tool(["status", "--store", store, "--format", "jsonl"] +
                                  ids).stdout.decode().splitlines()
            status_of = dict(zip(ids, status_lines))
            for customer_id, row in status_of.items():
                status, _, body = s.request("GET", "/v1/customers/" + quote(customer_id))
                c.f.check(f"{name}: customer {customer_id}", (status, body.decode()) == (200, row),
                          f"{status}: {body!r} != {row!r}")
            if name == "bulk export":
                # A gid's slashes unencoded reach the same customer.
                status, _, body = s.request("GET", "/v1/customers/" + ids[0])
                c.f.check(f"{name}: raw gid", (status, body.decode()) == (200, status_of[ids[0]]),
                          f"{status}: {body!r}")

            # Look-ups pick the customer the linker picks for that name as typed.
            names = [cu["discord_username"] for cu in listed if cu.get("discord_username")]
            typed = []
            for n in names:
                typed += [n, n.upper(), f"  {n}\t", "@" + n]
            typed += ["nobody-at-all", ""]
            probe = write_json(c.path("probe.json"), [
                {"user_id": str(i), "recipient_id": str(i), "discord_username": t}
                for i, t in enumerate(typed)])
            picks = [json.loads(line)["shopify_customer_id"] for line in c.tool(
                ["link", "--recipients", probe, "--customers", customers, "--format", "jsonl"]
            ).stdout.decode().splitlines()]
            # The tool's `lookup` writes the row the service answers with.
            looked_up = c.tool(["lookup", "--customers", customers, "--store", store,
                                "--format", "jsonl", "--"] + typed).stdout.decode().splitlines()
            for t, pick, row in zip(typed, picks, looked_up):
                status, _, body = s.request(
                    "GET", "/v1/lookup?" + urllib.parse.urlencode({"discord_username": t}))
                case = f"{name}: lookup {t!r}"
                if pick is None:
                    expect_problem(c, case, (status, {"content-type": "application/problem+json"},
                                             body), 404)
                    continue
                c.f.check(case, (status, body.decode()) == (200, row), f"{status}: {body!r} != {row!r}")


def group_errors(c):
    """Each error status, as a problem answer."""
    with c.serve(["--database", c.database(), "--no-auth", "--max-body", "2000"] +
                 c.sample_sources()) as s:
        before = s.request("GET", "/v1/report")[2]
        bad = b'[\n  {"recipient_id": "r1",\n   "user_id": 12}\n]'
        expect_problem(c, "malformed body", s.request(
            "PUT", "/v1/recipients", bad, {"Content-Type": "application/json"}), 400,
            "request body:3:15:", '"user_id"')
        expect_problem(c, "malformed JSON Lines", s.request(
            "POST", "/v1/recipients", b'{"user_id": "u", "recipient_id": "r"}\n{"user_id": }\n',
            {"Content-Type": "application/x-ndjson"}), 400, "request body:2:")
        c.f.check("a refused body changes nothing", s.request("GET", "/v1/report")[2] == before)
        expect_problem(c, "no user_id", s.request("GET", "/v1/recipients"), 400, "user_id")
        expect_problem(c, "no discord_username", s.request("GET", "/v1/lookup"), 400)
        expect_problem(c, "bad format", s.request("GET", "/v1/report?format=xml"), 400)
        expect_problem(c, "bad percent-encoding", s.request("GET", "/v1/customers/%zz"), 400)
        for path in ("/v1/recipients/nobody", "/v1/customers/nobody", "/nowhere", "/v1/",
                     "/v1/reports", "/v1/recipients/", "/v1/lookup?discord_username=nobody"):
            expect_problem(c, f"404 {path}", s.request("GET", path), 404)
        expect_problem(c, "DELETE unknown", s.request("DELETE", "/v1/recipients/nobody"), 404)
        # Without --shop, a webhook delivery is told what is missing.
        expect_problem(c, "webhook without --shop", s.request(
            "POST", "/webhooks/shopify", b"{}", {"Content-Type": "application/json"}), 404,
            "serve --shop")
        for method, path, allow in [("DELETE", "/v1/report", "GET"),
                                    ("POST", "/v1/lookup", "GET"),
                                    ("PATCH", "/v1/recipients", "GET, PUT, POST"),
                                    ("PUT", "/v1/recipients/r-01", "GET, DELETE"),
                                    ("POST", "/healthz", "GET")]:
            answer = s.request(method, path, b"[]", {"Content-Type": "application/json"})
            expect_problem(c, f"405 {method} {path}", answer, 405)
            c.f.check(f"405 {method} {path} Allow", answer[1].get("allow") == allow,
                      f"Allow: {answer[1].get('allow')!r}")
        for content_type in ("text/plain", "application/x-www-form-urlencoded", "text/json"):
            expect_problem(c, f"415 {content_type}", s.request(
                "PUT", "/v1/recipients", b"[]", {"Content-Type": content_type}), 415)
        c.f.check("refusals change nothing", s.request("GET", "/v1/report")[2] == before)

        # 413 as soon as the header says too much, without the body being sent.
        with socket.create_connection((s.host, s.port), timeout=5) as raw:
            raw.sendall(b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                        b"\r\nContent-Length: 100000000\r\n\r\n")
            started = time.monotonic()
            answer = raw.recv(4096)
            c.f.check("413 before the body", answer.startswith(b"HTTP/1.1 413 ") and
                      time.monotonic() - started < 2, f"{answer!r}")
        # A chunked body is cut off once it passes the limit.
        chunk = b"[" + b" " * 1500 + b"]"
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(3)) + b"0\r\n\r\n"
        with socket.create_connection((s.host, s.port), timeout=5) as raw:
            raw.sendall(b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                        b"\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)
            answer = raw.recv(4096)
            c.f.check("413 chunked", answer.startswith(b"HTTP/1.1 413 "), f"{answer!r}")
        # --max-body 2000 at the limit and one past it, declared and chunked: the
        # limit is taken, one byte more is 413, answered alone, and the
        # connection closes with what followed unread (a body left in it would
        # be read as the next request). POST of an empty list changes nothing.
        def body_of(size):
            return b"[" + b" " * (size - 2) + b"]"

        def chunked_body(body):
            half = len(body) // 2
            return b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                            for part in (body[:half], body[half:])) + b"0\r\n\r\n"

        then = b"GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
        for case, method, size, chunked, want in [
                ("at the limit", b"POST", 2000, False, [200, 200]),
                ("one past the limit", b"POST", 2001, False, [413]),
                ("PUT one past the limit", b"PUT", 2001, False, [413]),
                ("chunked, at the limit", b"POST", 2000, True, [200, 200]),
                ("chunked, one past the limit", b"POST", 2001, True, [413])]:
            body = body_of(size)
            framing = (b"Transfer-Encoding: chunked\r\n\r\n" + chunked_body(body) if chunked
                       else b"Content-Length: %d\r\n\r\n" % size + body)
            answer, closed, took = exchange(
                s, method + b" /v1/recipients HTTP/1.1\r\nHost: t\r\n"
                b"Content-Type: application/json\r\n" + framing + then)
            c.f.check(f"--max-body {case}", statuses(answer) == want and closed and took < 3,
                      f"statuses {statuses(answer)}, closed {closed} after {took:.1f} s: "
                      f"{answer[:300]!r}")
        # Garbage instead of HTTP gets 400 and the connection closes.
        with socket.create_connection((s.host, s.port), timeout=5) as raw:
            raw.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            answer = raw.recv(4096)
            c.f.check("400 not HTTP", answer.startswith(b"HTTP/1.1 400 "), f"{answer!r}")
        c.f.check("still serving", s.request("GET", "/v1/report")[2] == before)
        status, headers, body = s.request("GET", "/metrics")
        text = body.decode()
        for metric in ('shopify_sync_http_requests_total{route="recipients",status="415"} 3',
                       'shopify_sync_http_request_duration_seconds_bucket{route="report",le="+Inf"}',
                       'shopify_sync_records{kind="customers"} 11',
                       "shopify_sync_recipients_linked_ratio", "shopify_sync_data_age_seconds"):
            c.f.check(f"metrics: {metric}", metric in text, text[:2000])
        c.f.check("metrics type", headers.get("content-type", "").startswith("text/plain"))


def group_auth(c):
    """Tokens, and refusing to serve without one."""
    db = c.database()
    env_token = {"SHOPIFY_SYNC_API_TOKEN": TOKEN}
    for case, listen, extra, env in [
        ("no token", "127.0.0.1:0", [], {}),
        ("no token, empty", "127.0.0.1:0", [], {"SHOPIFY_SYNC_API_TOKEN": ""}),
        ("token blank", "127.0.0.1:0", [], {"SHOPIFY_SYNC_API_TOKEN": " \t  "}),
        ("token of 15 characters", "127.0.0.1:0", [], {"SHOPIFY_SYNC_API_TOKEN": TOKEN[:15]}),
        ("token with a blank around it", "127.0.0.1:0", [],
         {"SHOPIFY_SYNC_API_TOKEN": TOKEN + " "}),
        ("token of 1 character", "127.0.0.1:0", [], {"SHOPIFY_SYNC_API_TOKEN": "x"}),
        ("no token, all addresses", "0.0.0.0:0", [], {}),
        ("--no-auth, all addresses", "0.0.0.0:0", ["--no-auth"], {}),
        ("--no-auth, an outside address", "192.0.2.1:0", ["--no-auth"], env_token),
    ]:
        full_env = dict(os.environ)
        full_env.pop("SHOPIFY_SYNC_API_TOKEN", None)
        full_env.update(env)
        result = subprocess.run([c.exe, "serve", "--database", db, "--listen", listen] + extra,
                                capture_output=True, timeout=20, env=full_env)
        err = result.stderr.decode()
        c.f.check(case, result.returncode != 0 and result.stdout == b"",
                  f"exit {result.returncode}, stdout {result.stdout!r}")
        c.f.check(case, err.startswith("shopify-sync: error: ") and err.count("\n") == 1, err)
        c.f.check(case, "SHOPIFY_SYNC_API_TOKEN" in err or "loopback" in err, err)
        c.f.check(case, TOKEN not in err, "the token is shown")

    with c.serve(["--database", db] + c.sample_sources(), env_token) as s:
        for case, headers, status in [
            ("missing", {}, 401), ("wrong", {"Authorization": "Bearer x" + TOKEN}, 401),
            ("prefix", {"Authorization": "Bearer " + TOKEN[:-1]}, 401),
            ("not bearer", {"Authorization": "Basic " + TOKEN}, 401),
            ("right", {"Authorization": "Bearer " + TOKEN}, 200),
            ("scheme in another case", {"Authorization": "bearer " + TOKEN}, 200)]:
            for path in ("/v1/report", "/v1/recipients/r-01", "/v1/nowhere"):
                got, answer_headers, body = s.request("GET", path, headers=headers, auth=False)
                want = status if status != 200 or path != "/v1/nowhere" else 404
                c.f.check(f"{case} {path}", got == want, f"{got}: {body!r}")
                if got == 401:
                    c.f.check(f"{case} {path}", answer_headers.get("www-authenticate") == "Bearer",
                              f"{answer_headers}")
                c.f.check(f"{case} {path}", TOKEN.encode() not in body, "the token is shown")
        # A refused write never reads its body, nor changes anything.
        before = s.request("GET", "/v1/report")[2]
        got = s.request("PUT", "/v1/recipients", b"[]", {"Content-Type": "application/json"},
                        auth=False)[0]
        c.f.check("unauthorized PUT", got == 401 and s.request("GET", "/v1/report")[2] == before)
        for path in ("/healthz", "/readyz", "/metrics"):
            c.f.check(f"{path} needs no token", s.request("GET", path, auth=False)[0] == 200)
        metrics = s.request("GET", "/metrics", auth=False)[2]
        code, _, err = s.stop()
        out = s.proc.stdout.read()
        c.f.check("stopped", code == 0, f"exit {code}")
        for where, text in (("stdout", out), ("stderr", err), ("metrics", metrics)):
            c.f.check(f"token in {where}", TOKEN.encode() not in text, text[:300])

    with c.serve(["--database", db, "--no-auth"]) as s:
        c.f.check("--no-auth on loopback", s.request("GET", "/v1/recipients/r-01")[0] == 200)


def group_writes(c):
    """PUT, POST and DELETE land in the view and in the database, or not at all."""
    db = c.database()
    with open(c.sample("recipients.json")) as f:
        recipients = json.load(f)
    customers, store = c.sample("customers.json"), c.sample("store.json")
    json_type = {"Content-Type": "application/json"}

    def linked_count(records):
        path = write_json(c.path("count.json"), records)
        lines = c.tool(["link", "--recipients", path, "--customers", customers,
                        "--format", "jsonl"]).stdout.decode().splitlines()
        return sum(1 for line in lines if json.loads(line)["shopify_customer_id"] is not None)

    def expected_report(records):
        return c.report(write_json(c.path("expected.json"), records), customers, store)

    with c.serve(["--database", db, "--no-auth", "--customers", customers, "--store", store]) as s:
        status, _, body = s.request("PUT", "/v1/recipients", json.dumps(recipients), json_type)
        c.f.check("PUT", (status, json.loads(body)) ==
                  (200, {"recipients": len(recipients), "linked": linked_count(recipients)}),
                  f"{status}: {body!r}")
        c.f.check("PUT report", s.request("GET", "/v1/report")[2] == expected_report(recipients))

        # POST: one replaced in place, one added, as JSON Lines.
        changed = dict(recipients[2], discord_username="gwen")
        added = {"user_id": "2001", "recipient_id": "r-new", "discord_username": "Hiro"}
        lines = (json.dumps(changed) + "\n" + json.dumps(added) + "\n").encode()
        status, _, body = s.request("POST", "/v1/recipients", lines,
                                    {"Content-Type": "application/x-ndjson"})
        recipients[2] = changed
        recipients.append(added)
        c.f.check("POST", (status, json.loads(body)) ==
                  (200, {"recipients": len(recipients), "linked": linked_count(recipients)}),
                  f"{status}: {body!r}")
        c.f.check("POST report", s.request("GET", "/v1/report")[2] == expected_report(recipients))

        status, _, body = s.request("DELETE", "/v1/recipients/" + recipients[0]["recipient_id"])
        del recipients[0]
        c.f.check("DELETE", (status, json.loads(body)) ==
                  (200, {"recipients": len(recipients), "linked": linked_count(recipients)}),
                  f"{status}: {body!r}")
        final = expected_report(recipients)
        c.f.check("DELETE report", s.request("GET", "/v1/report")[2] == final)

        # A body that fails midway, and a database that refuses the write,
        # change neither the view nor the file.
        broken = json.dumps(recipients)[:-40].encode()
        c.f.check("broken PUT", s.request("PUT", "/v1/recipients", broken, json_type)[0] == 400)
        holder = sqlite3.connect(db, timeout=1, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            started = time.monotonic()
            answer = s.request("PUT", "/v1/recipients", b"[]", json_type)
            expect_problem(c, "locked database", answer, 503, "locked")
            c.f.check("locked database: Retry-After", "retry-after" in answer[1])
            c.f.check("locked database: bounded wait", time.monotonic() - started < 10)
            c.f.check("reads go on while the database is locked",
                      s.request("GET", "/v1/report")[2] == final)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        # Any other failure is the service's: 500 and no Retry-After, also when
        # its message happens to say "locked" (the kind of error decides).
        tamper = sqlite3.connect(db, timeout=5, isolation_level=None)
        tamper.execute("CREATE TRIGGER refuse BEFORE INSERT ON recipients "
                       "BEGIN SELECT RAISE(ABORT, 'locked up by a trigger'); END")
        try:
            answer = s.request("PUT", "/v1/recipients", json.dumps(recipients[:1]), json_type)
            expect_problem(c, "refused write", answer, 500, "nothing was changed")
            c.f.check("refused write: no Retry-After", "retry-after" not in answer[1])
        finally:
            tamper.execute("DROP TRIGGER refuse")
            tamper.close()
        c.f.check("failed writes change nothing", s.request("GET", "/v1/report")[2] == final)
        code, _, err = s.stop()
        c.f.check("stopped", code == 0, f"exit {code}, {err!r}")

    # The database alone serves the same after a restart.
    with c.serve(["--database", db, "--no-auth"]) as s:
        c.f.check("restarted", s.request("GET", "/v1/report")[2] == final)

        # Two writers at once: both land, one after the other.
        lists = [recipients[:3], recipients[3:]]
        results = [None, None]

        def put(i):
            results[i] = s.request("PUT", "/v1/recipients", json.dumps(lists[i]), json_type)

        threads = [threading.Thread(target=put, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        c.f.check("two PUTs", [r[0] for r in results] == [200, 200], f"{results}")
        now = s.request("GET", "/v1/report")[2]
        reports = [expected_report(lists[0]), expected_report(lists[1])]
        c.f.check("two PUTs: one of them", now in reports, f"{now[:200]!r}")
        s.stop()
    with c.serve(["--database", db, "--no-auth"]) as s:
        c.f.check("two PUTs: stored as served", s.request("GET", "/v1/report")[2] == now)


def group_import_while_serving(c):
    """No data yet: 503 until an import into the same database, which the
    running service then serves; an import races a PUT cleanly."""
    db = c.database()
    with c.serve(["--database", db, "--no-auth"], wait_ready=False) as s:
        c.f.check("healthz before data", s.request("GET", "/healthz")[0] == 200)
        expect_problem(c, "readyz before data", s.request("GET", "/readyz"), 503)
        expect_problem(c, "report before data", s.request("GET", "/v1/report"), 503)
        result = c.tool(["import", "--database", db] + c.sample_sources())
        c.f.check("import", result.stdout.startswith(b"imported "), f"{result.stdout!r}")
        s.wait_ready(10)
        expected = c.report(c.sample("recipients.json"), c.sample("customers.json"),
                            c.sample("store.json"))
        c.f.check("served after import", s.request("GET", "/v1/report")[2] == expected)

        # An import and a PUT at once: each lands whole or fails clearly.
        other = write_json(c.path("other.json"), [{"user_id": "9", "recipient_id": "only",
                                                   "discord_username": "ivy"}])
        answers = []
        putter = threading.Thread(target=lambda: answers.append(s.request(
            "PUT", "/v1/recipients", b"[]", {"Content-Type": "application/json"})))
        putter.start()
        imported = c.tool(["import", "--database", db, "--recipients", other], check=False)
        putter.join()
        c.f.check("import beside a PUT", imported.returncode == 0 or
                  b"locked" in imported.stderr, f"{imported.stderr!r}")
        c.f.check("PUT beside an import", answers[0][0] in (200, 503), f"{answers}")
        time.sleep(1.5)
        served = s.request("GET", "/v1/report")[2]
        s.stop()
    with c.serve(["--database", db, "--no-auth"]) as s:
        stored = s.request("GET", "/v1/report")[2]
        c.f.check("served what is stored", served == stored, f"{served!r} != {stored!r}")
        c.f.check("one writer's list", stored in (b"[]\n", c.report(
            other, c.sample("customers.json"), c.sample("store.json"))), f"{stored!r}")


def group_first_import(c):
    """An import to a path with no database yet: a failed one leaves nothing
    there, not even its file under construction; one that lands leaves the
    file alone, whole, and serve serves it."""
    db = c.database()
    name = os.path.basename(db)

    def beside():
        return sorted(n for n in os.listdir(c.tmp) if n.startswith(name))

    bad = write_json(c.path("bad-store.json"), {"orders": [{"id": "o1"}]})
    failed = c.tool(["import", "--database", db, "--recipients", c.sample("recipients.json"),
                     "--store", bad], check=False)
    c.f.check("a failed first import", failed.returncode == 1 and
              b"lacks the required field" in failed.stderr, f"{failed.stderr!r}")
    c.f.check("leaves nothing", beside() == [], f"{beside()}")
    c.tool(["import", "--database", db] + c.sample_sources())
    c.f.check("the file alone", beside() == [name], f"{beside()}")
    expected = c.report(c.sample("recipients.json"), c.sample("customers.json"),
                        c.sample("store.json"))
    with c.serve(["--database", db, "--no-auth"]) as s:
        c.f.check("served as imported", s.request("GET", "/v1/report")[2] == expected)


def group_writes_racing_import(c):
    """Recipient writes racing an import by another process that removes,
    renames and brings back customers: after every round, once the reload
    interval has passed, what is served is what the database holds."""
    rng = random.Random(11)
    count = 1000
    customers = [{"id": f"c{i}", "discord_username": f"user{i}"} for i in range(count)]
    # Every fifth customer is removed in one list; they hold no orders, so
    # that a removed one is answered by no route. Every seventh is renamed.
    gone = {f"c{i}" for i in range(0, count, 5)}
    fewer = [dict(cu, discord_username=cu["discord_username"] + "x") if i % 7 == 0 else cu
             for i, cu in enumerate(customers) if cu["id"] not in gone]
    statuses = ["delivered", "in_transit", "fulfilled"]
    orders = [{"id": f"o{i}", "customer_id": f"c{i}"} for i in range(count) if f"c{i}" not in gone]
    store = write_json(c.path("race-store.json"), {
        "orders": orders,
        "fulfillments": [{"order_id": o["id"], "status": rng.choice(statuses)} for o in orders],
        "tracking": [{"order_id": o["id"], "status": rng.choice(statuses)} for o in orders]})
    lists = [[{"user_id": str(j), "recipient_id": f"r{j}",
               "discord_username": f"User{rng.randrange(count)}"} for j in range(500)]
             for _ in range(2)]
    customer_files = [write_json(c.path("race-fewer.json"), fewer),
                      write_json(c.path("race-all.json"), customers)]
    probes = [f"c{i}" for i in range(0, 100, 5)] + ["c1", "c7"]
    json_type = {"Content-Type": "application/json"}
    db = c.database()
    c.tool(["import", "--database", db, "--recipients", write_json(c.path("race-r.json"), lists[0]),
            "--customers", customer_files[1], "--store", store])

    def stored():
        """The recipients and customers as committed, as input files, and the links."""
        con = sqlite3.connect(db, timeout=10, isolation_level=None)
        try:
            con.execute("BEGIN")
            recipients = con.execute("SELECT user_id, recipient_id, discord_username FROM "
                                     "recipients ORDER BY position").fetchall()
            held = con.execute("SELECT id, discord_username FROM customers "
                               "ORDER BY position").fetchall()
            links = [row[0] for row in con.execute(
                "SELECT shopify_customer_id FROM links ORDER BY position")]
            con.execute("COMMIT")
        finally:
            con.close()
        recipients = [{"user_id": u, "recipient_id": r, "discord_username": n}
                      for u, r, n in recipients]
        held = [{"id": i, "discord_username": n} for i, n in held]
        return (write_json(c.path("race-stored-r.json"), recipients),
                write_json(c.path("race-stored-c.json"), held), {cu["id"] for cu in held}, links)

    def served_differences(s, expected, held):
        differences = []
        report = s.request("GET", "/v1/report?format=jsonl")[2]
        if report != expected:
            differences.append("the report")
        metric = f'shopify_sync_records{{kind="customers"}} {len(held)}\n'.encode()
        if metric not in s.request("GET", "/metrics")[2]:
            differences.append("the customers count")
        wrong = [probe for probe in probes
                 if (s.request("GET", "/v1/customers/" + probe)[0] == 200) != (probe in held)]
        if wrong:
            differences.append(f"customers {', '.join(wrong[:4])} ({len(wrong)} probed)")
        return differences

    failed = landed = 0
    with c.serve(["--database", db, "--no-auth"]) as s:
        for round_ in range(20):
            case = f"round {round_ + 1}"
            importer = subprocess.Popen([c.exe, "import", "--database", db, "--customers",
                                         customer_files[round_ % 2]],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            answers = []

            def write(which):
                # Writes back to back until the import is over, then one more;
                # bounded in count and time.
                conn = s.connection(timeout=30)
                deadline = time.monotonic() + 15
                try:
                    for n in range(200):
                        over = importer.poll() is not None
                        if (n + which) % 3 == 0:
                            # Five recipients renamed in place.
                            body = "".join(json.dumps(dict(
                                r, discord_username=f"User{rng.randrange(count)}")) + "\n"
                                for r in rng.sample(lists[0], 5))
                            answer = s.request("POST", "/v1/recipients", body.encode(),
                                               {"Content-Type": "application/x-ndjson"}, conn=conn)
                        else:
                            answer = s.request("PUT", "/v1/recipients",
                                               json.dumps(lists[(n + which) % 2]), json_type,
                                               conn=conn)
                        answers.append(answer[0])
                        if over or time.monotonic() > deadline:
                            break
                finally:
                    conn.close()

            writers = [threading.Thread(target=write, args=(i,)) for i in range(2)]
            for t in writers:
                t.start()
            _, err = importer.communicate(timeout=60)
            for t in writers:
                t.join()
            # The import lands, or, past the busy timeout, fails clearly.
            c.f.check(f"{case}: import", importer.returncode == 0 or b"locked" in err,
                      f"{err!r}")
            landed += importer.returncode == 0
            # A write refused with 503 (the database locked, or written under
            # each of its tries) is a clear failure, not a wrong answer.
            c.f.check(f"{case}: writes", 200 in answers and set(answers) <= {200, 503},
                      f"{sorted(set(answers))}")

            recipients, held_file, held, links = stored()
            expected = c.report(recipients, held_file, store, "jsonl")
            rows = [json.loads(line) for line in expected.decode().splitlines()]
            c.f.check(f"{case}: stored links", links == [r["shopify_customer_id"] for r in rows],
                      "the links stored are not those of the stored recipients and customers")
            # The service reloads once a second; give it two.
            deadline = time.monotonic() + 2.5
            while True:
                differences = served_differences(s, expected, held)
                if not differences or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            if not c.f.check(f"{case}: served as stored", not differences,
                             f"after the reload interval, {', '.join(differences)} "
                             f"differ from the database ({len(held)} customers stored)"):
                failed += 1
    c.f.check("imports landed", landed > 0, "no import landed beside the writes")
    print(f"writes racing an import: {landed} of 20 imports landed; {failed} of 20 rounds "
          "served other than the database")


def group_write_first(c):
    """A database never written is loaded by a write: the recipients, no
    customers, no store."""
    with c.serve(["--database", c.database(), "--no-auth"], wait_ready=False) as s:
        expect_problem(c, "readyz before the write", s.request("GET", "/readyz"), 503)
        with open(c.sample("recipients.json"), "rb") as f:
            recipients = f.read()
        status, _, body = s.request("PUT", "/v1/recipients", recipients,
                                    {"Content-Type": "application/json"})
        count = len(json.loads(recipients))
        c.f.check("first PUT", (status, json.loads(body)) ==
                  (200, {"recipients": count, "linked": 0}), f"{status}: {body!r}")
        c.f.check("ready after it", s.request("GET", "/readyz")[0] == 200)
        # A client that waits for 100 Continue (curl does for large bodies).
        with socket.create_connection((s.host, s.port), timeout=10) as raw:
            raw.sendall(b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                        b"\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(recipients))
            interim = raw.recv(4096)
            c.f.check("100 Continue", interim.startswith(b"HTTP/1.1 100 "), f"{interim!r}")
            raw.sendall(recipients)
            answer = raw.recv(4096)
            c.f.check("after 100 Continue", answer.startswith(b"HTTP/1.1 200 ") and
                      answer.endswith(b'{"recipients":%d,"linked":0}\n' % count), f"{answer!r}")
        nothing = write_json(c.path("nothing.json"), [])
        no_store = write_json(c.path("no-store.json"), {})
        c.f.check("served", s.request("GET", "/v1/report")[2] ==
                  c.report(c.sample("recipients.json"), nothing, no_store))


def group_slow_header(c):
    """Clients sending their header a byte at a time are cut off after the
    header timeout (10 s) while others are answered promptly."""
    with c.serve(["--database", c.database(), "--no-auth"] + c.sample_sources()) as s:
        header = b"GET /healthz HTTP/1.1\r\nHost: slow\r\nX-Padding: " + b"x" * 200
        cut_after = []

        def slow_client():
            started = time.monotonic()
            with socket.create_connection((s.host, s.port), timeout=30) as raw:
                try:
                    for byte in header:
                        raw.sendall(bytes([byte]))
                        raw.settimeout(0.2)
                        try:
                            if raw.recv(1024) == b"":
                                break
                        except socket.timeout:
                            pass
                    else:
                        cut_after.append(None)
                        return
                except OSError:
                    pass
            cut_after.append(time.monotonic() - started)

        slow = [threading.Thread(target=slow_client) for _ in range(20)]
        for t in slow:
            t.start()
        time.sleep(0.5)
        slowest = 0.0
        conn = s.connection()
        for _ in range(40):
            started = time.monotonic()
            status = s.request("GET", "/v1/recipients/r-01", conn=conn)[0]
            slowest = max(slowest, time.monotonic() - started)
            c.f.check("prompt answer", status == 200)
            time.sleep(0.1)
        conn.close()
        for t in slow:
            t.join(30)
        c.f.check("others answered promptly", slowest < 0.5, f"slowest {slowest:.3f} s")
        c.f.check("slow clients cut off", len(cut_after) == 20 and
                  all(t is not None and 9 <= t <= 14 for t in cut_after), f"{cut_after}")


def make_large(c, customers_count, recipients_count, orders_count):
    """A generated dataset in the tool's JSON forms; returns the three paths."""
    rng = random.Random(7)
    customers = [{"id": f"c{i}", "discord_username": f"user{i}"} for i in range(customers_count)]
    recipients = [{"user_id": str(i), "recipient_id": f"r{i}",
                   "discord_username": f"User{rng.randrange(customers_count * 2)}"}
                  for i in range(recipients_count)]
    statuses = ["delivered", "in_transit", "fulfilled", "pending"]
    orders, fulfillments, tracking = [], [], []
    for i in range(orders_count):
        oid = f"o{i}"
        orders.append({"id": oid, "customer_id": f"c{rng.randrange(customers_count)}"})
        fulfillments.append({"order_id": oid, "status": rng.choice(statuses)})
        tracking.append({"order_id": oid, "status": rng.choice(statuses)})
    paths = (write_json(c.path("large-recipients.json"), recipients),
             write_json(c.path("large-customers.json"), customers),
             write_json(c.path("large-store.json"), {"orders": orders, "fulfillments": fulfillments,
                                                     "tracking": tracking}))
    return paths


def group_kill_import(c):
    """kill -9 during an import leaves the old contents or the new, never a
    mix, and a restarted service serves them."""
    db = c.database()
    old = c.sample_sources()
    c.tool(["import", "--database", db] + old)
    old_report = c.report(c.sample("recipients.json"), c.sample("customers.json"),
                          c.sample("store.json"))
    recipients, customers, store = make_large(c, 20000, 5000, 30000)
    new_report = c.report(recipients, customers, store)
    new = ["--recipients", recipients, "--customers", customers, "--store", store]
    # How long a whole import takes here, to kill inside it.
    timing_db = c.database()
    started = time.monotonic()
    c.tool(["import", "--database", timing_db] + new)
    duration = time.monotonic() - started
    seen = set()
    for fraction in (0.2, 0.5, 0.7, 0.85, 0.95):
        proc = subprocess.Popen([c.exe, "import", "--database", db] + new,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(duration * fraction)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        with c.serve(["--database", db, "--no-auth"]) as s:
            served = s.request("GET", "/v1/report", conn=s.connection(timeout=30))[2]
            which = "old" if served == old_report else "new" if served == new_report else None
            c.f.check(f"kill at {fraction:.0%}", which is not None,
                      f"served {len(served)} bytes, neither old nor new")
            seen.add(which)
            s.stop()
        if which == "new":
            # Start each try from the old contents again.
            c.tool(["import", "--database", db] + old)
    print(f"kill -9 during an import of {duration:.2f} s left: {sorted(map(str, seen))}")


def group_shutdown(c):
    """SIGTERM: stop accepting, finish the request in flight, exit 0 quickly."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        name = signal.Signals(sig).name
        with c.serve(["--database", c.database(), "--no-auth"] + c.sample_sources()) as s:
            idle = s.connection()
            c.f.check(f"{name}: idle connection", s.request("GET", "/healthz", conn=idle)[0] == 200)
            body = json.dumps([{"user_id": "1", "recipient_id": "r", "discord_username": "ivy"}])
            body = body.encode()
            raw = socket.create_connection((s.host, s.port), timeout=10)
            raw.sendall(b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\nContent-Type: application/json"
                        b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:10])
            time.sleep(0.3)
            started = time.monotonic()
            s.proc.send_signal(sig)
            time.sleep(0.5)
            # No new connection is served once stopping.
            try:
                status = s.request("GET", "/healthz", conn=s.connection(timeout=2))[0]
            except OSError:
                status = None
            c.f.check(f"{name}: refuses new connections", status is None, f"status {status}")
            raw.sendall(body[10:])
            answer = b""
            while b"\r\n\r\n" not in answer:
                part = raw.recv(4096)
                if not part:
                    break
                answer += part
            raw.close()
            c.f.check(f"{name}: request in flight answered", answer.startswith(b"HTTP/1.1 200 "),
                      f"{answer!r}")
            c.f.check(f"{name}: answered with close", b"Connection: close" in answer, f"{answer!r}")
            try:
                s.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
            took = time.monotonic() - started
            c.f.check(f"{name}: exit 0", s.proc.returncode == 0, f"exit {s.proc.returncode}")
            c.f.check(f"{name}: within 5 s", took < 5, f"{took:.2f} s")
            idle.close()


def group_notify_secrets(c):
    """Webhook URLs carry tokens: refused ones say why without showing them, and
    a served one shows up in no output, log or metric."""
    db = c.database()
    secret = "NotifyTok3nThatMustNotShow"
    discord = f"http://127.0.0.1:9/api/webhooks/123/{secret}"
    for case, extra, env in [
        ("not discord.com", ["--notify-discord", f"https://example.com/api/webhooks/1/{secret}"], {}),
        ("plain http outside", ["--notify-discord", f"http://192.0.2.1/api/webhooks/1/{secret}"], {}),
        ("no token segment", ["--notify-discord", "https://discord.com/api/webhooks/1/"], {}),
        ("from the environment", [],
         {"SHOPIFY_SYNC_DISCORD_WEBHOOK": f"https://discord.com/hooks/{secret}"}),
        ("generic without its secret", ["--notify", f"https://example.com/hook?key={secret}"], {}),
        ("generic plain http outside", ["--notify", f"http://192.0.2.1/hook?key={secret}"],
         {"SHOPIFY_SYNC_NOTIFY_SECRET": "k"}),
    ]:
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("SHOPIFY_SYNC_")}
        full_env.update(env)
        result = subprocess.run([c.exe, "serve", "--database", db, "--no-auth", "--listen",
                                 "127.0.0.1:0"] + extra, capture_output=True, timeout=20,
                                env=full_env)
        err = result.stderr.decode()
        c.f.check(case, result.returncode == 1 and result.stdout == b"",
                  f"exit {result.returncode}, stdout {result.stdout!r}")
        c.f.check(case, err.startswith("shopify-sync: error: ") and err.count("\n") == 1, err)
        c.f.check(case, secret not in err, f"the token is shown: {err}")

    env = {"SHOPIFY_SYNC_DISCORD_WEBHOOK": discord, "SHOPIFY_SYNC_NOTIFY_SECRET": "signing-key"}
    with c.serve(["--database", db, "--no-auth", "--notify",
                  f"http://127.0.0.1:9/hook?key={secret}"] + c.sample_sources(), env) as s:
        got, _, body = s.request("GET", "/v1/events?after=0")
        c.f.check("events served", got == 200 and json.loads(body) == {"events": [], "next": 0},
                  f"{got}: {body!r}")
        metrics = s.request("GET", "/metrics")[2]
        c.f.check("outbox in metrics", b'shopify_sync_events{state="pending"} 0' in metrics,
                  metrics[-400:])
        code, _, err = s.stop()
        out = s.proc.stdout.read()
        c.f.check("stopped", code == 0, f"exit {code}, {err!r}")
        for where, text in (("stdout", out), ("stderr", err), ("metrics", metrics)):
            c.f.check(f"token in {where}", secret.encode() not in text, text[:300])


def exchange(s, data, wait=5.0, after_send=None):
    """Sends `data` on a new connection and reads until the server closes it
    (or `wait` seconds pass): (bytes read, whether it closed, seconds it took)."""
    started = time.monotonic()
    got = b""
    try:
        raw = socket.create_connection((s.host, s.port), timeout=wait)
    except ConnectionRefusedError:
        return b"(serve is down)", True, 0.0
    with raw:
        raw.sendall(data)
        if after_send:
            after_send(raw)
        deadline = started + wait
        try:
            while time.monotonic() < deadline:
                raw.settimeout(max(0.01, deadline - time.monotonic()))
                part = raw.recv(65536)
                if not part:
                    return got, True, time.monotonic() - started
                got += part
        except socket.timeout:
            pass
        except ConnectionResetError:
            return got, True, time.monotonic() - started
    return got, False, time.monotonic() - started


def statuses(answer):
    """The status codes of the HTTP answers in `answer`, in order (a body that
    ends in a newline leaves the next status line after a bare LF)."""
    return [int(line.split(b" ")[1]) for line in answer.split(b"\n")
            if line.startswith(b"HTTP/1.")]


def group_hostile(c):
    """What a client without a token can send: framing RFC 9112 refuses,
    bodies on routes that take none, trailers over the header's limit, bodies
    too slow or too many, clients that keep sending after an early answer.
    Each is answered from the header where it can be, the connection is let
    go in bounded time, and the service keeps serving."""
    env = {"SHOPIFY_SYNC_API_TOKEN": TOKEN}
    auth = b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
    json_type = b"Content-Type: application/json\r\n"
    big_trailer = b"X-Pad: " + b"x" * 70000 + b"\r\n"
    next_request = b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
    with c.serve(["--database", c.database(), "--body-timeout", "2s"] + c.sample_sources(),
                 env) as s:
        # (case, request, the one status wanted): every one closes the
        # connection, and nothing after the refused request is answered.
        for case, request, want in [
            ("chunked not last", b"GET /healthz HTTP/1.1\r\nHost: t\r\n"
             b"Transfer-Encoding: chunked, gzip\r\n\r\n" + next_request, 400),
            ("xchunked", b"GET /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked"
             b"\r\n\r\n" + next_request, 400),
            ("a coding before chunked", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth +
             json_type + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next_request,
             501),
            ("two Transfer-Encoding fields", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" +
             auth + json_type + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
             b"\r\n\r\n0\r\n\r\n" + next_request, 400),
            ("Content-Length and chunked", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth +
             json_type + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + next_request, 400),
            ("no Host", b"GET /healthz HTTP/1.1\r\n\r\n" + next_request, 400),
            ("two Hosts", b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" +
             next_request, 400),
            ("bad chunk size", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth + json_type +
             b"Transfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n", 400),
            ("trailer over the limit", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth +
             json_type + b"Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n" + big_trailer +
             b"\r\n", 431),
            ("header over the limit", b"GET /healthz HTTP/1.1\r\nHost: t\r\n" + big_trailer +
             b"\r\n", 431),
            ("chunked body on GET", b"GET /healthz HTTP/1.1\r\nHost: t\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n" + big_trailer + b"\r\n",
             400),
            ("Content-Length on GET", b"GET /healthz HTTP/1.1\r\nHost: t\r\n"
             b"Content-Length: 60000000\r\n\r\n", 400),
            ("Content-Length on DELETE", b"DELETE /v1/recipients/r-01 HTTP/1.1\r\nHost: t\r\n" +
             auth + b"Content-Length: 10\r\n\r\n0123456789", 400),
            ("401 before 413", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + json_type +
             b"Content-Length: 100000000000\r\n\r\n", 401),
            ("413 once authorized", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth +
             json_type + b"Content-Length: 100000000000\r\n\r\n", 413),
        ]:
            answer, closed, took = exchange(s, request)
            c.f.check(case, statuses(answer) == [want] and closed and took < 3.5,
                      f"statuses {statuses(answer)}, closed {closed} after {took:.1f} s: "
                      f"{answer[:200]!r}")
            if want != 401:
                c.f.check(f"{case}: a problem answer", b"application/problem+json" in answer,
                          f"{answer[:300]!r}")
        # HTTP/1.0 needs no Host; the refusals above ended nothing else.
        answer, _, _ = exchange(s, b"GET /healthz HTTP/1.0\r\n\r\n")
        c.f.check("HTTP/1.0 without Host", statuses(answer) == [200], f"{answer[:200]!r}")
        c.f.check("still serving", s.request("GET", "/v1/report")[0] == 200)

        # After an early answer, a byte every 0.3 s does not keep the
        # connection: the drain has one deadline in all.
        def trickle(raw):
            for _ in range(20):
                time.sleep(0.3)
                try:
                    raw.sendall(b"x")
                except OSError:
                    return
        for case, request in [
            ("401", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + json_type +
             b"Content-Length: 1000000\r\n\r\n"),
            ("404", b"PUT /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"),
            ("413", b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth + json_type +
             b"Content-Length: 100000000000\r\n\r\n")]:
            answer, closed, took = exchange(s, request, wait=8, after_send=trickle)
            c.f.check(f"drain after {case}", statuses(answer) == [int(case)] and closed and
                      took < 4, f"{statuses(answer)}, closed {closed} after {took:.1f} s")

        # A body slower than --body-timeout gets 408, and nothing is written.
        before = s.request("GET", "/v1/report")[2]
        answer, closed, took = exchange(
            s, b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth + json_type +
            b"Content-Length: 100\r\n\r\n[", wait=8)
        c.f.check("408 for a slow body", statuses(answer) == [408] and closed and 1.5 < took < 5,
                  f"{statuses(answer)}, closed {closed} after {took:.1f} s")
        c.f.check("408 wrote nothing", s.request("GET", "/v1/report")[2] == before)

        # Bodies in flight are bounded as a whole (256 MiB): declared bodies
        # that would pass it get 503 from the header; once they are gone,
        # a body fits again.
        held = []
        try:
            for _ in range(4):
                raw = socket.create_connection((s.host, s.port), timeout=5)
                held.append(raw)
                raw.sendall(b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth + json_type +
                            b"Content-Length: 60000000\r\n\r\n[")
            time.sleep(0.3)
            answer, closed, _ = exchange(
                s, b"PUT /v1/recipients HTTP/1.1\r\nHost: t\r\n" + auth + json_type +
                b"Content-Length: 60000000\r\n\r\n")
            c.f.check("503 over the budget", statuses(answer) == [503] and closed and
                      b"retry-after" in answer.lower(), f"{answer[:300]!r}")
        finally:
            for raw in held:
                raw.close()
        time.sleep(0.3)
        status, _, body = s.request("POST", "/v1/recipients", b"[]",
                                    {"Content-Type": "application/json"})
        c.f.check("a body fits again", status == 200, f"{status}: {body!r}")

        code, _, err = s.stop()
        c.f.check("stopped cleanly", code == 0, f"exit {code}: {err[-500:]!r}")


def generation_list(k):
    """The recipient list a writer puts at generation k: its size and ids say k."""
    return [{"user_id": f"u{i}", "recipient_id": f"g{k}-{i}",
             "discord_username": ("alice", "bob", "nobody")[i % 3]}
            for i in range(50 + (k * 37) % 400)]


def stored_generation(path):
    """The generation of the list stored in the database at `path` (checked to be
    one list whole, with its derived rows), or a text saying what is wrong."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        ids = [r[0] for r in db.execute("SELECT recipient_id FROM recipients ORDER BY position")]
        linked = [r[0] for r in db.execute("SELECT recipient_id FROM links ORDER BY position")]
    finally:
        db.close()
    kinds = {i.split("-")[0] for i in ids}
    if len(kinds) != 1:
        return f"a mix of lists: {sorted(kinds)[:5]}"
    kind = kinds.pop()
    if not kind.startswith("g"):
        # The list the import wrote, copied before the first write landed.
        return 0 if linked == ids else f"the imported list: derived rows of another ({len(linked)})"
    k = int(kind[1:])
    if ids != [r["recipient_id"] for r in generation_list(k)]:
        return f"generation {k} is not whole: {len(ids)} recipients"
    if linked != ids:
        return f"generation {k}: derived rows of another list ({len(linked)})"
    return k


def group_backup(c):
    """backup while serve commits a new list every few milliseconds for 10 s:
    every copy passes integrity_check and holds one list that was committed,
    whole, with its derived rows; a failed backup leaves the last copy; serve
    over a copy starts and answers its rows."""
    db = c.database()
    c.tool(["import", "--database", db] + c.sample_sources())
    # Events 1-3 in the outbox, then 3 removed: the newest seq given is still 3.
    raw = sqlite3.connect(db)
    with raw:
        for seq in (1, 2, 3):
            raw.execute("INSERT INTO events (seq, event_id, recipient_id, user_id, time) "
                        "VALUES (?, ?, 'r-01', '1001', 0)", (seq, f"evt_test_{seq}"))
        raw.execute("DELETE FROM events WHERE seq = 3")
    raw.close()
    copy = c.path("backup.db")
    committed, sent, copies, failures = set(), [0], [], []
    with c.serve(["--database", db, "--no-auth"]) as s:
        stop = time.monotonic() + 10

        def writer():
            conn = s.connection()
            k = 0
            while time.monotonic() < stop:
                k += 1
                sent[0] = k
                status, _, body = s.request("PUT", "/v1/recipients",
                                            json.dumps(generation_list(k)).encode(),
                                            {"Content-Type": "application/json"}, conn=conn)
                if status == 200:
                    committed.add(k)
                elif status != 503:
                    failures.append(f"PUT {k}: {status} {body!r}")
                    return
            conn.close()

        thread = threading.Thread(target=writer)
        thread.start()
        while thread.is_alive() and len(copies) < 2000:
            result = c.tool(["backup", "--database", db, copy], check=False)
            out = result.stdout.decode()
            check = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
            integrity = check.execute("PRAGMA integrity_check").fetchall()
            # The newest seq given, also when its event is gone (3 at first;
            # each list's new recipients add theirs).
            newest = check.execute(
                "SELECT seq FROM sqlite_sequence WHERE name = 'events'").fetchone()[0]
            check.close()
            if not c.f.check("backup succeeds", result.returncode == 0 and newest >= 3 and
                             out.endswith(f"integrity ok, newest event seq {newest}\n") and
                             f": {os.path.getsize(copy)} bytes," in out,
                             f"exit {result.returncode}: {out!r} {result.stderr!r}"):
                break
            c.f.check("copy passes integrity_check", integrity == [("ok",)], f"{integrity}")
            copies.append(stored_generation(copy))
        thread.join()
        c.f.check("writer", not failures, f"{failures}")
        c.f.check("serve after the backups", s.stop()[0] == 0)

    bad = [k for k in copies if not isinstance(k, int)]
    c.f.check("every copy is one list, whole", not bad, f"{bad[:3]}")
    # Each list committed, or the one in flight at the end (committed before
    # its answer came).
    foreign = [k for k in copies if isinstance(k, int) and k not in committed | {sent[0], 0}]
    c.f.check("every copy was committed", not foreign, f"{foreign[:5]}")
    # Lists 1 and up: the generation the import wrote counts as 0.
    seen = {k for k in copies if isinstance(k, int)}
    c.f.check("copies taken while writing", len(seen) >= 3 and len(committed) >= 20,
              f"{len(copies)} copies of {len(seen)} lists; {len(committed)} lists committed")
    print(f"{len(copies)} copies of {len(seen)} lists; {len(committed)} lists committed")
    left = [n for n in os.listdir(c.tmp) if ".partial-" in n]
    c.f.check("no partial file left", not left, f"{left}")

    # A backup that fails leaves the copy there as it was.
    before = open(copy, "rb").read()
    result = c.tool(["backup", "--database", c.path("missing.db"), copy], check=False)
    c.f.check("missing database", result.returncode == 1 and b"cannot open" in result.stderr and
              open(copy, "rb").read() == before, f"{result.returncode}: {result.stderr!r}")
    c.f.check("the source is not created", not os.path.exists(c.path("missing.db")))

    # Restored: serve over the copy answers the copy's list.
    last = copies[-1] if copies and isinstance(copies[-1], int) else None
    restored = c.path("restored.db")
    os.replace(copy, restored)
    with c.serve(["--database", restored, "--no-auth"]) as s:
        status, _, body = s.request("GET", "/v1/report")
        served = [row["recipient_id"] for row in json.loads(body)] if status == 200 else None
        want = [r["recipient_id"] for r in generation_list(last)] if last else None
        c.f.check("serve over the copy", last is not None and served == want,
                  f"{status}: {len(served or [])} rows, generation {last}")
        check = sqlite3.connect(f"file:{restored}?mode=ro", uri=True)
        held = [seq for (seq,) in check.execute("SELECT seq FROM events ORDER BY seq LIMIT 1000")]
        check.close()
        status, _, body = s.request("GET", "/v1/events?after=0&limit=1000")
        c.f.check("events of the copy", status == 200 and held[:2] == [1, 2] and
                  [e["seq"] for e in json.loads(body)["events"]] == held, f"{status}: {body[:300]!r}")
        c.f.check("serve over the copy stops", s.stop()[0] == 0)


def group_logs(c):
    """Text lines on standard error: one for the start (what runs), the load
    and the stop; an access line per answer only with --access-log, its path
    without the query; never the API token."""
    db = c.database()
    c.tool(["import", "--database", db] + c.sample_sources())
    for access in (False, True):
        args = ["--database", db] + (["--access-log"] if access else [])
        with c.serve(args, env={"SHOPIFY_SYNC_API_TOKEN": TOKEN}) as s:
            s.request("GET", "/v1/recipients?user_id=1001")
            s.request("GET", "/v1/lookup?discord_username=query-name-7d1", auth=False)
            code, _, err = s.stop()
        text = err.decode()
        lines = text.splitlines()
        case = "with --access-log" if access else "without --access-log"
        c.f.check(f"{case}: exit 0", code == 0, f"exit {code}: {text[-500:]!r}")
        c.f.check(f"{case}: one form", all(line.startswith("shopify-sync: ") for line in lines),
                  f"{lines}")
        first = lines[0] if lines else ""
        c.f.check(f"{case}: start first", first.startswith("shopify-sync: start version=") and
                  f" listen={s.host}:{s.port} " in first and " auth=on " in first and
                  " shop=off " in first and " notify=off " in first and " commit=" in first,
                  first)
        c.f.check(f"{case}: load", any(line.startswith("shopify-sync: load source=database "
                                                       "recipients=11 linked=8 customers=11 ")
                                       for line in lines), f"{lines}")
        c.f.check(f"{case}: stop last", lines and lines[-1].startswith(
            "shopify-sync: stop outcome=clean uptime_s="), f"{lines[-1:]}")
        access_lines = [line for line in lines if line.startswith("shopify-sync: access ")]
        if access:
            c.f.check("access lines", any("method=GET path=/v1/recipients status=200 " in line
                                          for line in access_lines) and
                      any("path=/v1/lookup status=401 " in line for line in access_lines),
                      f"{access_lines}")
        else:
            c.f.check("no access lines by default", not access_lines, f"{access_lines}")
        for secret in (TOKEN, "query-name-7d1", "user_id=1001"):
            c.f.check(f"{case}: not logged: {secret}", secret not in text, text)


GROUPS = {
    "backup": group_backup,
    "logs": group_logs,
    "routes": group_routes,
    "errors": group_errors,
    "auth": group_auth,
    "writes": group_writes,
    "import_while_serving": group_import_while_serving,
    "first_import": group_first_import,
    "writes_racing_import": group_writes_racing_import,
    "write_first": group_write_first,
    "slow_header": group_slow_header,
    "kill_import": group_kill_import,
    "shutdown": group_shutdown,
    "notify_secrets": group_notify_secrets,
    "hostile": group_hostile,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        c = Context(args.exe, args.source, tmp)
        GROUPS[args.group](c)
    for failure in c.f.items:
        print(failure)
    print(f"{args.group}: {'FAILED' if c.f.items else 'passed'}")
    return 1 if c.f.items else 0


if __name__ == "__main__":
    sys.exit(main())
