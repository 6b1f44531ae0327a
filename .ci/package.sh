#!/usr/bin/env bash
# CI: the library as a package. Installs it (static and shared) into temporary
# prefixes and builds the example as an outside consumer through find_package,
# pkg-config, add_subdirectory and FetchContent; each build is run and its
# output compared. Also compiles the README's example against the install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

echo "== package: install, find_package, pkg-config, add_subdirectory, FetchContent"
scripts/install-deps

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
    ! grep -F '"command"' "$builds/$1/compile_commands.json" | grep -F link_and_track.cpp |
        grep -qE -- '-Werror|-Wconversion' || fail "$1: the library's warning flags reach the consumer"
}

# As a subproject the library builds no tests and adds no -Werror of its own.
quiet_subproject() {
    ! ninja -C "$builds/$1" -t targets all | grep -q shopify_sync_tests ||
        fail "$1: tests are built in a subproject"
    ! grep -F '"command"' "$builds/$1/compile_commands.json" | grep -q -- -Werror ||
        fail "$1: -Werror is on in a subproject"
}

# shopify_consumer KIND: the Shopify connector package, found by an outside
# project in the KIND install tree, reads the test fixture export.
shopify_consumer() {
    local name="find-package-shopify-$1"
    rm -rf "$builds/$name"
    mkdir -p "$tmp/src/$name"
    cp .ci/consumer/find-package-shopify/* "$tmp/src/$name/"
    cmake -S "$tmp/src/$name" -B "$builds/$name" "${configure[@]}" -DCMAKE_PREFIX_PATH="$tmp/$1" \
        >/dev/null
    cmake --build "$builds/$name" >/dev/null
    "$builds/$name/read_export" crates/shopify/tests/data/store.jsonl |
        diff -u .ci/consumer/read_export.expected - || fail "$name: unexpected output"
    echo "ok: $name"
}

for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    cmake -S . -B "$builds/lib-$kind" "${configure[@]}" -DBUILD_SHARED_LIBS=$shared \
        -DSERVICE_BUILD_TESTS=OFF -DSERVICE_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$builds/lib-$kind" >/dev/null
    rm -rf "$tmp/$kind"
    cmake --install "$builds/lib-$kind" --prefix "$tmp/$kind" >/dev/null

    [ -f "$tmp/$kind/include/service/customer_linker.hpp" ] &&
        [ -f "$tmp/$kind/include/service/shipment_truth.hpp" ] || fail "$kind: headers not installed"
    ! grep -rq service_warnings "$tmp/$kind"/lib*/cmake/service ||
        fail "$kind: the warnings target is exported"
    consumer find-package "find-package-$kind" -DCMAKE_PREFIX_PATH="$tmp/$kind"
    no_leaked_warnings "find-package-$kind"
    shopify_consumer "$kind"
done

# The shared library carries its ABI version, and the consumer uses it.
soname=$(readelf -d "$tmp"/shared/lib*/libservice.so | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libservice\.so\.[0-9]+(\.[0-9]+)?$ ]] || fail "shared: SONAME is '$soname'"
readelf -d "$builds/find-package-shared/link_and_track" | grep -qF "[$soname]" ||
    fail "shared: the consumer does not link $soname"
echo "ok: shared library $soname"

# pkg-config, against an install tree whose prefix was given only at install
# time; then the README's example, which must build warning-free.
export PKG_CONFIG_PATH="$(echo "$tmp"/static/lib*/pkgconfig)"
mkdir -p "$builds/pkg-config"
read -ra pc_flags <<<"$(pkg-config --cflags --libs service)"
g++ -std=c++20 -Wall -Wextra -Werror "$example" "${pc_flags[@]}" -o "$builds/pkg-config/link_and_track"
"$builds/pkg-config/link_and_track" | diff -u "$expected" - || fail "pkg-config: unexpected output"
echo "ok: pkg-config"
awk '/^```cpp$/ { on = 1; next } /^```$/ { on = 0 } on' README.md >"$tmp/readme_example.cpp"
[ -s "$tmp/readme_example.cpp" ] || fail "README: no cpp example found"
g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$tmp/readme_example.cpp" "${pc_flags[@]}" \
    -o "$builds/pkg-config/readme_example"
"$builds/pkg-config/readme_example" >/dev/null || fail "README: the example fails"
echo "ok: README example"

consumer add-subdirectory add-subdirectory -DSERVICE_SOURCE_DIR="$root"
no_leaked_warnings add-subdirectory
quiet_subproject add-subdirectory

# The README's FetchContent snippet, pointed at this checkout: nothing is downloaded.
consumer fetch-content fetch-content -DFETCHCONTENT_SOURCE_DIR_SERVICE="$root" \
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON
no_leaked_warnings fetch-content
quiet_subproject fetch-content
