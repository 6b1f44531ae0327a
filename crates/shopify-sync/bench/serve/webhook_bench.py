#!/usr/bin/python3
"""Benchmarks `shopify-sync serve --shop`'s webhooks and notifications against
the loopback fakes of the end-to-end tests (crates/server/tests/shop_fakes.py:
the Admin API over a generated shop, a Discord receiver that timestamps each
arrival), and prints a table:

    webhook_bench.py --exe build/release/bin/shopify-sync [--orders 1000] [--duration 10]

- intake: `wrk -t4 -c64 --latency` (deliveries.lua) POSTs pre-signed, distinct
  `fulfillment_events/create` deliveries to serve and then to the Python peer
  (webhook_peer.py: HMAC check and one SQLite commit per delivery): deliveries
  acknowledged per second, p50/p99, errors and non-200 answers, and the CPU
  wrk itself used (to show whether the client is the limit);
- delivery to notification: one order at a time moves on in the fake, its
  signed delivery is sent, and the receiver's arrival time of the Discord
  notice gives the latency (sent below Discord's 5 per 2 s);
- a burst of --burst deliveries (default 10 per order, three topics) for the
  orders, which all changed: the fake's fetches of order records, its
  THROTTLED answers and GraphQL requests by operation, and the time until
  every answer shows the change.

Targets are shown beside the figures, not enforced. Needs wrk and
python3-aiohttp (Debian); run with /usr/bin/python3.
"""

import argparse
import http.client
import json
import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "..", "server", "tests")
sys.path.insert(0, TESTS)
import shop_fakes as fakes  # noqa: E402
import webhooks_test  # noqa: E402


def fail(message):
    sys.exit(f"webhook_bench: {message}")


def make_shop(orders, tmp):
    model = fakes.ShopModel()
    recipients = []
    for i in range(orders):
        customer = model.add_customer(8000000 + i, f"Customer {i}", f"c{i}@example.org", None,
                                      f"member_{i}")
        model.add_order(6000000 + i, f"#B{i}", customer, "label", [f"1ZB{i}"])
        recipients.append({"user_id": str(900000000000000000 + i), "recipient_id": f"r{i}",
                           "discord_username": f"member_{i}"})
    path = os.path.join(tmp, "recipients.json")
    with open(path, "w") as f:
        json.dump(recipients, f)
    return model, path


def start_serve(exe, api, recipients, database, receiver=None, extra=()):
    args = ["--database", database, "--no-auth", "--shop", api.url,
            "--shop-domain", fakes.SHOP_DOMAIN, "--recipients", recipients,
            "--reconcile-every", "0"] + list(extra)
    if receiver is not None:
        args += ["--notify-discord", receiver.discord_url]
    s = webhooks_test.Serve(exe, args, {"SHOPIFY_ACCESS_TOKEN": fakes.ACCESS_TOKEN,
                                        "SHOPIFY_API_SECRET": fakes.API_SECRET})
    s.wait_ready(120)
    return s


def order_gid(i):
    return f"gid://shopify/Order/{6000000 + i}"


def send_all(host, port, deliveries, connections):
    """Sends every delivery over `connections` keep-alive connections; the
    statuses and seconds taken."""
    statuses = []
    lock = threading.Lock()
    it = iter(deliveries)

    def worker():
        conn = http.client.HTTPConnection(host, port, timeout=30)
        mine = []
        while True:
            with lock:
                item = next(it, None)
            if item is None:
                break
            body, headers = item
            conn.request("POST", "/webhooks/shopify", body, headers)
            response = conn.getresponse()
            response.read()
            mine.append(response.status)
        conn.close()
        with lock:
            statuses.extend(mine)

    started = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses, time.perf_counter() - started


def report_rows(s):
    status, body = s.request("GET", "/v1/report", timeout=30)
    return json.loads(body) if status == 200 else []


def burst(options, exe, model, api, recipients, tmp):
    s = start_serve(exe, api, recipients, os.path.join(tmp, "burst.db"))
    try:
        for i in range(options.orders):
            model.move(order_gid(i), "in_transit")
        per_order = max(1, options.burst // options.orders)
        topics = ["fulfillment_events/create", "orders/updated", "fulfillments/update"]
        deliveries = []
        for i in range(options.orders):
            order = model.order(order_gid(i))
            event = order["fulfillments"][0]["events"][-1]
            for k in range(per_order):
                topic = topics[k % 3]
                payload = (fakes.fulfillment_event_payload(order, event) if k % 3 == 0 else
                           fakes.order_payload(order) if k % 3 == 1 else
                           fakes.fulfillment_payload(order))
                deliveries.append(fakes.signed_delivery(topic, payload))
        random.Random(5).shuffle(deliveries)
        api.reset_counts()
        statuses, seconds = send_all(s.host, s.port, deliveries, options.connections)
        sent_at = time.perf_counter()
        done = webhooks_test.until(lambda: all(r.get("tracking_status") == "In Transit"
                                               for r in report_rows(s)), options.drain, 0.5)
        drained = time.perf_counter() - sent_at if done else None
        time.sleep(1)
        with api.lock:
            fetches = sum(n for gid, n in api.fetches.items() if "/Order/" in gid)
            operations = dict(api.operations)
            throttled = api.throttled
        code = s.stop(30)
        return {"deliveries": len(deliveries), "ok": statuses.count(200), "send_s": seconds,
                "drained_s": drained, "fetches": fetches, "operations": operations,
                "throttled": throttled, "exit": code}
    finally:
        s.kill()


def latency(options, exe, model, api, recipients, tmp):
    receiver = fakes.FakeReceiver()
    s = start_serve(exe, api, recipients, os.path.join(tmp, "latency.db"), receiver)
    try:
        samples, missing = [], 0
        rng = random.Random(11)
        for i in rng.sample(range(options.orders), min(options.samples, options.orders)):
            event = model.move(order_gid(i), "delivered")
            delivery = fakes.signed_delivery("fulfillment_events/create",
                                             fakes.fulfillment_event_payload(
                                                 model.order(order_gid(i)), event))
            user = str(900000000000000000 + i)
            sent = time.time()
            if s.deliver(delivery) != 200:
                missing += 1
                continue
            got = webhooks_test.until(
                lambda: [r for r in receiver.delivered() if user in json.dumps(r["json"])], 10, 0.002)
            if got:
                samples.append(got[0]["at"] - sent)
            else:
                missing += 1
            time.sleep(max(0.0, options.interval - (time.time() - sent)))
        code = s.stop(30)
        return {"samples": samples, "missing": missing, "exit": code, "throttled": api.throttled}
    finally:
        s.kill()
        receiver.close()


def write_deliveries(path, count, orders):
    with open(path, "w") as f:
        for n in range(count):
            i = n % orders
            payload = {"id": 70000000 + n, "fulfillment_id": (6000000 + i) * 10 + 1,
                       "order_id": 6000000 + i, "status": "in_transit", "message": None,
                       "happened_at": "2026-01-01T00:00:00Z", "shop_id": 1}
            body = json.dumps(payload, separators=(",", ":")).encode()
            f.write(f"fulfillment_events/create\t{fakes.sign(body)}\t{uuid.uuid4()}\t"
                    f"{uuid.uuid4()}\t{body.decode()}\n")


def wrk(url, deliveries, options):
    command = ["wrk", f"-t{options.threads}", f"-c{options.connections}",
               f"-d{options.duration}s", "--timeout", "5s", "--latency", "-s",
               os.path.join(HERE, "deliveries.lua"), url, "--", deliveries, str(options.threads),
               fakes.SHOP_DOMAIN]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, timeout=options.duration + 300)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for line in result.stdout.splitlines():
        if line.startswith("result "):
            figures = json.loads(line[len("result "):])
            figures["errors"] = sum(figures[k] for k in ("connect", "read", "write", "timeout"))
            figures["client_cores"] = ((after.ru_utime - before.ru_utime) +
                                       (after.ru_stime - before.ru_stime)) / wall
            return figures
    fail(f"wrk failed ({result.returncode}): {result.stdout}{result.stderr}")


def intake(options, exe, model, api, recipients, tmp):
    path = os.path.join(tmp, "deliveries.tsv")
    write_deliveries(path, options.deliveries, options.orders)
    s = start_serve(exe, api, recipients, os.path.join(tmp, "intake.db"), extra=options.serve_arg)
    try:
        served = wrk(f"http://{s.host}:{s.port}", path, options)
        _, metrics = s.request("GET", "/metrics")
        served["metrics"] = [line for line in metrics.decode().splitlines()
                             if line.startswith(("shopify_sync_webhooks", "shopify_sync_signals"))]
        served["exit"] = s.stop(60)
    finally:
        s.kill()
    env = dict(os.environ, SHOPIFY_API_SECRET=fakes.API_SECRET)
    peer = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "webhook_peer.py"),
                             "--database", os.path.join(tmp, "peer.db"), "--shop-domain",
                             fakes.SHOP_DOMAIN], stdout=subprocess.PIPE, env=env)
    try:
        line = peer.stdout.readline().decode()
        if not line.startswith("listening "):
            fail(f"the peer did not start: {line!r}")
        peered = wrk("http://" + line.split(" ", 1)[1].strip(), path, options)
    finally:
        peer.send_signal(signal.SIGTERM)
        peer.wait(10)
    return served, peered


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--orders", type=int, default=1000)
    parser.add_argument("--burst", type=int, default=10_000, help="deliveries of the burst")
    parser.add_argument("--drain", type=float, default=600, help="seconds the burst may take")
    parser.add_argument("--deliveries", type=int, default=600_000,
                        help="distinct pre-signed deliveries for wrk")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    parser.add_argument("--samples", type=int, default=50, help="notification latency samples")
    parser.add_argument("--interval", type=float, default=0.5,
                        help="seconds between latency samples (Discord: 5 per 2 s)")
    parser.add_argument("--bucket", default="2000,100",
                        help="the fake's cost bucket: maximum,restore rate per second")
    parser.add_argument("--serve-arg", action="append", default=[])
    parser.add_argument("--only", choices=["burst", "latency", "intake"], action="append")
    options = parser.parse_args()
    if shutil.which("wrk") is None:
        fail("wrk is not installed (Debian package wrk)")
    exe = os.path.abspath(options.exe)
    phases = options.only or ["burst", "latency", "intake"]
    maximum, rate = (float(x) for x in options.bucket.split(","))
    with tempfile.TemporaryDirectory(prefix="webhook-bench-") as tmp:
        model, recipients = make_shop(options.orders, tmp)
        api = fakes.FakeAdminApi(model, bucket=(maximum, rate))
        load_before = os.getloadavg()[0]
        results = {}
        for phase in phases:
            # Each phase starts with the bucket full, as after a quiet spell
            # (the latency target is for a bucket that is not empty).
            with api.lock:
                api.level = api.bucket_max
            results[phase] = {"burst": burst, "latency": latency, "intake": intake}[phase](
                options, exe, model, api, recipients, tmp)
        load_after = os.getloadavg()[0]
        api.close()

    def ms(us):
        return f"{us / 1000:.2f} ms"

    print(f"{options.orders} orders, customers and recipients; fake cost bucket {maximum:.0f} "
          f"points, {rate:.0f}/s; load average {load_before:.1f} before, {load_after:.1f} after; "
          f"{os.cpu_count()} cores")
    print()
    print("| Measurement | serve | peer (aiohttp + SQLite) | target |")
    print("|---|---:|---:|---|")
    if "intake" in results:
        s, p = results["intake"]
        print(f"| intake, {options.connections} connections, wrk -t{options.threads} "
              f"-d{options.duration}s: deliveries/s acknowledged | {s['rps']:,.0f} | "
              f"{p['rps']:,.0f} | ≥ 2 000/s |")
        print(f"| intake: p50 / p99 / max | {ms(s['p50_us'])} / {ms(s['p99_us'])} / "
              f"{ms(s['max_us'])} | {ms(p['p50_us'])} / {ms(p['p99_us'])} / {ms(p['max_us'])} "
              f"| p99 ≤ 50 ms |")
        print(f"| intake: non-200 answers, socket errors | {s['status']}, {s['errors']} | "
              f"{p['status']}, {p['errors']} | none |")
        print(f"| intake: wrk's own CPU (cores) | {s['client_cores']:.2f} | "
              f"{p['client_cores']:.2f} | |")
        print(f"| intake: deliveries sent / repeated after a wrap | {s['requests']:,} / "
              f"{s['wraps']} | {p['requests']:,} / {p['wraps']} | |")
    if "latency" in results:
        r = results["latency"]
        xs = sorted(r["samples"])
        if xs:
            p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
            print(f"| delivery to Discord notice ({len(xs)} samples, {r['missing']} missing): "
                  f"p50 / p99 / max | {statistics.median(xs) * 1000:.0f} ms / {p99 * 1000:.0f} ms"
                  f" / {xs[-1] * 1000:.0f} ms | | p99 ≤ 1 s |")
        else:
            print(f"| delivery to Discord notice | none of {r['missing']} arrived | | p99 ≤ 1 s |")
    if "burst" in results:
        b = results["burst"]
        drained = f"{b['drained_s']:.1f} s" if b["drained_s"] is not None else \
            f"not within {options.drain:.0f} s"
        print(f"| burst: {b['deliveries']:,} deliveries for {options.orders:,} orders, "
              f"acknowledged | {b['ok']:,} in {b['send_s']:.1f} s | | all |")
        print(f"| burst: order fetches (GraphQL requests) | {b['fetches']:,} "
              f"({sum(b['operations'].values()):,}) | | ≤ {options.orders:,} |")
        print(f"| burst: THROTTLED answers | {b['throttled']} | | 0 |")
        print(f"| burst: until every answer showed the change | {drained} | | |")
    print()
    for phase, r in results.items():
        if phase == "intake":
            print(f"intake: serve exit {r[0]['exit']}; metrics {r[0]['metrics']}")
        elif phase == "burst":
            print(f"burst: serve exit {r['exit']}; operations {r['operations']}")
        else:
            print(f"latency: serve exit {r['exit']}; THROTTLED answers so far {r['throttled']}; samples (ms) "
                  f"{[round(x * 1000) for x in r['samples']]}")


if __name__ == "__main__":
    main()
