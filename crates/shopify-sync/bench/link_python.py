#!/usr/bin/env python3
"""The job of `shopify-sync link --format json`, as a bot author would write it
in plain Python: load both files, map each username to its first customer,
look every recipient up, dump the results.

    link_python.py RECIPIENTS CUSTOMERS > linked.json
"""

import json
import sys


def main(recipients_path, customers_path):
    with open(recipients_path, encoding="utf-8") as f:
        recipients = json.load(f)
    with open(customers_path, encoding="utf-8") as f:
        customers = json.load(f)

    customer_by_username = {}
    for customer in customers:
        username = customer.get("discord_username")
        if username is not None and username not in customer_by_username:
            customer_by_username[username] = customer["id"]

    linked = []
    for recipient in recipients:
        username = recipient.get("discord_username")
        customer_id = None
        if username is not None:
            customer_id = customer_by_username.get(username.strip().lower())
        linked.append({
            "recipient_id": recipient["recipient_id"],
            "user_id": recipient["user_id"],
            "shopify_customer_id": customer_id,
            "missing_fields": [] if customer_id is not None else ["shopify_customer_id"],
        })

    json.dump(linked, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
