#!/usr/bin/python3
"""Hostile connections beside normal clients: `shopify-sync serve` under
--hostile connections (1 000 by default) that never complete a request
properly, while wrk asks GET /v1/recipients/{id} at the same time; prints a
table:

    hostile_soak.py --exe build/release/bin/shopify-sync [--duration 60] [--hostile 1000]

The hostile connections come in four kinds, a quarter each, and each opens
again as soon as the service lets it go:
- slow header: a header one byte a second, never finished (cut at 10 s);
- slow body: an authorized PUT declaring 100 000 bytes and sending one a
  second (408 at --body-timeout, 5 s here);
- drain: a PUT without the token declaring 1 MB, then a byte every 0.3 s
  after the 401 (let go 2 s after the answer);
- oversized: an authorized PUT declaring 100 GB, then as many bytes as the
  socket takes after the 413 (let go after 1 MiB or 2 s).

The normal clients' figures come from wrk (-c --clients, --latency), serve's
memory from /proc (VmRSS sampled every 0.2 s, and VmHWM). "Lost" counts what
the normal clients did not get: wrk's connect, read, write and timeout
errors and non-2xx answers. Targets are shown beside the figures but not
enforced. Needs wrk (Debian); run with /usr/bin/python3.
"""

import argparse
import asyncio
import json
import os
import secrets
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402
import serve_bench  # noqa: E402

KINDS = ("slow header", "slow body", "drain", "oversized")


class Hostile:
    """The hostile connections, on an asyncio loop of their own thread."""

    def __init__(self, host, port, token, count):
        self.host, self.port, self.token = host, port, token
        self.count = count
        self.opened = {kind: 0 for kind in KINDS}
        self.held = {kind: 0.0 for kind in KINDS}  # the longest a connection was kept
        self.stopping = False
        self.thread = threading.Thread(target=lambda: asyncio.run(self._main()), daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(30)

    async def _main(self):
        await asyncio.gather(*(self._loop(KINDS[i % len(KINDS)]) for i in range(self.count)))

    async def _loop(self, kind):
        while not self.stopping:
            started = time.monotonic()
            try:
                reader, writer = await asyncio.open_connection(self.host, self.port)
            except OSError:
                await asyncio.sleep(0.1)
                continue
            self.opened[kind] += 1
            try:
                await self._play(kind, reader, writer)
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()
            self.held[kind] = max(self.held[kind], time.monotonic() - started)

    async def _closed(self, reader, timeout):
        """Whether the server closed within `timeout`; what it sent is dropped."""
        try:
            while await asyncio.wait_for(reader.read(65536), timeout):
                pass
            return True
        except asyncio.TimeoutError:
            return False

    async def _play(self, kind, reader, writer):
        auth = f"Authorization: Bearer {self.token}\r\n".encode()
        if kind == "slow header":
            writer.write(b"GET /healthz HTTP/1.1\r\nHost: soak\r\nX-Slow: ")
            while not self.stopping and not await self._closed(reader, 1.0):
                writer.write(b"x")
                await writer.drain()
        elif kind == "slow body":
            writer.write(b"PUT /v1/recipients HTTP/1.1\r\nHost: soak\r\n" + auth +
                         b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
            while not self.stopping and not await self._closed(reader, 1.0):
                writer.write(b" ")
                await writer.drain()
        elif kind == "drain":
            # The answer comes at once and the server stops sending; it is let
            # go when the server stops reading too, and a write fails.
            writer.write(b"PUT /v1/recipients HTTP/1.1\r\nHost: soak\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
            while not self.stopping:
                await asyncio.sleep(0.3)
                writer.write(b" ")
                await writer.drain()
        else:
            writer.write(b"PUT /v1/recipients HTTP/1.1\r\nHost: soak\r\n" + auth +
                         b"Content-Type: application/json\r\nContent-Length: 100000000000\r\n\r\n")
            chunk = b" " * 65536
            while not self.stopping:
                writer.write(chunk)
                await asyncio.wait_for(writer.drain(), 5)
                await asyncio.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the shopify-sync executable")
    parser.add_argument("--work", help="directory for the data and the database "
                                       "(default: a temporary one); data there is reused")
    parser.add_argument("--customers", type=int, default=100_000)
    parser.add_argument("--recipients", type=int, default=20_000)
    parser.add_argument("--orders", type=int, default=140_000)
    parser.add_argument("--duration", type=int, default=60, help="seconds of the soak")
    parser.add_argument("--hostile", type=int, default=1000, help="hostile connections")
    parser.add_argument("--clients", type=int, default=32, help="wrk's normal connections")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    options = parser.parse_args()
    if shutil.which("wrk") is None:
        serve_bench.fail("wrk is not installed (Debian package wrk)")
    exe = os.path.abspath(options.exe)
    serve_bench.raise_open_files(options.hostile + options.clients + 4096)

    work = options.work or os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                        f"hostile-soak-{os.getpid()}")
    data = os.path.join(work, f"data-{options.customers}-{options.recipients}-{options.orders}")
    files = {name: os.path.join(data, f"{name}.json")
             for name in ("recipients", "customers", "store")}
    if not all(os.path.exists(p) for p in files.values()):
        generate.write(data, options.customers, options.recipients, options.orders)
    with open(files["recipients"], encoding="utf-8") as f:
        paths = [f"/v1/recipients/{urllib.parse.quote(r['recipient_id'], safe='')}"
                 for r in json.load(f)]
    paths_file = os.path.join(work, "recipient-paths.txt")
    with open(paths_file, "w", encoding="utf-8") as f:
        f.write("\n".join(paths) + "\n")

    token = secrets.token_hex(16)
    env = dict(os.environ, SHOPIFY_SYNC_API_TOKEN=token)
    database = os.path.join(work, "state.db")
    serve_bench.remove_database(database)
    serve = serve_bench.Process(
        [exe, "serve", "--database", database, "--listen", "127.0.0.1:0", "--body-timeout", "5s",
         "--recipients", files["recipients"], "--customers", files["customers"],
         "--store", files["store"]], env)
    serve_bench.wait_ready(serve)
    rest_rss, _ = serve.memory_mib()

    hostile = Hostile(serve.host, serve.port, token, options.hostile)
    hostile.start()
    time.sleep(2)  # every hostile connection open before the clients start
    peak = [0.0]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], serve.memory_mib()[0])
            time.sleep(0.2)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    normal = serve_bench.wrk(serve.url, paths_file, options.threads, options.clients,
                             options.duration, env)
    sampling[0] = False
    sampler.join()
    hostile.stop()
    _, hwm = serve.memory_mib()
    if (status := serve.stop()[0]) != 0:
        serve_bench.fail(f"serve exited with {status} on SIGTERM; stderr: {serve.errors()}")

    lost = normal["errors"]
    print(f"{options.customers} customers, {options.recipients} recipients; {options.hostile} "
          f"hostile connections beside wrk -t{options.threads} -c{options.clients} "
          f"-d{options.duration}s on GET /v1/recipients/{{id}}; {os.cpu_count()} cores")
    print()
    print("| Measurement | figure | target |")
    print("|---|---:|---|")
    print(f"| normal clients: requests/s | {normal['rps']:,.0f} | |")
    print(f"| normal clients: p50 / p99 / max | {normal['p50_us'] / 1000:.2f} / "
          f"{normal['p99_us'] / 1000:.2f} / {normal['max_us'] / 1000:.2f} ms | p99 < 10 ms |")
    print(f"| normal clients: lost (connect, read, write, non-2xx, timeout) | {lost} "
          f"({normal['connect']}, {normal['read']}, {normal['write']}, {normal['status']}, "
          f"{normal['timeout']}) | none |")
    print(f"| serve's VmRSS: at rest / sampled peak / VmHWM | {rest_rss:.0f} / {peak[0]:.0f} / "
          f"{hwm:.0f} MiB | < 512 MiB |")
    for kind in KINDS:
        print(f"| {kind}: connections opened / longest held | {hostile.opened[kind]:,} / "
              f"{hostile.held[kind]:.1f} s | |")
    if not options.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
