#!/usr/bin/env python3
"""Runs the example bot (examples/where_is_my_order.py) against a real
`shopify-sync serve` that this test starts on 127.0.0.1, port 0, over the
sample data (data/) in a temporary database, and stops with SIGTERM.

    where_is_my_order_test.py --exe PATH --source DIR

Every failing case is reported with its name; the run exits 1 if any failed.
Only the standard library is used.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

TOKEN = "bot-test-token-3f9c"
NOT_FOUND = ("I could not find an order for you. Is your Discord username the one "
             "on your store account?\n")

# (case, bot arguments, expected reply) over the sample data.
REPLIES = [
    ("listed and linked", ["--user-id", "1001"], "order 1001: Delivered (tracking: Delivered)\n"),
    ("listed, not linked: found by the username given", ["--user-id", "1003", "--username", "carol"],
     "order 1003: Shipped (tracking: no tracking yet)\n"),
    ("not listed: the username as typed, trimmed and folded", ["--username", "  Erin "],
     "order 998: Pending (tracking: Unknown)\n"),
    ("order without labels", ["--username", "gwen"],
     "order 1007: not known yet (tracking: no tracking yet)\n"),
    ("linked, no order", ["--user-id", "1006"],
     "I found your customer account, but no order on it yet.\n"),
    ("listed, not linked, no username", ["--user-id", "1003"], NOT_FOUND),
    ("nowhere", ["--user-id", "4242", "--username", "nobody_here"], NOT_FOUND),
]


class Server:
    """shopify-sync serve on an ephemeral port of 127.0.0.1."""

    def __init__(self, exe, data, database):
        env = dict(os.environ, SHOPIFY_SYNC_API_TOKEN=TOKEN)
        self.process = subprocess.Popen(
            [exe, "serve", "--database", database, "--listen", "127.0.0.1:0",
             "--recipients", os.path.join(data, "recipients.json"),
             "--customers", os.path.join(data, "customers.json"),
             "--store", os.path.join(data, "store.json")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.stderr = []
        # Drained all along, so a chatty server never blocks on a full pipe.
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr),
                         daemon=True).start()
        first = self.first_line(timeout=30)
        if not first.startswith("listening "):
            self.stop()
            raise RuntimeError(f"serve's first line is {first!r}; stderr: {self.errors()}")
        threading.Thread(target=lambda: self.process.stdout.read(), daemon=True).start()
        self.address = first.split(" ", 1)[1].strip()
        self.url = f"http://{self.address}"
        self.wait_ready(timeout=30)

    def first_line(self, timeout):
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        return line[0].decode(errors="replace") if line else ""

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.url + "/readyz", timeout=5) as response:
                    if response.status == 200:
                        return
            except urllib.error.HTTPError as error:
                if error.code != 503:
                    raise
            time.sleep(0.05)
        raise RuntimeError(f"/readyz not 200 within {timeout} s; stderr: {self.errors()}")

    def errors(self):
        return b"".join(self.stderr).decode(errors="replace")

    def stop(self, timeout=10):
        """SIGTERM; the exit status and the seconds it took to exit."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        return status, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the shopify-sync executable")
    parser.add_argument("--source", required=True, help="crates/shopify-sync")
    options = parser.parse_args()
    bot_path = os.path.join(options.source, "examples", "where_is_my_order.py")
    failures = []

    def bot(args, token=TOKEN):
        env = {k: v for k, v in os.environ.items() if k != "SHOPIFY_SYNC_API_TOKEN"}
        if token is not None:
            env["SHOPIFY_SYNC_API_TOKEN"] = token
        return subprocess.run([sys.executable, bot_path, "--api", server.url] + args,
                              capture_output=True, text=True, env=env, timeout=60)

    def check(case, condition, detail):
        if not condition:
            failures.append(f"[{case}] {detail}")

    def expect_error(case, result, *parts):
        check(case, result.returncode == 1 and result.stdout == "",
              f"exit status {result.returncode}, stdout {result.stdout!r}")
        check(case, result.stderr.startswith("where_is_my_order: ") and result.stderr.count("\n") == 1,
              f"stderr is not one line: {result.stderr!r}")
        for part in parts:
            check(case, part in result.stderr, f"stderr lacks {part!r}: {result.stderr!r}")
        check(case, TOKEN not in result.stderr, "the token is shown")

    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(options.source, "data")
        server = Server(os.path.abspath(options.exe), data, os.path.join(scratch, "state.db"))
        try:
            for case, args, expected in REPLIES:
                result = bot(args)
                check(case, result.returncode == 0 and result.stderr == "",
                      f"exit status {result.returncode}, stderr {result.stderr!r}")
                check(case, result.stdout == expected,
                      f"reply {result.stdout!r}, wanted {expected!r}")

            expect_error("a wrong token", bot(["--user-id", "1001"], token=TOKEN + "x"),
                         "401", "check SHOPIFY_SYNC_API_TOKEN")
            expect_error("no token", bot(["--username", "alice"], token=None),
                         "401", "SHOPIFY_SYNC_API_TOKEN is not set")
        finally:
            status, seconds = server.stop()
        check("SIGTERM", status == 0, f"serve exited with {status}; stderr: {server.errors()}")
        check("SIGTERM", seconds < 5, f"serve took {seconds:.1f} s to exit")
        check("serve's stderr", TOKEN not in server.errors(), "the token is logged")

        # The port is free again: nothing listens there.
        expect_error("the service is down", bot(["--user-id", "1001"]), "connection refused")

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    print(f"ok: {len(REPLIES)} replies and the errors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
