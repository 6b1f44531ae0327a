#!/usr/bin/env python3
"""Writes the benchmark data of `shopify-sync serve` into DIR: recipients.json,
customers.json and store.json in the tool's record formats (docs/formats.md).

    generate.py DIR [--customers 100000] [--recipients 20000] [--orders 140000]

Customers and recipients come from link_bench.py's generator (random usernames,
half of the recipients naming a customer, half of those in capitals with
surrounding whitespace). Each order goes to a random customer and has 0 to 2
fulfillments and 0 to 2 tracking records of random statuses. Fixed seeds, so
the same arguments always give the same files.
"""

import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import link_bench  # noqa: E402

FULFILLMENT_STATUSES = ["delivered", "in_transit", "fulfilled", "open", "pending"]
TRACKING_STATUSES = ["label_created", "in_transit", "delivered", "returned_to_sender"]


def generate_store(customers, order_count, seed=20240602):
    rng = random.Random(seed)
    orders, fulfillments, tracking = [], [], []
    for i in range(order_count):
        order_id = str(5_000_000_000_000 + i)
        orders.append({"id": order_id, "customer_id": rng.choice(customers)["id"]})
        for _ in range(rng.randint(0, 2)):
            fulfillments.append({"order_id": order_id, "status": rng.choice(FULFILLMENT_STATUSES)})
        for _ in range(rng.randint(0, 2)):
            tracking.append({"order_id": order_id, "status": rng.choice(TRACKING_STATUSES)})
    return {"orders": orders, "fulfillments": fulfillments, "tracking": tracking}


def write(directory, customers=100_000, recipients=20_000, orders=140_000):
    """Writes the three files; returns their paths by name."""
    os.makedirs(directory, exist_ok=True)
    recipient_rows, customer_rows = link_bench.generate(recipients, customer_count=customers)
    contents = {"recipients": recipient_rows, "customers": customer_rows,
                "store": generate_store(customer_rows, orders)}
    paths = {}
    for name, value in contents.items():
        paths[name] = os.path.join(directory, f"{name}.json")
        with open(paths[name], "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--customers", type=int, default=100_000)
    parser.add_argument("--recipients", type=int, default=20_000)
    parser.add_argument("--orders", type=int, default=140_000)
    options = parser.parse_args()
    for path in write(options.directory, options.customers, options.recipients,
                      options.orders).values():
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
