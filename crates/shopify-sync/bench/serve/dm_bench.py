#!/usr/bin/env python3
"""Benchmarks `shopify-sync serve --notify-discord-dm` at scale against a fake
Discord REST API on 127.0.0.1 that holds the bot to Discord's limits, and
prints a markdown table:

    dm_bench.py --exe build/release/bin/shopify-sync [--recipients 1000]

The fake enforces the bot's global 50 requests per second (a sliding second
over the requests it accepted) and per-route buckets with X-RateLimit-Limit,
-Remaining, -Reset, -Reset-After and -Bucket (POST /channels/{id}/messages:
5 per 5 s per channel; POST /users/@me/channels: --open-limit per
--open-window s for the bot), answers 429 with `retry_after` past either, and
records every call.

serve runs over files (recipients, customers and one order each, the label
printed) with only DISCORD_BOT_TOKEN set: the DMs need nothing else
(DISCORD_PUBLIC_KEY and DISCORD_APPLICATION_ID are for --discord and
`discord register`). Then, as in webhooks_test.py's every_path group, an
`import` from another process moves every parcel:

1. on its way: every member's DM channel is opened and their DM sent; the
   time until each member has their notice, exactly once, is taken from the
   start of the import;
2. delivered: when the --kill-after-th DM reaches the fake it is recorded
   (the member has it) and its answer held, serve is killed (-9) and started
   again over the database alone; every member must get the notice at least
   once, and the duplicates are counted.

Standard library only. Exits 1 when a member's notice is missing or wrong,
or the fake saw more than 50 requests in a second.
"""

import argparse
import bisect
import collections
import http.server
import json
import os
import random
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

GLOBAL_PER_SECOND = 50
MESSAGE_LIMIT, MESSAGE_WINDOW = 5, 5.0


def fail(message):
    sys.exit(f"dm_bench: {message}")


def limited(wait, whole):
    return {"message": "You are being rate limited.", "retry_after": round(wait, 3),
            "global": whole}


class FakeDiscord:
    """Discord's REST API for a bot: DM channels and messages, paced as
    Discord paces them."""

    def __init__(self, token, users, open_limit, open_window):
        self.token = token
        self.users = set(users)
        self.open_limit, self.open_window = open_limit, open_window
        self.lock = threading.Lock()
        # Every request as it arrived: (time, method, route, status).
        self.calls = []
        # Accepted global requests in the last second, oldest first.
        self.window = collections.deque()
        # Bucket key -> [remaining, reset_at].
        self.buckets = {}
        self.channel_of = {}
        self.user_of = {}
        # Per user, the message bodies they got, with their arrival time.
        self.messages = collections.defaultdict(list)
        self.wrong = []
        # Holds the n-th message (counted from arm()) unanswered until released.
        self.hold_at = None
        self.counted = 0
        self.held = threading.Event()
        self.release = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # The headers and the body go in two writes: without this, the
            # body waits for the client's delayed ACK (40 ms a call).
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                data = json.dumps(body).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    for name, value in headers:
                        self.send_header(name, value)
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    self.close_connection = True

            def handle_any(self):
                at = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, answer, headers, hold = fake.handle(
                    at, self.command, self.path, self.headers, body)
                if hold:
                    fake.held.set()
                    fake.release.wait(30)
                    self.close_connection = True
                    return
                self.answer(status, answer, headers)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/api/v10"

    def arm(self, hold_at):
        with self.lock:
            self.counted = 0
            self.hold_at = hold_at
            self.held.clear()
            self.release.clear()

    def bucket(self, at, key, limit, window, name):
        """None when a place was taken, else the 429's wait; and the headers."""
        state = self.buckets.get(key)
        if state is None or at >= state[1]:
            state = self.buckets[key] = [limit, at + window]
        reset_after = max(state[1] - at, 0.0)
        if state[0] <= 0:
            return reset_after, [("X-RateLimit-Limit", str(limit)),
                                 ("X-RateLimit-Remaining", "0"),
                                 ("X-RateLimit-Reset", f"{time.time() + reset_after:.3f}"),
                                 ("X-RateLimit-Reset-After", f"{reset_after:.3f}"),
                                 ("X-RateLimit-Bucket", name), ("X-RateLimit-Scope", "user")]
        state[0] -= 1
        return None, [("X-RateLimit-Limit", str(limit)),
                      ("X-RateLimit-Remaining", str(state[0])),
                      ("X-RateLimit-Reset", f"{time.time() + reset_after:.3f}"),
                      ("X-RateLimit-Reset-After", f"{reset_after:.3f}"),
                      ("X-RateLimit-Bucket", name)]

    def handle(self, at, method, path, headers, body):
        """(status, answer, headers, hold)."""
        path = path.split("?", 1)[0]
        parts = path.split("/")
        if path == "/api/v10/users/@me/channels" and method == "POST":
            route = "POST /users/@me/channels"
        elif (method == "POST" and len(parts) == 6 and parts[:4] == ["", "api", "v10", "channels"]
              and parts[5] == "messages"):
            route = "POST /channels/{id}/messages"
        else:
            route = f"{method} {path}"
        with self.lock:
            if headers.get("Authorization") != "Bot " + self.token:
                self.calls.append((at, method, route, 401))
                return 401, {"message": "401: Unauthorized", "code": 0}, [], False
            self.window_trim(at)
            if len(self.window) >= GLOBAL_PER_SECOND:
                wait = self.window[0] + 1.0 - at
                self.calls.append((at, method, route, 429, wait))
                return 429, limited(wait, True), [("Retry-After", str(max(1, round(wait)))),
                                                  ("X-RateLimit-Global", "true"),
                                                  ("X-RateLimit-Scope", "global")], False
            if route == "POST /users/@me/channels":
                wait, limits = self.bucket(at, "open", self.open_limit, self.open_window,
                                           "a1f0open")
            elif route == "POST /channels/{id}/messages":
                wait, limits = self.bucket(at, "messages " + parts[4], MESSAGE_LIMIT,
                                           MESSAGE_WINDOW, "b2e1msgs")
            else:
                self.calls.append((at, method, route, 404))
                return 404, {"message": "404: Not Found", "code": 0}, [], False
            if wait is not None:
                self.calls.append((at, method, route, 429))
                return (429, limited(wait, False),
                        limits + [("Retry-After", str(max(1, round(wait))))], False)
            self.window.append(at)
            if route == "POST /users/@me/channels":
                try:
                    user = json.loads(body)["recipient_id"]
                except (ValueError, KeyError, TypeError):
                    user = None
                if user not in self.users:
                    self.calls.append((at, method, route, 400))
                    return 400, {"message": "Invalid Recipient(s)", "code": 50033}, limits, False
                channel = self.channel_of.get(user)
                if channel is None:
                    channel = str(1300000000000000000 + len(self.channel_of))
                    self.channel_of[user] = channel
                    self.user_of[channel] = user
                self.calls.append((at, method, route, 200))
                return 200, {"id": channel, "type": 1, "recipients": [{"id": user}]}, limits, False
            user = self.user_of.get(parts[4])
            if user is None:
                self.calls.append((at, method, route, 404))
                return 404, {"message": "Unknown Channel", "code": 10003}, limits, False
            try:
                content = json.loads(body).get("content", "")
            except (ValueError, AttributeError):
                content = ""
            self.messages[user].append((at, content))
            self.calls.append((at, method, route, 200))
            self.counted += 1
            hold = self.hold_at is not None and self.counted == self.hold_at
            return 200, {"id": str(1400000000000000000 + len(self.calls)), "channel_id": parts[4],
                         "content": content}, limits, hold

    def window_trim(self, at):
        while self.window and self.window[0] <= at - 1.0:
            self.window.popleft()

    def got(self, user, words):
        with self.lock:
            return [m for m in self.messages[user] if words in m[1]]

    def snapshot(self):
        with self.lock:
            return list(self.calls), {u: list(m) for u, m in self.messages.items()}

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def peak_per_second(times):
    """The most requests in any 1 s window [t, t + 1 s)."""
    times = sorted(times)
    best = 0
    for i, t in enumerate(times):
        best = max(best, bisect.bisect_left(times, t + 1.0, i) - i)
    return best


class Serve:
    def __init__(self, exe, args, env, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([exe, "serve", "--listen", "127.0.0.1:0"] + args,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            self.proc.kill()
            fail(f"serve did not start: {line!r} (log {log_path})")
        self.url = "http://" + line[len("listening "):]
        threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True).start()

    def wait_ready(self, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                fail(f"serve exited {self.proc.returncode}")
            try:
                with urllib.request.urlopen(self.url + "/readyz", timeout=2) as answer:
                    if answer.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.05)
        fail("serve never became ready")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as answer:
            return json.loads(answer.read())

    def events(self):
        found, after = [], 0
        while True:
            page = self.get(f"/v1/events?after={after}&limit=1000")
            if not page.get("events"):
                return found
            found += page["events"]
            after = page["next"]

    def failed(self):
        return self.get("/v1/events?status=failed&limit=1000").get("events", [])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)
        self.log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def write_files(tmp, users):
    recipients, customers, orders = [], [], []
    for i, user in enumerate(users):
        recipients.append({"user_id": user, "recipient_id": f"r{i}",
                           "discord_username": f"member_{i}"})
        customers.append({"id": f"c{i}", "discord_username": f"member_{i}"})
        orders.append({"id": f"{700000 + i:020d}", "customer_id": f"c{i}",
                       "detail_list": [f"gid://shopify/Order/{700000 + i}", f"#D{i}"]})
    paths = {"recipients": os.path.join(tmp, "recipients.json"),
             "customers": os.path.join(tmp, "customers.json")}
    for name, value in (("recipients", recipients), ("customers", customers)):
        with open(paths[name], "w") as out:
            json.dump(value, out)
    paths["store"] = write_store(tmp, orders, "label_created")
    return paths, orders


def write_store(tmp, orders, stage):
    path = os.path.join(tmp, f"store-{stage}.json")
    with open(path, "w") as out:
        json.dump({"orders": orders,
                   "fulfillments": [{"order_id": o["id"], "status": "fulfilled"} for o in orders],
                   "tracking": [{"order_id": o["id"], "status": stage} for o in orders]}, out)
    return path


def run_import(exe, database, store):
    began = time.monotonic()
    result = subprocess.run([exe, "import", "--database", database, "--store", store],
                            capture_output=True, timeout=300)
    if result.returncode != 0:
        fail(f"import failed: {result.stderr.decode(errors='replace')[-500:]}")
    return time.monotonic() - began


def round_figures(fake, users, words, began, until, calls_before):
    """Per member, the notices of this round; the round's calls."""
    calls, messages = fake.snapshot()
    calls = [c for c in calls[calls_before:] if c[0] <= until]
    got = {u: [m for m in messages.get(u, []) if words[u] in m[1]] for u in users}
    # A DM of this round that is not the member's own notice.
    wrong = sum(1 for u in users for t, text in messages.get(u, [])
                if began <= t <= until and words[u] not in text)
    missing = [u for u in users if not got[u]]
    last = max((min(t for t, _ in got[u]) for u in users if got[u]), default=began)
    return {
        "all_in": last - began,
        "missing": len(missing),
        "duplicates": sum(len(m) - 1 for m in got.values() if m),
        "members_twice": sum(1 for m in got.values() if len(m) > 1),
        "opens": sum(1 for c in calls if c[2] == "POST /users/@me/channels" and c[3] == 200),
        "messages": sum(1 for c in calls if c[2] == "POST /channels/{id}/messages" and c[3] == 200),
        "requests": len(calls),
        "peak_all": peak_per_second([c[0] for c in calls]),
        "peak_accepted": peak_per_second([c[0] for c in calls if c[3] != 429]),
        "429": sum(1 for c in calls if c[3] == 429),
        "other": sum(1 for c in calls if c[3] not in (200, 429)),
        # How early each global 429's request came: before the oldest of the
        # second's 50 left it.
        "early_ms": sorted(c[4] * 1000 for c in calls if len(c) > 4),
        "wrong": wrong,
    }


def wait_all(fake, users, words, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(fake.got(u, words[u]) for u in users):
            return True
        time.sleep(0.05)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--recipients", type=int, default=1000)
    parser.add_argument("--kill-after", type=int, default=0,
                        help="kill serve when this DM of the second round arrives "
                             "(default 30 %% of the recipients)")
    parser.add_argument("--open-limit", type=int, default=50,
                        help="the DM channel route's bucket: requests per window")
    parser.add_argument("--open-window", type=float, default=1.0)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to wait after the last member's notice for duplicates")
    parser.add_argument("--work", help="keep the files and serve's logs here")
    options = parser.parse_args()
    n = options.recipients
    kill_after = options.kill_after or max(1, n * 3 // 10)
    rng = random.Random(20270101)
    # Distinct snowflakes of 18 and 19 digits, as Discord's user ids are.
    users = set()
    while len(users) < n:
        users.add(str(rng.randrange(10**17, 2**62)))
    users = sorted(users)
    token = "bench." + secrets.token_urlsafe(24)
    fake = FakeDiscord(token, users, options.open_limit, options.open_window)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DISCORD_") and k != "SHOPIFY_SYNC_API_TOKEN"}
    env["DISCORD_BOT_TOKEN"] = token
    work = options.work or tempfile.mkdtemp(prefix="dm-bench-")
    os.makedirs(work, exist_ok=True)
    database = os.path.join(work, f"state-{secrets.token_hex(4)}.db")
    log_path = os.path.join(work, "serve.log")
    paths, orders = write_files(work, users)
    serve_args = ["--database", database, "--no-auth", "--notify-discord-dm",
                  "--discord-api", fake.base]
    timeout = 60 + 4 * 2 * n / GLOBAL_PER_SECOND
    load_before = os.getloadavg()[0]
    rows, problems = [], []
    serve = Serve(options.exe, serve_args + ["--recipients", paths["recipients"], "--customers",
                                             paths["customers"], "--store", paths["store"]],
                  env, log_path)
    try:
        serve.wait_ready()
        time.sleep(0.5)
        if fake.snapshot()[0]:
            problems.append("the first load sent DMs")
        # Round 1: every parcel on its way, channels opened.
        words = {u: f"Order #D{i} is on its way." for i, u in enumerate(users)}
        began = time.monotonic()
        took_import = run_import(options.exe, database, write_store(work, orders, "in_transit"))
        if not wait_all(fake, users, words, timeout):
            problems.append("round 1: not every member was told in time")
        time.sleep(options.settle)
        first = round_figures(fake, users, words, began, time.monotonic(), 0)
        first["import"] = took_import
        first["kill"] = "none"
        events = len(serve.events())
        if events != n:
            problems.append(f"round 1: {events} events, not {n}")
        rows.append(("on its way", first))
        if first["duplicates"]:
            problems.append(f"round 1: {first['duplicates']} duplicates without a kill")
        # Round 2: every parcel delivered, serve killed in the middle.
        calls_before = len(fake.snapshot()[0])
        words = {u: f"Order #D{i} was delivered." for i, u in enumerate(users)}
        fake.arm(kill_after)
        began = time.monotonic()
        took_import = run_import(options.exe, database, write_store(work, orders, "delivered"))
        if not fake.held.wait(timeout):
            fail(f"round 2: the {kill_after}th DM never came")
        killed_at = time.monotonic()
        serve.kill()
        fake.release.set()
        restart_at = time.monotonic()
        told_at_kill = sum(1 for u in users if fake.got(u, words[u]))
        serve = Serve(options.exe, serve_args, env, log_path)
        serve.wait_ready()
        restarted = time.monotonic() - killed_at
        if not wait_all(fake, users, words, timeout):
            problems.append("round 2: not every member was told in time")
        time.sleep(options.settle)
        second = round_figures(fake, users, words, began, time.monotonic(), calls_before)
        second["import"] = took_import
        after_restart = [c for c in fake.snapshot()[0][calls_before:]
                         if c[3] == 429 and c[0] >= restart_at]
        second["429_after_restart"] = len(after_restart)
        events = len(serve.events())
        if events != 2 * n:
            problems.append(f"round 2: {events} events in all, not {2 * n}")
        failed = len(serve.failed())
        if failed:
            problems.append(f"{failed} deliveries failed")
        second["kill"] = (f"-9 at DM {kill_after} ({told_at_kill} told), "
                          f"ready again in {restarted:.2f} s")
        rows.append(("delivered, kill -9", second))
    finally:
        serve.stop()
        fake.close()
    with open(log_path, "rb") as log:
        if token.encode() in log.read():
            problems.append("the bot token is in serve's log")
    for name, figures in rows:
        if figures["missing"]:
            problems.append(f"{name}: {figures['missing']} members not told")
        if figures["wrong"]:
            problems.append(f"{name}: {figures['wrong']} DMs not the member's own notice")
        if figures["peak_all"] > GLOBAL_PER_SECOND:
            problems.append(f"{name}: {figures['peak_all']} requests in one second")
    print(f"{n} members, one order each; serve `--notify-discord-dm` over files, "
          f"{os.cpu_count()} cores, load {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after\n")
    print("| round | every member told | import | DM channels opened | DMs sent | requests "
          "| peak in 1 s (all / accepted) | 429s | other errors | members missing "
          "| duplicates | kill |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, f in rows:
        print(f"| {name} | {f['all_in']:.2f} s | {f['import']:.2f} s | {f['opens']} | "
              f"{f['messages']} | {f['requests']} | {f['peak_all']} / {f['peak_accepted']} | "
              f"{f['429']} | {f['other']} | {f['missing']} | {f['duplicates']} | {f['kill']} |")
    for name, f in rows:
        early = f["early_ms"]
        if early:
            print(f"\n{name}: {len(early)} global 429s, {f['429'] - len(early)} "
                  f"of a route; each came {early[len(early) // 2]:.2f} ms (median), "
                  f"{early[-1]:.2f} ms (most) before the second's oldest request left it")
    if "429_after_restart" in rows[-1][1]:
        print(f"\nround 2: {rows[-1][1]['429_after_restart']} of its 429s after the restart")
    for problem in problems:
        print("PROBLEM", problem)
    if not options.work:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
