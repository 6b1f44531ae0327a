#!/usr/bin/python3
"""Benchmarks `shopify-sync serve` beside its Python peer (peer.py, aiohttp) in
one run, on generated data (generate.py: 100 000 customers, 20 000 recipients,
140 000 orders by default; --customers, --recipients, --orders for others),
and prints tables:

    serve_bench.py --exe build/release/bin/shopify-sync [--work DIR] [--duration 10]
                   [--baseline OLD-EXE] [--pickup [--pickup-baseline]] [--no-peer]

- `import` of the three files into a fresh database: wall time and peak
  resident memory (median of --repeat runs);
- restart to ready: `serve --database` alone, from exec until /readyz answers
  200 (median of --repeat runs), its memory at rest then, and the time from
  SIGTERM to its exit;
- with --pickup: an import from another process, of the store with 1 % of the
  orders given one more tracking record ("delivered"), while serve runs: the
  peak of serve's resident memory (VmHWM, reset before the import) from the
  import until serve serves it, beside its memory at rest before;
- `wrk -t4 -c64 -d10s --latency` on GET /v1/lookup?discord_username= and
  GET /v1/recipients/{id}, random existing names and ids (pick.lua), against
  serve and then the peer;
- `wrk -t4 -c1000` on GET /v1/lookup against serve: errors, timeouts, p99;
- serve's and the peer's resident memory (VmRSS and its peak VmHWM from /proc)
  after the load, and the time from SIGTERM to serve's exit then.

With --baseline, every serve measurement is made for that executable too, in
the same run (each server alone, one after the other), as a column of its own
(the pickup only with --pickup-baseline).
With --rounds N, wrk then runs N more times on each route against serve and
the baseline in turn (one server at a time), and the medians are compared.
With --no-peer the peer is not started (its column stays empty): for sizes
where the peer and serve do not fit in memory together.

Before timing, serve's and the peer's answers are compared on a sample of
keys; the run fails if they differ, or if a serve does not exit 0 on SIGTERM.
Targets are shown beside the figures but not enforced. Raises its open-file
limit (which wrk, serve and the peer inherit) for the 1 000 connections. Needs
wrk and python3-aiohttp (Debian), run with /usr/bin/python3.
"""

import argparse
import http.client
import json
import os
import random
import re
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


def mib(kib):
    return kib / 1024


class Process:
    """A server started with its first line `listening HOST:PORT` on stdout."""

    def __init__(self, command, env, timeout=600):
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
        return tuple(mib(int(fields[k].split()[0])) for k in ("VmRSS", "VmHWM"))

    def reset_peak(self):
        """Makes VmHWM start again from the memory held now."""
        with open(f"/proc/{self.process.pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")

    def stop(self, timeout=60):
        """(exit status, seconds from SIGTERM to exit); status None when killed."""
        start = time.perf_counter()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        return status, time.perf_counter() - start


def get(connection, path, token):
    connection.request("GET", path, headers={"Authorization": f"Bearer {token}"})
    response = connection.getresponse()
    return response.status, response.read()


def wait_ready(server, timeout=600):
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


def import_measured(command, env):
    """(return code, stderr, wall seconds, peak resident MiB) of one import."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, err, wall, mib(usage.ru_maxrss)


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


def moved_store(source, target, share=0.01):
    """The store of `source` with `share` of its orders given one more
    tracking record, "delivered", written to `target` (fixed seed)."""
    if os.path.exists(target):
        return
    with open(source, encoding="utf-8") as f:
        store = json.load(f)
    rng = random.Random(11)
    for order in rng.sample(store["orders"], int(len(store["orders"]) * share)):
        store["tracking"].append({"order_id": order["id"], "status": "delivered"})
    with open(target, "w", encoding="utf-8") as f:
        json.dump(store, f, ensure_ascii=False)


def tracking_held(server, token):
    connection = http.client.HTTPConnection(server.host, server.port, timeout=60)
    _, body = get(connection, "/metrics", token)
    connection.close()
    found = re.search(rb'shopify_sync_records\{kind="tracking"\} (\S+)', body)
    return found.group(1) if found else None


class Serve:
    """The measurements of one serve executable (the one timed, or the
    baseline), each server alone."""

    def __init__(self, exe, label, database, files, env, options):
        self.exe, self.label, self.database = exe, label, database
        self.files, self.env, self.options = files, env, options
        self.figures = {}

    def sources(self, store=None):
        return ["--recipients", self.files["recipients"], "--customers", self.files["customers"],
                "--store", store or self.files["store"]]

    def import_runs(self):
        walls, peaks = [], []
        for _ in range(self.options.repeat):
            remove_database(self.database)
            code, err, wall, peak = import_measured(
                [self.exe, "import", "--database", self.database] + self.sources(), self.env)
            if code != 0:
                fail(f"{self.label}: import failed ({code}): {err.decode(errors='replace')}")
            walls.append(wall)
            peaks.append(peak)
        self.figures["import"] = (statistics.median(walls), statistics.median(peaks))
        self.figures["import_runs"] = walls

    def start(self, extra=()):
        return Process([self.exe, "serve", "--database", self.database, "--listen",
                        "127.0.0.1:0"] + list(extra), self.env)

    def stopped(self, server):
        status, seconds = server.stop()
        if status != 0:
            fail(f"{self.label} exited with {status} on SIGTERM; stderr: {server.errors()}")
        return seconds

    def restart_runs(self):
        readies, listens, rests, stops = [], [], [], []
        for _ in range(self.options.repeat):
            server = self.start()
            readies.append(wait_ready(server))
            listens.append(server.listening)
            time.sleep(1)
            rests.append(server.memory_mib()[0])
            stops.append(self.stopped(server))
        self.figures["ready"] = statistics.median(readies)
        self.figures["ready_runs"] = readies
        self.figures["listening"] = statistics.median(listens)
        self.figures["rest"] = statistics.median(rests)
        self.figures["stop_at_rest"] = statistics.median(stops)

    def pickup(self, moved):
        """Serve's peak while another process imports the moved store."""
        copy = self.database + ".pickup"
        remove_database(copy)
        shutil.copyfile(self.database, copy)
        server = Process([self.exe, "serve", "--database", copy, "--listen", "127.0.0.1:0"],
                         self.env)
        wait_ready(server)
        time.sleep(2)
        rest, _ = server.memory_mib()
        before = tracking_held(server, self.options.token)
        server.reset_peak()
        code, err, wall, _ = import_measured(
            [self.exe, "import", "--database", copy, "--store", moved], self.env)
        if code != 0:
            fail(f"{self.label}: the import while serving failed: {err.decode(errors='replace')}")
        deadline = time.perf_counter() + 300
        while tracking_held(server, self.options.token) == before:
            if time.perf_counter() > deadline:
                fail(f"{self.label} did not pick the import up within 300 s")
            time.sleep(0.05)
        time.sleep(1)
        after, peak = server.memory_mib()
        self.stopped(server)
        remove_database(copy)
        self.figures["pickup"] = (rest, peak, after, wall)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the shopify-sync executable")
    parser.add_argument("--baseline", help="an earlier shopify-sync, measured beside it")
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
    parser.add_argument("--pickup", action="store_true",
                        help="measure serve's peak while another process imports")
    parser.add_argument("--pickup-baseline", action="store_true",
                        help="with --pickup, the baseline's too (it holds about three times "
                             "its data while it picks an import up)")
    parser.add_argument("--no-peer", action="store_true", help="leave the peer out")
    parser.add_argument("--rounds", type=int, default=0,
                        help="with --baseline: rounds of wrk on each route, serve and the "
                             "baseline in turn, one server at a time")
    parser.add_argument("--serve-arg", action="append", default=[],
                        help="an extra argument of serve's timed run, e.g. --serve-arg=--threads=4")
    options = parser.parse_args()
    if shutil.which("wrk") is None:
        fail("wrk is not installed (Debian package wrk)")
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
    moved = os.path.join(data, "store-moved.json")
    if options.pickup:
        moved_store(files["store"], moved)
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

    options.token = secrets.token_hex(16)
    env = dict(os.environ, SHOPIFY_SYNC_API_TOKEN=options.token)
    serves = [Serve(os.path.abspath(options.exe), "serve", os.path.join(work, "state.db"), files,
                    env, options)]
    if options.baseline:
        serves.append(Serve(os.path.abspath(options.baseline), "baseline",
                            os.path.join(work, "state-baseline.db"), files, env, options))
    for serve in serves:
        serve.import_runs()
        serve.restart_runs()
        if options.pickup and (serve is serves[0] or options.pickup_baseline):
            serve.pickup(moved)

    timed = serves[0]
    server = timed.start(options.serve_arg)
    wait_ready(server)
    peer = None
    peer_memory = (None, None)
    if not options.no_peer:
        peer = Process(["/usr/bin/python3", os.path.join(HERE, "peer.py"), "--listen",
                        "127.0.0.1:0", "--recipients", files["recipients"], "--customers",
                        files["customers"], "--store", files["store"]], env)
        differ = (compare(server, peer, lookup_paths, options.token, 500)
                  + compare(server, peer, recipient_paths, options.token, 500))
        if differ:
            server.stop()
            peer.stop()
            fail(f"serve and the peer disagree on {len(differ)} of 1000 paths, e.g.\n"
                 + "\n".join(differ[:5]))

    load_before = os.getloadavg()[0]
    runs = {}
    for route in ("lookup", "recipient"):
        runs[route, "serve"] = wrk(server.url, paths_files[route], options.threads,
                                   options.connections, options.duration, env)
        if peer:
            runs[route, "peer"] = wrk(peer.url, paths_files[route], options.threads,
                                      options.connections, options.duration, env)
    many = wrk(server.url, paths_files["lookup"], options.threads, options.many,
               options.duration, env)
    timed.figures["loaded"] = server.memory_mib()
    timed.figures["stop_loaded"] = timed.stopped(server)
    if peer:
        peer_memory = peer.memory_mib()
        peer.stop()
    if options.baseline:
        # The baseline alone, under the same load.
        base = serves[1]
        old = base.start()
        wait_ready(old)
        for route in ("lookup", "recipient"):
            runs[route, "baseline"] = wrk(old.url, paths_files[route], options.threads,
                                          options.connections, options.duration, env)
        base.figures["loaded"] = old.memory_mib()
        base.figures["stop_loaded"] = base.stopped(old)
    # Interleaved, so that the machine's load falls on both alike.
    rounds = {}
    for _ in range(options.rounds if options.baseline else 0):
        for route in ("lookup", "recipient"):
            for s in serves:
                one = s.start()
                wait_ready(one)
                rounds.setdefault((route, s.label), []).append(
                    wrk(one.url, paths_files[route], options.threads, options.connections,
                        options.duration, env)["rps"])
                s.stopped(one)
    load_after = os.getloadavg()[0]

    def ms(us):
        return f"{us / 1000:.2f} ms"

    serve_args = " ".join(options.serve_arg) or "with its default options"
    print(f"{options.customers} customers, {options.recipients} recipients, {options.orders} "
          f"orders; wrk -t{options.threads} -d{options.duration}s; serve {serve_args}; load average "
          f"{load_before:.1f} before the wrk runs, {load_after:.1f} after; {os.cpu_count()} cores")
    print()
    columns = ["serve"] + (["baseline"] if options.baseline else []) + ["peer (aiohttp)"]
    print("| Measurement | " + " | ".join(columns) + " | serve / peer | target |")
    print("|---|" + "---:|" * (len(columns) + 1) + "---|")

    def row(label, cells, ratio="", target=""):
        print(f"| {label} | " + " | ".join(cells) + f" | {ratio} | {target} |")

    def cell(route, name, key):
        figures = runs.get((route, name))
        if figures is None:
            return ""
        if key == "rps":
            return f"{figures['rps']:,.0f}"
        if key == "latency":
            return f"{ms(figures['p50_us'])} / {ms(figures['p99_us'])}"
        return str(figures["errors"])

    names = ["serve"] + (["baseline"] if options.baseline else []) + ["peer"]
    for route, label in (("lookup", "`GET /v1/lookup`"), ("recipient", "`GET /v1/recipients/{id}`")):
        s, p = runs[route, "serve"], runs.get((route, "peer"))
        ratio = f"{s['rps'] / p['rps']:.1f}×" if p else ""
        row(f"{label}, {options.connections} connections: requests/s",
            [cell(route, n, "rps") for n in names], ratio, "≥ 10×")
        row(f"{label}, {options.connections} connections: p50 / p99",
            [cell(route, n, "latency") for n in names], "", "p99 ≤ 2 ms")
        row(f"{label}, {options.connections} connections: errors",
            [cell(route, n, "errors") for n in names])
    blank = [""] * (len(columns) - 1)
    row(f"`GET /v1/lookup`, {options.many} connections: requests/s",
        [f"{many['rps']:,.0f}"] + blank)
    row(f"`GET /v1/lookup`, {options.many} connections: p50 / p99 / max",
        [f"{ms(many['p50_us'])} / {ms(many['p99_us'])} / {ms(many['max_us'])}"] + blank, "",
        "p99 ≤ 20 ms")
    row(f"`GET /v1/lookup`, {options.many} connections: errors (connect, read, write, status, "
        "timeout)", [f"{many['connect']}, {many['read']}, {many['write']}, {many['status']}, "
                     f"{many['timeout']}"] + blank, "", "none")

    def per_serve(key, text):
        return [text(s.figures[key]) if key in s.figures else "" for s in serves] + [""]

    row(f"`import` into a new database, wall (median of {options.repeat})",
        per_serve("import", lambda f: f"{f[0]:.2f} s"))
    row("`import` into a new database, peak resident memory",
        per_serve("import", lambda f: f"{f[1]:.0f} MiB"))
    row(f"restart to `/readyz` 200 (median of {options.repeat}; `listening` after "
        f"{timed.figures['listening'] * 1000:.0f} ms)",
        per_serve("ready", lambda f: f"{f * 1000:.0f} ms"), "", "≤ 1 s")
    rest_cells = per_serve("rest", lambda f: f"{f:.0f} MiB")
    peer_rss, peer_hwm = peer_memory
    rest_cells[-1] = f"{peer_rss:.0f} MiB" if peer_rss else ""
    row("resident memory at rest, after the start (peer: after the load)", rest_cells,
        f"{timed.figures['rest'] / peer_rss:.2f}" if peer_rss else "", "≤ 0.25 × the peer")
    loaded = per_serve("loaded", lambda f: f"{f[0]:.0f} MiB ({f[1]:.0f} MiB)")
    loaded[-1] = f"{peer_rss:.0f} MiB ({peer_hwm:.0f} MiB)" if peer_rss else ""
    row("resident memory after the wrk runs: VmRSS (peak VmHWM)", loaded)
    row("SIGTERM to exit, at rest / after the wrk runs",
        [f"{s.figures['stop_at_rest']:.2f} s / {s.figures['stop_loaded']:.2f} s"
         if "stop_loaded" in s.figures else f"{s.figures['stop_at_rest']:.2f} s" for s in serves]
        + [""], "", "≤ 0.3 s")
    if options.pickup:
        row("an import picked up while serving: at rest before → peak (× at rest), after",
            per_serve("pickup", lambda f: f"{f[0]:.0f} → {f[1]:.0f} MiB ({f[1] / f[0]:.2f}×), "
                                          f"{f[2]:.0f} MiB"), "", "peak ≤ 1.3 × at rest")
    print()
    if options.baseline:
        for route in ("lookup", "recipient"):
            new, old = runs[route, "serve"], runs[route, "baseline"]
            print(f"{route}: serve {new['rps']:,.0f}/s against the baseline's {old['rps']:,.0f}/s "
                  f"({new['rps'] / old['rps']:.2f}×; target ≥ 0.90×)")
    for route in ("lookup", "recipient"):
        if (route, "serve") not in rounds:
            continue
        new, old = rounds[route, "serve"], rounds[route, "baseline"]
        print(f"{route}, {len(new)} rounds in turn: serve {', '.join(f'{r:,.0f}' for r in new)}/s; "
              f"baseline {', '.join(f'{r:,.0f}' for r in old)}/s; medians "
              f"{statistics.median(new) / statistics.median(old):.2f}×")
    for s in serves:
        print(f"{s.label}: import runs {', '.join(f'{t:.2f}' for t in s.figures['import_runs'])} s; "
              f"restart runs {', '.join(f'{t * 1000:.0f}' for t in s.figures['ready_runs'])} ms")
    if not options.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
