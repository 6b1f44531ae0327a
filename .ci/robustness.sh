#!/usr/bin/env bash
# Robustness checks, on top of the normal suite: the asan and tsan suites,
# valgrind on the test executables, and a bounded run of each libFuzzer
# target. Exits non-zero on any failure. The valgrind runs go side by side in
# the background while the sanitizer and fuzz builds run; the fuzz runs go
# side by side, so that all of them take about FUZZ_SECONDS together.
#
#   FUZZ_SECONDS  time for each fuzz target, all running at once (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${FUZZ_SECONDS:-60}"
jobs=$(nproc)

scripts/install-deps clang libclang-rt-14-dev valgrind llvm

echo "== valgrind on the test executables of the dev build, in the background"
cmake --preset dev >/dev/null
cmake --build --preset dev
# valgrind_one PATH: one test executable under valgrind, its log in build/dev.
valgrind_one() {
    local exe="${1##*/}"
    local log="build/dev/valgrind-$exe.log"
    if valgrind --error-exitcode=1 --leak-check=full "build/dev/$1" >"$log" 2>&1; then
        passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests*\.$/\1/p' "$log")
        errors=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log")
        echo "valgrind $exe: ${passed:-?} tests passed, ${errors:-?} errors"
    else
        cat "$log"
        echo "valgrind $exe: FAILED"
        return 1
    fi
}
export -f valgrind_one
printf '%s\n' crates/service/tests/{shopify_sync_tests,linker_test,linker_scan_test,customer_index_test} \
               crates/service/tests/{shipment_truth_test,in_memory_source_test,concurrency_test,hostile_input_test} \
               crates/shopify/tests/{shopify_mapping_test,shopify_bulk_export_test} \
               crates/state/tests/{state_database_test,state_open_test,state_faults_test,state_stored_source_test} \
               crates/notify/tests/notify_{signature,notice,backoff,deliverer}_test |
    xargs -P "$jobs" -I {} bash -c 'valgrind_one "$1"' _ {} >build/dev/valgrind.log 2>&1 &
valgrind_pid=$!

echo "== asan suite (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --workflow --preset asan

echo "== tsan suite (ThreadSanitizer)"
cmake --workflow --preset tsan

echo "== fuzz targets (clang, libFuzzer, ASan + UBSan): ${fuzz_seconds} s each, side by side"
cmake --workflow --preset fuzz
mkdir -p build/fuzz/artifacts
# fuzz_one CRATE/TARGET: one bounded run, its log in build/fuzz.
fuzz_one() {
    local crate="${1%/*}" target="${1#*/}"
    # New inputs go to the work corpus in build/, never to the committed seeds.
    local work="build/fuzz/corpus/$target" log="build/fuzz/$target.log"
    mkdir -p "$work"
    local command=("build/fuzz/crates/$crate/fuzz/$target" "-max_total_time=$fuzz_seconds" -timeout=10
                   "-artifact_prefix=build/fuzz/artifacts/$target-" "$work" "crates/$crate/fuzz/corpus/$target")
    echo "${command[*]}"
    if "${command[@]}" >"$log" 2>&1; then
        echo "$target: $(grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs' "$log" || echo done)"
    else
        tail -n 60 "$log"
        echo "$target: FAILED (crash or oracle mismatch; input saved under build/fuzz/artifacts/)"
        return 1
    fi
}
export -f fuzz_one
export fuzz_seconds
fuzz_status=0
printf '%s\n' service/fuzz_linker service/fuzz_index service/fuzz_profiles service/fuzz_normalizer \
               shopify-sync/fuzz_readers shopify/fuzz_bulk_export notify/fuzz_notice |
    xargs -P "$jobs" -I {} bash -c 'fuzz_one "$1"' _ {} || fuzz_status=$?

valgrind_status=0
wait "$valgrind_pid" || valgrind_status=$?
echo "== valgrind runs"
cat build/dev/valgrind.log
[ "$valgrind_status" -eq 0 ] || { echo "valgrind: a test executable fails under valgrind (its log is above)"; exit 1; }
[ "$fuzz_status" -eq 0 ] || { echo "fuzz: a target fails (its log is above)"; exit 1; }
echo "robustness checks passed"
