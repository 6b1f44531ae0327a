#!/usr/bin/env python3
"""Times `shopify-sync link --format json` end to end beside link_python.py,
the same job in plain Python, on generated inputs: N recipients and N
customers with random usernames, half of the recipients matching a customer
(spelled with other capitals or surrounding whitespace half of the time).

    link_bench.py --exe build/release/bin/shopify-sync [--records 100000]
                  [--repeat 5] [--keep DIR]
                  [--floor build/release/crates/shopify-sync/bench/shopify_sync_link_floor]

Each program runs --repeat times, alternating, with its output going to a
file; the median wall time of each is reported, with their ratio. The two
outputs are checked to hold the same results. With --floor, the floor program
(link_floor.cpp) runs in the same rotation, and its output must be the tool's,
byte for byte. Inputs come from a fixed seed.
With --keep, the inputs and outputs stay in DIR.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_."
PADDING = [" ", "\t", "  ", "\u00a0", "\u3000"]


def generate(count, seed=20240601, customer_count=None):
    """`count` recipients and `customer_count` (default `count`) customers."""
    rng = random.Random(seed)
    used = set()

    def username():
        while True:
            name = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(4, 20)))
            if name not in used:
                used.add(name)
                return name

    customers = [{"id": str(7_000_000_000_000 + i), "discord_username": username(),
                  "detail": rng.choice(["VIP", "wholesale", None])}
                 for i in range(count if customer_count is None else customer_count)]
    recipients = []
    for i in range(count):
        if i % 2 == 0:
            name = rng.choice(customers)["discord_username"]
            if rng.random() < 0.5:
                name = rng.choice(PADDING) + name.upper() + rng.choice(PADDING)
        else:
            name = username()
        recipients.append({
            "user_id": str(rng.randrange(10**17, 10**18)),
            "recipient_id": f"rcp-{i:06d}",
            "discord_username": name,
            "user_detail_1": f"Member {i}",
            "recipient_detail_1": f"{rng.randint(1, 999)} High Street",
        })
    rng.shuffle(recipients)
    return recipients, customers


def timed(command, out_path):
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        result = subprocess.run(command, stdout=out, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr.decode()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the shopify-sync executable")
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", help="directory to keep the inputs and outputs in")
    parser.add_argument("--floor", help="the shopify_sync_link_floor executable")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        work = options.keep or scratch
        os.makedirs(work, exist_ok=True)
        recipients, customers = generate(options.records)
        recipients_path = os.path.join(work, "recipients.json")
        customers_path = os.path.join(work, "customers.json")
        with open(recipients_path, "w", encoding="utf-8") as f:
            json.dump(recipients, f, ensure_ascii=False)
        with open(customers_path, "w", encoding="utf-8") as f:
            json.dump(customers, f, ensure_ascii=False)

        tool = [options.exe, "link", "--recipients", recipients_path,
                "--customers", customers_path, "--format", "json"]
        python = [sys.executable, os.path.join(HERE, "link_python.py"), recipients_path,
                  customers_path]
        tool_out = os.path.join(work, "linked-tool.json")
        python_out = os.path.join(work, "linked-python.json")
        floor_out = os.path.join(work, "linked-floor.json")
        floor = [options.floor, recipients_path, customers_path, floor_out] if options.floor else None
        tool_times, python_times, floor_times = [], [], []
        for _ in range(options.repeat):
            tool_times.append(timed(tool, tool_out))
            python_times.append(timed(python, python_out))
            if floor:
                floor_times.append(timed(floor, os.devnull))
        if floor:
            with open(tool_out, "rb") as a, open(floor_out, "rb") as b:
                if a.read() != b.read():
                    sys.exit("the floor's output differs from the tool's")

        with open(tool_out, encoding="utf-8") as f:
            tool_result = json.load(f)
        with open(python_out, encoding="utf-8") as f:
            python_result = json.load(f)
        if tool_result != python_result:
            sys.exit("the two programs disagree")
        linked = sum(1 for r in tool_result if r["shopify_customer_id"] is not None)

    tool_s = statistics.median(tool_times)
    python_s = statistics.median(python_times)
    print(f"{options.records} recipients x {options.records} customers, {linked} linked, "
          f"median of {options.repeat}")
    print(f"shopify-sync link --format json: {tool_s * 1000:8.1f} ms")
    print(f"python3 link_python.py:          {python_s * 1000:8.1f} ms")
    print(f"ratio: {python_s / tool_s:.1f}x")
    if floor_times:
        floor_s = statistics.median(floor_times)
        print(f"floor (link_floor, 1 thread):    {floor_s * 1000:8.1f} ms")
        print(f"tool / floor: {tool_s / floor_s:.2f}")


if __name__ == "__main__":
    main()
