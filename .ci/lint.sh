#!/usr/bin/env bash
# CI: the project's own sources are formatted (.clang-format) and clean under
# clang-tidy (.clang-tidy), which reads the compile_commands.json of a
# configure with the dev preset in build/lint (nothing is built there, so lint
# can run beside the dev build).
# Every tracked .cpp and .hpp is checked, so new sources are checked as they
# are added. Headers are checked through the .cpp files that include them.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== lint: clang-format, clang-tidy"
scripts/install-deps clang-format clang-tidy

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
# Largest first, so that the slowest files are not the last to start.
mapfile -t units < <(git ls-files -z '*.cpp' | xargs -0 -r ls -S --)

clang-format --dry-run --Werror "${sources[@]}"
echo "ok: clang-format (${#sources[@]} files)"

build=build/lint
cmake --preset dev -B "$build" --log-level=WARNING >/dev/null
database=$build/compile_commands.json

# A source that the dev build does not compile has no flags to be checked
# with; name it rather than check it wrongly.
checked=()
for unit in "${units[@]}"; do
    if grep -qF "\"file\": \"$(pwd -P)/$unit\"" "$database"; then
        checked+=("$unit")
    else
        echo "note: $unit is not built by the dev preset; clang-tidy skips it"
    fi
done

[ ${#checked[@]} -gt 0 ] || { echo "lint: no source found in $database" >&2; exit 1; }

# One clang-tidy per file, in parallel (LINT_JOBS at once, default one per
# core); its "N warnings generated." counts (of suppressed, non-project
# findings) are dropped. Each file's time goes to build/lint/tidy-times. Under
# .ci/run, clang-tidy shares the compiler tokens of the builds beside it.
#
# The sources of tests, benchmarks and fuzz targets get every check but the
# static analyzer (clang-analyzer-*), whose path search through GoogleTest's
# and Google Benchmark's macros took two fifths of their time (up to four
# fifths in a file of many assertions); the library, tool and service sources,
# and the examples, get all of them.
#
# The analyzer stops a function's path search after 100 000 nodes of its
# exploded graph, not the default 225 000: a function whose search ends sooner
# is analyzed exactly as before; the others are cut short sooner (in the files
# profiled, lambdas and setup code whose paths run into Asio, CLI11 and the
# JSON libraries). On four of the slowest files: 222 s against 301.
tidy() {
    local begin=$SECONDS checks=()
    local analyzer=(--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang
                    --extra-arg=max-nodes=100000)
    [[ "$1" != */tests/* && "$1" != */bench/* && "$1" != */fuzz/* ]] || checks=(--checks=-clang-analyzer-*)
    clang-tidy -p "$build" --quiet --warnings-as-errors='*' "${analyzer[@]}" "${checks[@]}" "$1" 2>&1 |
        grep -v '^[0-9]* warnings\? generated\.$'
    local status=${PIPESTATUS[0]}
    echo "$((SECONDS - begin)) $1" >>"$build/tidy-times"
    return "$status"
}
export -f tidy
export build
rm -f "$build/tidy-times"
printf '%s\0' "${checked[@]}" | xargs -0 -n 1 -P "${LINT_JOBS:-$(nproc)}" .ci/slot bash -c 'tidy "$0"' ||
    { echo "lint: clang-tidy reports findings" >&2; exit 1; }
echo "ok: clang-tidy (${#checked[@]} files; the slowest, in seconds: $(sort -rn "$build/tidy-times" |
    head -n 5 | tr '\n' ' '| sed 's/ $//; s/ \([^ ]*\) \([0-9]\)/ \1, \2/g'))"
