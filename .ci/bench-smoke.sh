#!/usr/bin/env bash
# Builds the benchmarks and runs each family once at its smallest size, so that
# they keep compiling and running. No timing is checked here.
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-dev}"
cmake --preset "$preset"
cmake --build --preset "$preset" --target service_bench
"build/$preset/crates/service/bench/service_bench" \
    --benchmark_filter='recipients:10/customers:10$|index/link/recipients:1000/|index/find/customers:10000$|orders:1/records:1$|matches:0$' \
    --benchmark_min_time=0.001
