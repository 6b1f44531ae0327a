#!/usr/bin/python3
"""Benchmarks `shopify-sync serve` beside its Python peer (peer.py, aiohttp) in
one run, on generated data (generate.py: 100 000 customers, 20 000 recipients,
140 000 orders by default), and prints a table:

    serve_bench.py --exe build/release/bin/shopify-sync [--work DIR] [--duration 10]

- `import` of the three files into a fresh database (median of --repeat runs);
- restart to ready: `serve --database` alone, from exec until /readyz answers
  200 (median of --repeat runs);
- `wrk -t4 -c64 -d10s --latency` on GET /v1/lookup?discord_username= and
  GET /v1/recipients/{id}, random existing names and ids (pick.lua), against
  serve and then the peer;
- `wrk -t4 -c1000` on GET /v1/lookup against serve: errors, timeouts, p99;
- serve's resident memory (VmRSS and its peak VmHWM from /proc) after the load.

Before timing, the two servers' answers are compared on a sample of keys; the
run fails if they differ, or if serve does not exit 0 on SIGTERM. Targets are
shown beside the figures but not enforced. Raises its open-file limit (which
wrk, serve and the peer inherit) for the 1 000 connections. Needs wrk and
python3-aiohttp (Debian), run with /usr/bin/python3.
"""

import argparse
import http.client
import json
import os
import random
import resource
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402


def fail(message):
    sys.exit(f"serve_bench: {message}")


class Process:
    """A server started with its first line `listening HOST:PORT` on stdout."""

    def __init__(self, command, env, timeout=120):
        self.started = time.perf_counter()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr),
                         daemon=True).start()
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        first = line[0].decode(errors="replace") if line else ""
        if not first.startswith("listening "):
            self.process.kill()
            fail(f"{command[0]}: first line {first!r}; stderr: {self.errors()}")
        self.listening = time.perf_counter() - self.started
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.host, _, port = first.split(" ", 1)[1].strip().rpartition(":")
        self.port = int(port)
        self.url = f"http://{self.host}:{self.port}"

    def errors(self):
        return b"".join(self.stderr).decode(errors="replace")

    def memory_mib(self):
        """(VmRSS, VmHWM) in MiB, from /proc."""
        fields = {}
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value
        return tuple(int(fields[k].split()[0]) / 1024 for k in ("VmRSS", "VmHWM"))

    def stop(self, timeout=10):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def get(connection, path, token):
    connection.request("GET", path, headers={"Authorization": f"Bearer {token}"})
    response = connection.getresponse()
    return response.status, response.read()


def wait_ready(server, timeout=60):
    """Seconds from exec until GET /readyz answers 200."""
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        connection = http.client.HTTPConnection(server.host, server.port, timeout=5)
        try:
            connection.request("GET", "/readyz")
            if connection.getresponse().status == 200:
                return time.perf_counter() - server.started
        except OSError:
            pass
        finally:
            connection.close()
        time.sleep(0.002)
    fail(f"/readyz not 200 within {timeout} s; stderr: {server.errors()}")


def remove_database(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def compare(serve, peer, paths, token, count):
    """The paths (a random sample of `count`) on which the two answers differ."""
    differ = []
    a = http.client.HTTPConnection(serve.host, serve.port, timeout=10)
    b = http.client.HTTPConnection(peer.host, peer.port, timeout=10)
    for path in random.Random(7).sample(paths, min(count, len(paths))):
        (status_a, body_a), (status_b, body_b) = get(a, path, token), get(b, path, token)
        if status_a != 200 or status_b != 200 or json.loads(body_a) != json.loads(body_b):
            differ.append(f"{path}: serve {status_a} {body_a[:300]!r}, peer {status_b} "
                          f"{body_b[:300]!r}")
    a.close()
    b.close()
    return differ


def wrk(url, paths_file, threads, connections, seconds, env):
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "2s",
               "--latency", "-s", os.path.join(HERE, "pick.lua"), url, "--", paths_file]
    result = subprocess.run(command, capture_output=True, text=True, env=env,
                            timeout=seconds + 120)
    for line in result.stdout.splitlines():
        if line.startswith("result "):
            figures = json.loads(line[len("result "):])
            figures["errors"] = sum(figures[k] for k in
                                    ("connect", "read", "write", "status", "timeout"))
            return figures
    fail(f"wrk failed ({result.returncode}): {result.stdout}{result.stderr}")


def raise_open_files(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the shopify-sync executable")
    parser.add_argument("--work", help="directory for the data and the database "
                                       "(default: a temporary one); data there is reused")
    parser.add_argument("--customers", type=int, default=100_000)
    parser.add_argument("--recipients", type=int, default=20_000)
    parser.add_argument("--orders", type=int, default=140_000)
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--many", type=int, default=1000, help="connections of the last run")
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    parser.add_argument("--repeat", type=int, default=3, help="runs of import and of restart")
    parser.add_argument("--serve-arg", action="append", default=[],
                        help="an extra argument of serve's timed run, e.g. --serve-arg=--threads=4")
    options = parser.parse_args()
    if shutil.which("wrk") is None:
        fail("wrk is not installed (Debian package wrk)")
    exe = os.path.abspath(options.exe)
    open_files = raise_open_files(options.many + 4096)
    if open_files < options.many + 64:
        fail(f"the open-file limit is {open_files}; {options.many} connections need more")

    work = options.work or os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                        f"serve-bench-{os.getpid()}")
    data = os.path.join(work, f"data-{options.customers}-{options.recipients}-{options.orders}")
    files = {name: os.path.join(data, f"{name}.json")
             for name in ("recipients", "customers", "store")}
    if not all(os.path.exists(p) for p in files.values()):
        generate.write(data, options.customers, options.recipients, options.orders)
    with open(files["recipients"], encoding="utf-8") as f:
        recipient_paths = [f"/v1/recipients/{urllib.parse.quote(r['recipient_id'], safe='')}"
                           for r in json.load(f)]
    with open(files["customers"], encoding="utf-8") as f:
        lookup_paths = [f"/v1/lookup?discord_username={urllib.parse.quote(c['discord_username'])}"
                        for c in json.load(f) if c.get("discord_username")]
    paths_files = {"lookup": os.path.join(work, "lookup-paths.txt"),
                   "recipient": os.path.join(work, "recipient-paths.txt")}
    for route, paths in (("lookup", lookup_paths), ("recipient", recipient_paths)):
        with open(paths_files[route], "w", encoding="utf-8") as f:
            f.write("\n".join(paths) + "\n")

    token = secrets.token_hex(16)
    env = dict(os.environ, SHOPIFY_SYNC_API_TOKEN=token)
    database = os.path.join(work, "state.db")
    sources = ["--recipients", files["recipients"], "--customers", files["customers"],
               "--store", files["store"]]

    import_times = []
    for _ in range(options.repeat):
        remove_database(database)
        start = time.perf_counter()
        result = subprocess.run([exe, "import", "--database", database] + sources,
                                capture_output=True, env=env)
        import_times.append(time.perf_counter() - start)
        if result.returncode != 0:
            fail(f"import failed ({result.returncode}): {result.stderr.decode(errors='replace')}")

    ready_times, listening_times = [], []
    for _ in range(options.repeat):
        server = Process([exe, "serve", "--database", database, "--listen", "127.0.0.1:0"], env)
        ready_times.append(wait_ready(server))
        listening_times.append(server.listening)
        if (status := server.stop()) != 0:
            fail(f"serve exited with {status} on SIGTERM; stderr: {server.errors()}")

    serve = Process([exe, "serve", "--database", database, "--listen", "127.0.0.1:0"]
                    + options.serve_arg, env)
    wait_ready(serve)
    peer = Process(["/usr/bin/python3", os.path.join(HERE, "peer.py"), "--listen", "127.0.0.1:0",
                    "--recipients", files["recipients"], "--customers", files["customers"],
                    "--store", files["store"]], env)
    differ = (compare(serve, peer, lookup_paths, token, 500)
              + compare(serve, peer, recipient_paths, token, 500))
    if differ:
        serve.stop()
        peer.stop()
        fail(f"serve and the peer disagree on {len(differ)} of 1000 paths, e.g.\n"
             + "\n".join(differ[:5]))

    load_before = os.getloadavg()[0]
    runs = {}
    for route in ("lookup", "recipient"):
        for name, server in (("serve", serve), ("peer", peer)):
            runs[route, name] = wrk(server.url, paths_files[route], options.threads,
                                    options.connections, options.duration, env)
    many = wrk(serve.url, paths_files["lookup"], options.threads, options.many,
               options.duration, env)
    rss, hwm = serve.memory_mib()
    load_after = os.getloadavg()[0]
    if (status := serve.stop()) != 0:
        fail(f"serve exited with {status} on SIGTERM; stderr: {serve.errors()}")
    peer.stop()

    def ms(us):
        return f"{us / 1000:.2f} ms"

    serve_args = " ".join(options.serve_arg) or "with its default options"
    print(f"{options.customers} customers, {options.recipients} recipients, {options.orders} "
          f"orders; wrk -t{options.threads} -d{options.duration}s; serve {serve_args}; load average "
          f"{load_before:.1f} before the wrk runs, {load_after:.1f} after; {os.cpu_count()} cores")
    print()
    print("| Measurement | serve | peer (aiohttp) | serve / peer | target |")
    print("|---|---:|---:|---:|---|")
    for route, label in (("lookup", "`GET /v1/lookup`"), ("recipient", "`GET /v1/recipients/{id}`")):
        s, p = runs[route, "serve"], runs[route, "peer"]
        print(f"| {label}, {options.connections} connections: requests/s | {s['rps']:,.0f} | "
              f"{p['rps']:,.0f} | {s['rps'] / p['rps']:.1f}× | ≥ 10× |")
        print(f"| {label}, {options.connections} connections: p50 / p99 | {ms(s['p50_us'])} / "
              f"{ms(s['p99_us'])} | {ms(p['p50_us'])} / {ms(p['p99_us'])} | | p99 ≤ 2 ms |")
        print(f"| {label}, {options.connections} connections: errors | {s['errors']} | "
              f"{p['errors']} | | |")
    print(f"| `GET /v1/lookup`, {options.many} connections: requests/s | {many['rps']:,.0f} | "
          f"| | |")
    print(f"| `GET /v1/lookup`, {options.many} connections: p50 / p99 / max | "
          f"{ms(many['p50_us'])} / {ms(many['p99_us'])} / {ms(many['max_us'])} | | | "
          f"p99 ≤ 20 ms |")
    print(f"| `GET /v1/lookup`, {options.many} connections: errors (connect, read, write, "
          f"status, timeout) | {many['connect']}, {many['read']}, {many['write']}, "
          f"{many['status']}, {many['timeout']} | | | none |")
    print(f"| `import` into a new database (median of {options.repeat}) | "
          f"{statistics.median(import_times):.2f} s | | | ≤ 3 s |")
    print(f"| restart to `/readyz` 200 (median of {options.repeat}; `listening` after "
          f"{statistics.median(listening_times) * 1000:.0f} ms) | "
          f"{statistics.median(ready_times) * 1000:.0f} ms | | | ≤ 1 s |")
    print(f"| serve's resident memory after the runs: VmRSS (peak VmHWM) | {rss:.0f} MiB "
          f"({hwm:.0f} MiB) | | | ≤ 400 MiB |")
    print()
    print(f"import runs: {', '.join(f'{t:.2f}' for t in import_times)} s; restart runs: "
          f"{', '.join(f'{t * 1000:.0f}' for t in ready_times)} ms")
    if not options.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
