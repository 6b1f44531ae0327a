#!/usr/bin/env bash
# CI: the project's own sources are formatted (.clang-format) and clean under
# clang-tidy (.clang-tidy), which reads the dev build's compile_commands.json.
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

cmake --preset dev --log-level=WARNING >/dev/null
database=build/dev/compile_commands.json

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

# One clang-tidy per file, in parallel; its "N warnings generated." counts
# (of suppressed, non-project findings) are dropped.
tidy() {
    clang-tidy -p build/dev --quiet --warnings-as-errors='*' "$1" 2>&1 |
        grep -v '^[0-9]* warnings\? generated\.$'
    return "${PIPESTATUS[0]}"
}
export -f tidy
printf '%s\0' "${checked[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'tidy "$0"' ||
    { echo "lint: clang-tidy reports findings" >&2; exit 1; }
echo "ok: clang-tidy (${#checked[@]} files)"
