#!/usr/bin/python3
"""What the load at start costs when it compares with the database: `serve`
with the three files over a database that an import of the same data, with
--moved of the orders' tracking changed, left. Prints the seconds from exec
to /readyz 200 and the events written, for each executable given, runs
interleaved:

    load_diff_bench.py --exe OLD --exe NEW [--customers 100000] [--repeat 3]

Each run starts from a copy of the same imported database, so every run
loads the same change. generate.py makes the data (fixed seeds).
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402
import serve_bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", action="append", required=True)
    parser.add_argument("--customers", type=int, default=100_000)
    parser.add_argument("--recipients", type=int, default=20_000)
    parser.add_argument("--orders", type=int, default=140_000)
    parser.add_argument("--moved", type=float, default=0.01, help="share of orders moved")
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="load-diff-")
    try:
        generate.write(work, options.customers, options.recipients, options.orders)
        files = {n: os.path.join(work, f"{n}.json") for n in ("recipients", "customers", "store")}
        base = os.path.join(work, "base.db")
        env = dict(os.environ)
        subprocess.run([options.exe[0], "import", "--database", base, "--recipients",
                        files["recipients"], "--customers", files["customers"], "--store",
                        files["store"]], check=True, capture_output=True, env=env)
        # The store as it is after the downtime: some orders' tracking moved on.
        with open(files["store"], encoding="utf-8") as f:
            store = json.load(f)
        rng = random.Random(7)
        for record in store["tracking"]:
            if rng.random() < options.moved:
                record["status"] = "delivered" if record["status"] != "delivered" else "in_transit"
        moved = os.path.join(work, "moved-store.json")
        with open(moved, "w", encoding="utf-8") as f:
            json.dump(store, f)
        times = {exe: [] for exe in options.exe}
        events = {}
        for _ in range(options.repeat):
            for exe in options.exe:
                database = os.path.join(work, "run.db")
                serve_bench.remove_database(database)
                shutil.copy(base, database)
                server = serve_bench.Process(
                    [exe, "serve", "--database", database, "--listen", "127.0.0.1:0",
                     "--no-auth", "--recipients", files["recipients"], "--customers",
                     files["customers"], "--store", moved], env)
                times[exe].append(serve_bench.wait_ready(server))
                server.stop()
                with sqlite3.connect(database) as check:
                    events[exe] = check.execute("SELECT count(*) FROM events").fetchone()[0]
        print(f"{options.customers} customers, {options.recipients} recipients, {options.orders} "
              f"orders; {options.moved:.0%} of the tracking moved; {os.cpu_count()} cores")
        print("| executable | ready (median of %d) | runs | events written |" % options.repeat)
        print("|---|---:|---|---:|")
        for exe in options.exe:
            print(f"| {exe} | {statistics.median(times[exe]):.2f} s | "
                  f"{', '.join(f'{t:.2f}' for t in times[exe])} | {events[exe]} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
