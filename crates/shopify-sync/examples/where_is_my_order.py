#!/usr/bin/env python3
"""Answers a Discord member's "/where-is-my-order" through `shopify-sync serve`.

    SHOPIFY_SYNC_API_TOKEN=... where_is_my_order.py --api http://127.0.0.1:8080 \\
        --user-id 1001 [--username alice]

Prints the reply a bot would send. The member's rows on the recipients list
come first (GET /v1/recipients?user_id=ID); when they are not on it, or not
linked to a Shopify customer, the Discord username is looked up as typed
(GET /v1/lookup?discord_username=NAME). Python's standard library only: copy
`reply()` into a bot and send what it returns.

Exit status: 0 with a reply (also "no order found"); 1 when the service cannot
be asked (unreachable, token refused, an error answer), with one line on
standard error; 2 a bad command line.
"""

import argparse
import json
import os
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request

# Discord drops an answer that takes longer than 3 s.
TIMEOUT_SECONDS = 2.5


class ApiError(Exception):
    """The service could not answer; the message is fit for a log line."""


def get_json(api, token, path, query, timeout):
    """GET api+path?query as JSON; None on 404. Raises ApiError otherwise."""
    url = f"{api.rstrip('/')}{path}?{urllib.parse.urlencode(query)}"
    request = urllib.request.Request(url, headers={"Accept": "application/json"})
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.load(response)
    except urllib.error.HTTPError as error:
        if error.code == 404:
            return None
        if error.code == 401:
            hint = "check SHOPIFY_SYNC_API_TOKEN" if token else "SHOPIFY_SYNC_API_TOKEN is not set"
            raise ApiError(f"{path}: the service refused the API token (401): {hint}") from None
        raise ApiError(f"{path}: {error.code} {problem_text(error)}") from None
    except urllib.error.URLError as error:
        reason = error.reason
        if isinstance(reason, ConnectionRefusedError):
            reason = "connection refused (is shopify-sync serve running?)"
        raise ApiError(f"cannot reach shopify-sync at {api}: {reason}") from None
    except (socket.timeout, TimeoutError):
        raise ApiError(f"{path}: no answer from {api} within {timeout} s") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise ApiError(f"{path}: the answer is not JSON: {error}") from None


def problem_text(error):
    """The title and detail of an application/problem+json answer, if any."""
    try:
        problem = json.load(error)
        return ": ".join(str(problem[k]) for k in ("title", "detail") if problem.get(k))
    except (ValueError, AttributeError, TypeError):
        return error.reason


def describe(row):
    """One line for one report or status row that has a customer."""
    if row.get("order_id") is None:
        return "I found your customer account, but no order on it yet."
    name = row.get("order_name") or f"order {row['order_id']}"
    fulfillment = row.get("fulfillment_status") or "not known yet"
    tracking = row.get("tracking_status") or "no tracking yet"
    return f"{name}: {fulfillment} (tracking: {tracking})"


def reply(api, token, user_id=None, username=None, timeout=TIMEOUT_SECONDS):
    """The bot's answer for a member, by Discord user id and/or username."""
    lines = []
    if user_id:
        rows = get_json(api, token, "/v1/recipients", {"user_id": user_id}, timeout) or []
        lines = [describe(row) for row in rows if row.get("shopify_customer_id") is not None]
    if not lines and username:
        row = get_json(api, token, "/v1/lookup", {"discord_username": username}, timeout)
        if row is not None:
            lines = [describe(row)]
    if not lines:
        return ("I could not find an order for you. Is your Discord username the one "
                "on your store account?")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--api", default="http://127.0.0.1:8080",
                        help="base URL of shopify-sync serve (default: %(default)s)")
    parser.add_argument("--user-id", help="the member's Discord user id")
    parser.add_argument("--username", help="the member's Discord username")
    parser.add_argument("--timeout", type=float, default=TIMEOUT_SECONDS,
                        help="seconds to wait for each answer (default: %(default)s)")
    options = parser.parse_args()
    if not options.user_id and not options.username:
        parser.error("give --user-id, --username or both")
    token = os.environ.get("SHOPIFY_SYNC_API_TOKEN", "")
    try:
        print(reply(options.api, token, options.user_id, options.username, options.timeout))
    except ApiError as error:
        sys.exit(f"where_is_my_order: {error}")


if __name__ == "__main__":
    main()
