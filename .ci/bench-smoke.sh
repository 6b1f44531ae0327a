#!/usr/bin/env bash
# Builds the benchmarks and runs each family once at its smallest size, so that
# they keep compiling and running. No timing is checked here.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-dev}"
.ci/locked "$preset" cmake --preset "$preset"
.ci/locked "$preset" cmake --build --preset "$preset" --target service_bench
"build/$preset/crates/service/bench/service_bench" \
    --benchmark_filter='recipients:10/customers:10$|index/link/recipients:1000/|index/find/customers:10000$|orders:1/records:1$|matches:0$' \
    --benchmark_min_time=0.001

# The tool beside plain Python, once at a small size; the JSON libraries on
# the inputs it leaves behind.
.ci/locked "$preset" cmake --build --preset "$preset" --target shopify-sync shopify_sync_json_bench
smoke_dir="build/$preset/bench-smoke"
python3 crates/shopify-sync/bench/link_bench.py --exe "build/$preset/bin/shopify-sync" \
    --records 1000 --repeat 1 --keep "$smoke_dir"
"build/$preset/crates/shopify-sync/bench/shopify_sync_json_bench" \
    "$smoke_dir/recipients.json" "$smoke_dir/customers.json" 1

# The bulk-export reader beside Python's json module, on a small export.
.ci/locked "$preset" cmake --build --preset "$preset" --target shopify_export_bench
crates/shopify/bench/compare.sh "build/$preset" 1000 1

# The notification library's per-delivery work, each case once.
.ci/locked "$preset" cmake --build --preset "$preset" --target notify_bench
"build/$preset/crates/notify/bench/notify_bench" --benchmark_min_time=0.001
# shopify-sync serve beside its aiohttp peer, once, small and brief.
scripts/install-deps wrk python3-aiohttp
/usr/bin/python3 crates/shopify-sync/bench/serve/serve_bench.py --exe "build/$preset/bin/shopify-sync" \
    --customers 1000 --recipients 200 --orders 1400 --duration 1 --many 100 --repeat 1
# Webhook intake, notice latency and a burst's fetches against the loopback
# fakes, once, small and brief.
/usr/bin/python3 crates/shopify-sync/bench/serve/webhook_bench.py --exe "build/$preset/bin/shopify-sync" \
    --orders 50 --burst 500 --deliveries 20000 --duration 1 --samples 5 --interval 0.5 --drain 60
# The Discord endpoint beside its aiohttp peer, and the verify's cost, small and brief.
.ci/locked "$preset" cmake --build --preset "$preset" --target discord_bench
/usr/bin/python3 crates/shopify-sync/bench/serve/discord_bench.py --exe "build/$preset/bin/shopify-sync" \
    --verify-bench "build/$preset/crates/discord/bench/discord_bench" --verify-min-time 0.001 \
    --members 200 --interactions 20000 --duration 1
# Hostile connections beside normal clients, small and brief.
/usr/bin/python3 crates/shopify-sync/bench/serve/hostile_soak.py --exe "build/$preset/bin/shopify-sync" \
    --customers 1000 --recipients 200 --orders 1400 --duration 2 --hostile 100
# DM notices through the outbox against a rate-limited fake Discord, with a
# kill -9 in the middle, small.
python3 crates/shopify-sync/bench/serve/dm_bench.py --exe "build/$preset/bin/shopify-sync" \
    --recipients 20 --settle 1
