#!/usr/bin/env bash
# CI: the library as a package. Installs it (static and shared) with the
# README's own commands, in a copy of the checkout and without GoogleTest,
# Google Benchmark or Ninja; builds the example as an outside consumer through
# find_package, pkg-config (the README's line), add_subdirectory and
# FetchContent, runs each build and compares its output. Also compiles the
# README's example warning-free with GCC and Clang against the install, runs
# the README's "Command line" section as written (the tool's install, then its
# examples), and builds a reader of exports against the installed Shopify
# connector through find_package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== package: install, find_package, pkg-config, add_subdirectory, FetchContent"
scripts/install-deps clang

builds=$root/build/package
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
example=$root/crates/service/examples/link_and_track.cpp
expected=$root/.ci/consumer/link_and_track.expected
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release --log-level=WARNING)

fail() {
    echo "package: $*" >&2
    exit 1
}

# readme_block SECTION LANG [N]: the Nth (default first) ```LANG block of the
# README's "## SECTION".
readme_block() {
    awk -v heading="## $1" -v fence='```'"$2" -v wanted="${3:-1}" '
        $0 == heading { in_section = 1; next }
        in_section && /^## / { exit }
        in_section && $0 == fence { n++; on = (n == wanted); next }
        on && /^```$/ { exit }
        on' README.md
}

# consumer KIND NAME [cmake args...]: copies the consumer project KIND and the
# example outside the checkout, builds it in build/package/NAME and checks
# what the program prints.
consumer() {
    local kind=$1 name=$2
    shift 2
    rm -rf "$builds/$name"
    mkdir -p "$tmp/src/$name"
    cp ".ci/consumer/$kind/CMakeLists.txt" "$example" "$tmp/src/$name/"
    cmake -S "$tmp/src/$name" -B "$builds/$name" "${configure[@]}" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
    cmake --build "$builds/$name" >/dev/null
    "$builds/$name/link_and_track" | diff -u "$expected" - || fail "$name: unexpected output"
    echo "ok: $name"
}

# The consumer's own compile of the example carries none of the library's
# warning flags.
no_leaked_warnings() {
    local commands
    commands=$(grep -F '"command"' "$builds/$1/compile_commands.json" | grep -F link_and_track.cpp) ||
        fail "$1: no compile command for link_and_track.cpp"
    ! grep -qE -- '-Werror|-Wconversion' <<<"$commands" ||
        fail "$1: the library's warning flags reach the consumer"
}

# As a subproject the library builds no tests and adds no -Werror of its own.
quiet_subproject() {
    local targets
    targets=$(ninja -C "$builds/$1" -t targets all)
    ! grep -q shopify_sync_tests <<<"$targets" || fail "$1: tests are built in a subproject"
    ! grep -qE -- '"command".*-Werror' "$builds/$1/compile_commands.json" ||
        fail "$1: -Werror is on in a subproject"
}

# missing_package OPTION PACKAGE: with PACKAGE hidden, the configure stops with
# one line that names PACKAGE and the option leaving out what needs it, not
# CMake's search report; and with that option off, it passes.
missing_package() {
    local option=$1 package=$2 output
    rm -rf "$builds/missing-$package"
    if output=$(cmake -S . -B "$builds/missing-$package" "-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON" 2>&1); then
        fail "$package: the configure passes without it"
    fi
    grep -qE "^ *$package not found.* -D$option=OFF$" <<<"$output" &&
        ! grep -qE 'Could NOT find|By not providing' <<<"$output" ||
        fail "$package: the configure does not say to turn $option off: $output"
    rm -rf "$builds/missing-$package"
    output=$(cmake -S . -B "$builds/missing-$package" "-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON" \
        "-D$option=OFF" 2>&1) || fail "$package: the configure with -D$option=OFF fails too: $output"
    echo "ok: without $package, the configure names $option, and passes without it"
}
# The seven checks (fourteen configures, one core each) run side by side, in
# the background while the rest of this script runs; their output is shown
# when they end, and their status checked at the end of the script.
missing_packages() {
    local pids=() status=0 option package
    while read -r option package; do
        missing_package "$option" "$package" >"$tmp/missing-$package.log" 2>&1 & pids+=($!)
    done <<'CHECKS'
SERVICE_BUILD_TESTS GTest
SERVICE_BUILD_BENCHMARKS benchmark
SERVICE_BUILD_SHOPIFY simdjson
SERVICE_BUILD_TOOLS CLI11
SERVICE_BUILD_STATE SQLite3
SERVICE_BUILD_SERVER Boost
SERVICE_BUILD_SERVER prometheus-cpp
CHECKS
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    cat "$tmp"/missing-*.log
    return "$status"
}
missing_packages & missing_pid=$!

# The README's example, as app.cpp, and the README's install, pkg-config and
# run commands, taken from its text.
readme_block Use cpp >"$tmp/app.cpp"
[ -s "$tmp/app.cpp" ] || fail "README: no cpp example found"
install_commands=$(readme_block Use sh 1)
pkg_config_line=$(readme_block Use sh 2)
rpath=$(grep -o '`-Wl,-rpath,[^`]*`' README.md | tr -d '`')
ld_library_path_run=$(grep -o '`LD_LIBRARY_PATH=[^`]*`' README.md | tr -d '`')
[[ "$install_commands" == *"cmake --install"* ]] || fail "README: no install commands found"
[[ "$pkg_config_line" == *"pkg-config"* ]] || fail "README: no pkg-config line found"
[ -n "$rpath" ] && [ -n "$ld_library_path_run" ] || fail "README: no rpath or LD_LIBRARY_PATH advice found"

# in_home KIND COMMAND: runs COMMAND as the README's reader would, with $HOME
# a fresh directory of its own.
in_home() {
    (HOME=$tmp/home-$1 && eval "$2")
}
readme_app() {
    local printed
    printed=$("$@") && grep -qxF "c-alice: In Transit, Delivered" <<<"$printed" ||
        fail "README: the example prints something else"
}

# A copy of the tracked (and new, unignored) files: a fresh clone.
checkout=$tmp/checkout
mkdir -p "$checkout"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$checkout"

# readme_commands SECTION: the commands of every ```sh block of the README's
# "## SECTION", one a line: comment lines and blank lines left out, lines
# continued with a backslash joined.
readme_commands() {
    awk -v heading="## $1" '
        $0 == heading { in_section = 1; next }
        in_section && /^## / { exit }
        in_section && $0 == "```sh" { on = 1; next }
        on && /^```$/ { on = 0; next }
        !on { next }
        {
            line = $0
            if (held != "") { sub(/^[ \t]+/, "", line); line = held " " line }
            if (line ~ /\\$/) { sub(/[ \t]*\\$/, "", line); held = line; next }
            held = ""
        }
        line !~ /^[ \t]*(#|$)/ { print line }' README.md
}

# The README's "Command line" section as a newcomer runs it: each command of
# its sh blocks in turn, as written, from the root of a fresh copy of the
# checkout, with $HOME a fresh directory and ~/.local/bin on PATH (the section
# installs the tool there first). A command with --shop needs a live store and
# is skipped, as is one that ends in the comment "# not run by CI"; any other
# that fails, or runs for more than two minutes, stops CI with its output.
tool_home=$tmp/home-tool
mapfile -t tool_commands < <(readme_commands "Command line")
[[ "${tool_commands[*]}" == *"cmake --install"* ]] || fail "README: the Command line section installs no tool"
ran=0
# Under .ci/run, the build of these timed commands takes compiler tokens
# before the builds beside this script do (see .ci/slot).
launcher=()
[ -z "${CI_SLOT_DIR:-}" ] || launcher=("CMAKE_CXX_COMPILER_LAUNCHER=$root/.ci/slot" CI_SLOT_PRIORITY=high)
for command in "${tool_commands[@]}"; do
    if [[ "$command" == *--shop* || "$command" == *"# not run by CI" ]]; then
        echo "skip (live store or not run by CI): $command"
        continue
    fi
    status=0
    (cd "$checkout" && env HOME="$tool_home" PATH="$tool_home/.local/bin:$PATH" "${launcher[@]}" \
        timeout 120 bash -o pipefail -c "$command") </dev/null >"$tmp/command.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$tmp/command.log"
        [ "$status" -eq 124 ] && status="124, timed out after 120 s"
        fail "README: a Command line example fails (exit status $status): $command"
    fi
    ran=$((ran + 1))
done
[ "$ran" -gt 1 ] || fail "README: no tool example found in the Command line section"
echo "ok: README Command line, $ran commands as written"


# shopify_consumer KIND SHARED: the library with the Shopify connector,
# installed as KIND (the static one is the README's install of the tool,
# above); an outside project finds the connector's package there, through
# CMake and through pkg-config, and reads the test fixture export.
shopify_consumer() {
    local name="find-package-shopify-$1" prefix=$tmp/$1
    if [ "$1" = static ]; then
        prefix=$tool_home/.local
    else
        cmake -S . -B "$builds/shopify-$1" "${configure[@]}" -DBUILD_SHARED_LIBS="$2" \
            -DSERVICE_BUILD_TESTS=OFF -DSERVICE_BUILD_SHOPIFY=ON >/dev/null
        cmake --build "$builds/shopify-$1" >/dev/null
        rm -rf "$prefix"
        cmake --install "$builds/shopify-$1" --prefix "$prefix" >/dev/null
    fi
    rm -rf "$builds/$name"
    mkdir -p "$tmp/src/$name"
    cp .ci/consumer/find-package-shopify/* "$tmp/src/$name/"
    cmake -S "$tmp/src/$name" -B "$builds/$name" "${configure[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
        >/dev/null
    cmake --build "$builds/$name" >/dev/null
    "$builds/$name/read_export" crates/shopify/tests/data/store.jsonl |
        diff -u .ci/consumer/read_export.expected - || fail "$name: unexpected output"
    echo "ok: $name"

    # The same program built with pkg-config alone, warning-free.
    local pc_path libdir flags
    pc_path=$(echo "$prefix"/lib*/pkgconfig)
    libdir=$(PKG_CONFIG_PATH=$pc_path pkg-config --variable=libdir service-shopify) ||
        fail "$1: no service-shopify.pc installed"
    read -ra flags <<<"$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags --libs service-shopify)"
    name="pkg-config-shopify-$1"
    rm -rf "$builds/$name" && mkdir -p "$builds/$name"
    g++ -std=c++20 -Wall -Wextra -Werror .ci/consumer/find-package-shopify/read_export.cpp "${flags[@]}" \
        "-Wl,-rpath,$libdir" -o "$builds/$name/read_export" || fail "$name: the build fails"
    "$builds/$name/read_export" crates/shopify/tests/data/store.jsonl |
        diff -u .ci/consumer/read_export.expected - || fail "$name: unexpected output"
    echo "ok: $name"
}

for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    prefix=$tmp/home-$kind/.local
    rm -rf "$checkout/build/install"
    # The README's commands as written, with the default generator; GoogleTest
    # and Google Benchmark cannot be found.
    while IFS= read -r line; do
        [[ "$line" == "cmake -S "* ]] && line+=" -DBUILD_SHARED_LIBS=$shared --log-level=WARNING --no-warn-unused-cli \
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
        (cd "$checkout" && in_home "$kind" "$line") </dev/null >/dev/null || fail "$kind: README command failed: $line"
    done <<<"$install_commands"
    grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$checkout/build/install/CMakeCache.txt" ||
        fail "$kind: the install did not use the default generator"
    extra_targets=$(cmake --build "$checkout/build/install" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' |
        grep -vxE 'service|all|clean|depend|edit_cache|rebuild_cache|install(/local|/strip)?|list_install_components' || true)
    [ -z "$extra_targets" ] || fail "$kind: the install builds more than the library: $extra_targets"

    [ -f "$prefix/include/service/customer_linker.hpp" ] &&
        [ -f "$prefix/include/service/shipment_truth.hpp" ] || fail "$kind: headers not installed"
    ! grep -rq service_warnings "$prefix"/lib*/cmake/service ||
        fail "$kind: the warnings target is exported"
    consumer find-package "find-package-$kind" -DCMAKE_PREFIX_PATH="$prefix"
    no_leaked_warnings "find-package-$kind"

    # The README's pkg-config line, run where app.cpp stands.
    app=$builds/pkg-config-$kind
    rm -rf "$app" && mkdir -p "$app" && cp "$tmp/app.cpp" "$app/"
    (cd "$app" && in_home "$kind" "$pkg_config_line") || fail "$kind: the README's pkg-config line fails"
    if [ "$kind" = shared ]; then
        (cd "$app" && readme_app in_home "$kind" "$ld_library_path_run")
        (cd "$app" && in_home "$kind" "$pkg_config_line $rpath") || fail "shared: the README's rpath fails"
    fi
    readme_app "$app/app"
    echo "ok: $kind install, README commands"
    shopify_consumer "$kind" "$shared"
done

# The shared library carries its ABI version, and the consumer uses it.
soname=$(readelf -d "$tmp"/home-shared/.local/lib*/libservice.so | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libservice\.so\.[0-9]+(\.[0-9]+)?$ ]] || fail "shared: SONAME is '$soname'"
grep -qF "[$soname]" <<<"$(readelf -d "$builds/find-package-shared/link_and_track")" ||
    fail "shared: the consumer does not link $soname"
echo "ok: shared library $soname"

# pkg-config against an install tree whose prefix was given only at install
# time: the longer example, and the README's, which must build warning-free
# with GCC and Clang.
read -ra pc_flags <<<"$(PKG_CONFIG_PATH="$(echo "$tmp"/home-static/.local/lib*/pkgconfig)" \
    pkg-config --cflags --libs service)"
g++ -std=c++20 -Wall -Wextra -Werror "$example" "${pc_flags[@]}" -o "$builds/pkg-config-static/link_and_track"
"$builds/pkg-config-static/link_and_track" | diff -u "$expected" - || fail "pkg-config: unexpected output"
echo "ok: pkg-config"
for cxx in g++ clang++; do
    "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$tmp/app.cpp" "${pc_flags[@]}" \
        -o "$builds/pkg-config-static/readme_example_$cxx" || fail "README: the example warns under $cxx"
    readme_app "$builds/pkg-config-static/readme_example_$cxx"
done
echo "ok: README example, warning-free with g++ and clang++"

consumer add-subdirectory add-subdirectory -DSERVICE_SOURCE_DIR="$root"
no_leaked_warnings add-subdirectory
quiet_subproject add-subdirectory

# The README's FetchContent snippet, pointed at this checkout: nothing is downloaded.
consumer fetch-content fetch-content -DFETCHCONTENT_SOURCE_DIR_SERVICE="$root" \
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON
no_leaked_warnings fetch-content
quiet_subproject fetch-content

wait "$missing_pid" || fail "a configure without one of its packages does not behave as it should (above)"
