#!/usr/bin/python3
"""Benchmarks `shopify-sync serve --discord`: interactions answered per second
at 64 connections and their latency, beside the minimal aiohttp peer
(discord_peer.py, python3-cryptography), and the bare cost of one Ed25519
verify (discord_bench, Google Benchmark). Prints a table:

    discord_bench.py --exe build/release/bin/shopify-sync \
        --verify-bench build/release/crates/discord/bench/discord_bench [--members 10000]

wrk (interactions.lua) POSTs pre-signed, distinct /where-is-my-order
interactions of members picked at random, as Discord sends them from a
server; each is answered once (a repeat would be refused), so the file holds
more than a run sends. Targets are shown beside the figures, not enforced.
Needs wrk, python3-aiohttp and python3-cryptography (Debian); run with
/usr/bin/python3.
"""

import argparse
import json
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "1100000000000000001"


def fail(message):
    sys.exit(f"discord_bench: {message}")


def write_store(tmp, members):
    """Members with two orders each, one delivered, one on its way."""
    recipients, customers, orders, fulfillments, tracking = [], [], [], [], []
    peer = {}
    for i in range(members):
        user = str(900000000000000000 + i)
        recipients.append({"user_id": user, "recipient_id": f"r{i}",
                           "discord_username": f"member_{i}"})
        customers.append({"id": f"c{i}", "discord_username": f"member_{i}"})
        peer[user] = []
        for k, status in ((0, "delivered"), (1, "in_transit")):
            number = 100000 + 2 * i + k
            order_id = f"{number:020d}"
            orders.append({"id": order_id, "customer_id": f"c{i}",
                           "detail_list": [f"gid://shopify/Order/{number}", f"#{number}"]})
            fulfillments.append({"order_id": order_id, "status": status, "detail": f"1Z{number}",
                                 "detail_list": [f"https://track.example/{number}"]})
            tracking.append({"order_id": order_id, "status": status})
            peer[user].append({"name": f"#{number}", "shipping": status})
    paths = {}
    for name, value in (("recipients", recipients), ("customers", customers),
                        ("store", {"orders": orders, "fulfillments": fulfillments,
                                   "tracking": tracking}), ("peer", peer)):
        paths[name] = os.path.join(tmp, name + ".json")
        with open(paths[name], "w") as out:
            json.dump(value, out)
    return paths


def write_interactions(path, key, count, members):
    base = random.randrange(10**18, 2 * 10**18)
    stamp = str(int(time.time()))
    with open(path, "w") as out:
        for n in range(count):
            i = random.randrange(members)
            body = json.dumps({
                "app_permissions": "562949953601536", "application_id": APP_ID,
                "channel_id": "1100000000000000099", "guild_id": "1100000000000000077",
                "guild_locale": "en-US", "locale": "en-US", "entitlements": [],
                "data": {"id": "1100000000000000050", "name": "where-is-my-order", "type": 1},
                "id": str(base + n), "type": 2, "version": 1,
                "token": f"aW50ZXJhY3Rpb246{base + n:x}OmJlbmNobWFyaw",
                "member": {"nick": None, "permissions": "0", "roles": [], "user": {
                    "id": str(900000000000000000 + i), "username": f"member_{i}",
                    "global_name": f"Member {i}", "discriminator": "0", "avatar": None}},
            }, separators=(",", ":"))
            signature = key.sign(stamp.encode() + body.encode()).hex()
            out.write(f"{stamp}\t{signature}\t{body}\n")


def wrk(url, path, options):
    command = ["wrk", f"-t{options.threads}", f"-c{options.connections}",
               f"-d{options.duration}s", "--timeout", "5s", "--latency", "-s",
               os.path.join(HERE, "interactions.lua"), url, "--", path, str(options.threads)]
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


def started(command, env=None):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = process.stdout.readline().decode()
    if not line.startswith("listening "):
        process.kill()
        fail(f"{command[0]} did not start: {line!r}")
    return process, "http://" + line.split(" ", 1)[1].strip()


def wait_ready(url):
    import urllib.request
    for _ in range(600):
        try:
            with urllib.request.urlopen(url + "/readyz", timeout=2) as answer:
                if answer.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.05)
    fail("serve never became ready")


def verify_costs(path, min_time):
    result = subprocess.run([path, "--benchmark_filter=verify|parse|answer",
                             "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                            capture_output=True, text=True, timeout=300)
    figures = json.loads(result.stdout)
    return {b["name"]: b["cpu_time"] for b in figures["benchmarks"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--verify-bench")
    parser.add_argument("--verify-min-time", type=float, default=1.0)
    parser.add_argument("--members", type=int, default=10000)
    parser.add_argument("--interactions", type=int, default=400000,
                        help="distinct pre-signed interactions (more than a run sends)")
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--serve-threads", type=int, default=0,
                        help="serve's --threads (default: the cores wrk's threads leave)")
    options = parser.parse_args()
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw).hex()
    with tempfile.TemporaryDirectory() as tmp:
        paths = write_store(tmp, options.members)
        serve_path = os.path.join(tmp, "serve.tsv")
        peer_path = os.path.join(tmp, "peer.tsv")
        env = dict(os.environ, DISCORD_PUBLIC_KEY=public, DISCORD_APPLICATION_ID=APP_ID)
        env.pop("SHOPIFY_SYNC_API_TOKEN", None)
        threads = options.serve_threads or max(1, (os.cpu_count() or 2) - options.threads)
        serve, url = started([options.exe, "serve", "--listen", "127.0.0.1:0", "--no-auth",
                              "--threads", str(threads),
                              "--database", os.path.join(tmp, "state.db"), "--discord",
                              "--recipients", paths["recipients"], "--customers",
                              paths["customers"], "--store", paths["store"]], env)
        try:
            wait_ready(url)
            write_interactions(serve_path, key, options.interactions, options.members)
            served = wrk(url, serve_path, options)
            import urllib.request
            with urllib.request.urlopen(url + "/metrics", timeout=10) as answer:
                served["statuses"] = {
                    m.group(1): int(float(m.group(2))) for m in re.finditer(
                        r'shopify_sync_http_requests_total\{[^}]*route="discord"[^}]*'
                        r'status="(\d+)"[^}]*\} (\S+)', answer.read().decode())}
        finally:
            serve.terminate()
            serve.wait(30)
        peer, peer_url = started(["/usr/bin/python3", os.path.join(HERE, "discord_peer.py"),
                                  "--key", public, "--orders", paths["peer"]])
        try:
            write_interactions(peer_path, key, min(options.interactions, 100000),
                               options.members)
            peered = wrk(peer_url, peer_path, options)
        finally:
            peer.terminate()
            peer.wait(30)
    costs = (verify_costs(options.verify_bench, options.verify_min_time)
             if options.verify_bench else {})
    print(f"| {options.connections} connections, {options.duration} s | interactions/s | p50 | p99 "
          "| max | non-2xx | errors | wraps | wrk cores |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, f in (("serve --discord", served), ("aiohttp peer", peered)):
        print(f"| {name} | {f['rps']:.0f} | {f['p50_us'] / 1000:.2f} ms | "
              f"{f['p99_us'] / 1000:.2f} ms | {f['max_us'] / 1000:.1f} ms | {f['status']} | "
              f"{f['errors']} | {f['wraps']} | {f['client_cores']:.1f} |")
    print(f"\nserve's answers by status: {served.get('statuses')}")
    print(f"serve on {threads} threads, wrk on {options.threads}, {os.cpu_count()} cores")
    print(f"serve / peer: {served['rps'] / max(peered['rps'], 1):.1f}x (target >= 10x); "
          f"serve's p99 {served['p99_us'] / 1000:.2f} ms (target <= 5 ms)")
    for name, ns in costs.items():
        print(f"{name}: {ns / 1000:.1f} us")


if __name__ == "__main__":
    main()
