#!/usr/bin/env bash
# Generates an export of ORDERS orders (default 100000) and reads it with
# read_bulk_export and with Python's json module, RUNS times each (default
# 5). Use an optimised build:
#
#   cmake --preset release && cmake --build --preset release --target shopify_export_bench
#   crates/shopify/bench/compare.sh build/release [ORDERS] [RUNS]
set -euo pipefail
build="${1:?usage: compare.sh BUILD_DIR [ORDERS] [RUNS]}"
orders="${2:-100000}"
runs="${3:-5}"
here="$(dirname "$0")"
bench="$build/crates/shopify/bench/shopify_export_bench"
file="$build/crates/shopify/bench/export-$orders.jsonl"
"$bench" generate "$file" "$orders"
"$bench" read "$file" "$runs"
python3 "$here/read_export.py" "$file" "$runs"
