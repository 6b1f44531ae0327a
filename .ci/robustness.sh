#!/usr/bin/env bash
# Robustness checks, on top of the normal suite (which the dev preset runs
# under AddressSanitizer and UndefinedBehaviorSanitizer): valgrind on the test
# executables of the ci-release build, the tsan suite, and a bounded run of
# each libFuzzer target. Exits non-zero on any failure.
#
#   .ci/robustness.sh [valgrind] [sanitizers] [fuzz]
#
# With no argument, all three, side by side (valgrind in the background while
# the tsan and fuzz builds run); .ci/run starts each part as a stage of its
# own. The fuzz runs go side by side, so that all of them take about
# FUZZ_SECONDS together.
#
#   FUZZ_SECONDS  time for each fuzz target, all running at once (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${FUZZ_SECONDS:-60}"
jobs=$(nproc)
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(valgrind sanitizers fuzz)
for part in "${parts[@]}"; do
    [[ "$part" =~ ^(valgrind|sanitizers|fuzz)$ ]] || { echo "robustness: unknown part '$part'" >&2; exit 2; }
done

scripts/install-deps clang libclang-rt-14-dev valgrind llvm

# A build directory that other CI stages may use at the same time is
# configured and built under its lock (see .ci/locked).

# valgrind_one PATH: one test executable of the ci-release build under
# valgrind, its log in build/ci-release. Under .ci/run it takes a compiler
# token (see .ci/slot): a valgrind run is one core's work, and a machine loaded
# past its cores makes the tests' own network timeouts expire under valgrind.
valgrind_one() {
    local exe="${1##*/}" begin=$SECONDS
    local log="build/ci-release/valgrind-$exe.log"
    if .ci/slot valgrind --error-exitcode=1 --leak-check=full "build/ci-release/$1" >"$log" 2>&1; then
        passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests*\.$/\1/p' "$log")
        errors=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log")
        echo "valgrind $exe: ${passed:-?} tests passed, ${errors:-?} errors, $((SECONDS - begin)) s"
    else
        cat "$log"
        echo "valgrind $exe: FAILED after $((SECONDS - begin)) s"
        return 1
    fi
}
export -f valgrind_one

# valgrind: the test executables of the ci-release build (optimised, and
# without the sanitizers that the dev build has, which valgrind cannot run
# beside), side by side. Output to build/ci-release/valgrind.log. (Called
# where set -e does not hold: each step checks its own status.)
valgrind_runs() {
    .ci/locked ci-release cmake --preset ci-release >/dev/null || return 1
    .ci/locked ci-release cmake --build --preset ci-release || return 1
    printf '%s\n' crates/service/tests/{shopify_sync_tests,linker_test,linker_scan_test,customer_index_test} \
                   crates/service/tests/{shipment_truth_test,in_memory_source_test,concurrency_test,hostile_input_test} \
                   crates/shopify/tests/{shopify_mapping_test,shopify_bulk_export_test} \
                   crates/state/tests/{state_database_test,state_open_test,state_faults_test,state_stored_source_test} \
                   crates/notify/tests/notify_{signature,notice,backoff,deliverer}_test |
        xargs -P "$jobs" -I {} bash -c 'valgrind_one "$1"' _ {} >build/ci-release/valgrind.log 2>&1
}

valgrind_report() {
    echo "== valgrind runs"
    cat build/ci-release/valgrind.log
    [ "$1" -eq 0 ] || { echo "valgrind: a test executable fails under valgrind (its log is above)"; return 1; }
}

# sanitizers: the tsan suite, configured, built and tested. (AddressSanitizer
# and UndefinedBehaviorSanitizer are in the dev preset.)
sanitizers() {
    echo "== tsan suite (ThreadSanitizer)"
    cmake --workflow --preset tsan || { echo "tsan suite: FAILED (its output is above)"; return 1; }
}

# fuzz_one CRATE/TARGET: one bounded run, its log in build/fuzz.
fuzz_one() {
    local crate="${1%/*}" target="${1#*/}"
    # New inputs go to the work corpus in build/, never to the committed seeds.
    local work="build/fuzz/corpus/$target" log="build/fuzz/$target.log"
    mkdir -p "$work"
    local command=("build/fuzz/crates/$crate/fuzz/$target" "-max_total_time=$fuzz_seconds" -timeout=10
                   "-artifact_prefix=build/fuzz/artifacts/$target-")
    # A target's dictionary, when it has one, beside its source.
    local dict="crates/$crate/fuzz/$target.dict"
    [ ! -f "$dict" ] || command+=("-dict=$dict")
    command+=("$work" "crates/$crate/fuzz/corpus/$target")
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

fuzz() {
    echo "== fuzz targets (clang, libFuzzer, ASan + UBSan): ${fuzz_seconds} s each, side by side"
    cmake --workflow --preset fuzz || { echo "fuzz: the build or the seed corpus tests fail"; return 1; }
    mkdir -p build/fuzz/artifacts
    printf '%s\n' service/fuzz_linker service/fuzz_index service/fuzz_profiles service/fuzz_normalizer \
                   records/fuzz_readers shopify/fuzz_bulk_export notify/fuzz_notice server/fuzz_server |
        xargs -P "$jobs" -I {} bash -c 'fuzz_one "$1"' _ {} ||
        { echo "fuzz: a target fails (its log is above)"; return 1; }
}

wanted() { [[ " ${parts[*]} " == *" $1 "* ]]; }

valgrind_pid=
if wanted valgrind; then
    echo "== valgrind on the test executables of the ci-release build$( (wanted sanitizers || wanted fuzz) && echo ", in the background")"
    valgrind_runs & valgrind_pid=$!
fi
status=0
if wanted sanitizers; then sanitizers || status=1; fi
if wanted fuzz; then fuzz || status=1; fi
if [ -n "$valgrind_pid" ]; then
    valgrind_status=0
    wait "$valgrind_pid" || valgrind_status=$?
    valgrind_report "$valgrind_status" || status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "robustness checks passed: ${parts[*]}"
