#!/usr/bin/env bash
# CI: the Debian package of shopify-sync. Builds it with CPack from an
# optimised build (the `package` target; .ci/run runs this on the ci-release
# build once its suite has passed, so only CPack's work is left), then checks
#   - its metadata (dpkg-deb --info): name, version, architecture, the
#     dependencies dpkg-shlibdeps found, the conffile, the maintainer scripts;
#   - its files (dpkg-deb --contents), exactly, with their modes and owners;
#   - lintian: no error;
#   - apt could install it here: every dependency is satisfiable;
#   - an install into a throwaway root (dpkg --root): the files land where the
#     unit expects them (ExecStart, EnvironmentFile), the tool runs from there
#     with its sample data, `systemd-analyze verify` passes on the installed
#     unit and its exposure level stays at 1.5 or below; an edited
#     /etc/shopify-sync/env survives a reinstall and a remove, and goes on
#     purge.
#
#   .ci/deb.sh [PRESET]   (default ci-release)
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== deb: the Debian package, lintian, an install into a throwaway root"
scripts/install-deps dpkg-dev lintian systemd

preset="${1:-ci-release}"
fail() {
    echo "deb: $*" >&2
    exit 1
}

.ci/locked "$preset" cmake --preset "$preset" --log-level=WARNING >/dev/null
.ci/locked "$preset" cmake --build --preset "$preset" --target package | tail -n 1
version=$(sed -n 's/^project(service VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb="build/$preset/shopify-sync_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $deb"
echo "package: $deb, $(stat -c %s "$deb") bytes"

# Debian's changelog names the version being packaged.
changelog_version=$(sed -n '1s/^shopify-sync (\([^)]*\)).*/\1/p' dist/debian/changelog)
[ "$changelog_version" = "$version" ] ||
    fail "dist/debian/changelog's first entry is $changelog_version, the project is $version"

# Metadata.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = shopify-sync ] && [ "$(field Version)" = "$version" ] &&
    [ "$(field Architecture)" = "$arch" ] || fail "name, version or architecture: $(dpkg-deb --info "$deb")"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no maintainer or description"
depends=$(field Depends)
for library in libc6 libstdc++6 libsqlite3-0 libcurl4 libssl3 libboost-url1.81.0; do
    [[ ", $depends," == *", $library "* ]] || fail "Depends lacks $library: $depends"
done
control=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$control" "$root"' EXIT
dpkg-deb --control "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/shopify-sync/env ] || fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] && sh -n "$control/$script" || fail "$script missing or not sh"
done
echo "ok: metadata; Depends: $depends"

# Contents: exactly these files, with these modes, all root's.
expected="-rw------- root/root ./etc/shopify-sync/env
-rw-r--r-- root/root ./usr/lib/systemd/system/shopify-sync.service
-rw-r--r-- root/root ./usr/share/doc/shopify-sync/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/shopify-sync/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/shopify-sync
-rw-r--r-- root/root ./usr/share/shopify-sync/customers.json
-rw-r--r-- root/root ./usr/share/shopify-sync/env.example
-rw-r--r-- root/root ./usr/share/shopify-sync/outbound-https.conf
-rw-r--r-- root/root ./usr/share/shopify-sync/recipients.json
-rw-r--r-- root/root ./usr/share/shopify-sync/store.json
-rwxr-xr-x root/root ./usr/bin/shopify-sync
-rwxr-xr-x root/root ./usr/share/doc/shopify-sync/examples/where_is_my_order.py"
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort)
[ "$files" = "$(LC_ALL=C sort <<<"$expected")" ] ||
    fail "contents differ: $(diff <(LC_ALL=C sort <<<"$expected") <(echo "$files"))"
echo "ok: contents"

# lintian runs as root here (CI), which it warns about on standard error.
lintian --fail-on error "$deb" 2>/dev/null || fail "lintian reports an error"
echo "ok: lintian, no error"

# apt could install it on this machine: its dependencies are all satisfiable.
apt-get install --simulate --no-install-recommends "./$deb" >"$control/apt.log" 2>&1 ||
    fail "apt cannot install it: $(tail -n 20 "$control/apt.log")"
grep -q '^Inst shopify-sync ' "$control/apt.log" || fail "apt would not install it: $(cat "$control/apt.log")"
echo "ok: apt install --simulate"

# An install into a throwaway root, with an empty dpkg database. The
# maintainer scripts run outside it (DPKG_ROOT set), where they do nothing;
# the dependencies are this machine's, checked above.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
in_root() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
in_root -i "$deb" >/dev/null 2>&1 || fail "dpkg --root -i fails: $(in_root -i "$deb" 2>&1 | tail -n 20)"
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' shopify-sync)" = "install ok installed" ] ||
    fail "not installed in the root"
unit="$root/usr/lib/systemd/system/shopify-sync.service"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
environment_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ "$exec_start" = /usr/bin/shopify-sync ] || fail "ExecStart runs $exec_start"
[ -x "$root$exec_start" ] || fail "ExecStart's $exec_start is not in the package"
[ "$(stat -c '%a %U %G' "$root$environment_file")" = "600 root root" ] ||
    fail "$environment_file: $(stat -c '%a %U %G' "$root$environment_file")"
# Outputs are read whole before they are matched: with pipefail, a `grep -q`
# that stops at its match can fail the writer with SIGPIPE.
printed=$("$root$exec_start" --version)
grep -qx "shopify-sync $version (commit .*)" <<<"$printed" || fail "--version: $printed"
# Its sample data from its own place in the root (share/shopify-sync beside bin).
printed=$("$root$exec_start" demo --format json)
grep -q '"recipient_id"' <<<"$printed" || fail "demo finds no sample data in the root"
echo "ok: installed into a throwaway root; ExecStart $exec_start, EnvironmentFile $environment_file (0600 root)"

# The unit against the root, with systemd's own units beside it (the targets
# it names): verify checks the ExecStart binary in the root too. Any message
# fails, as in .ci/service.sh.
mkdir -p "$root/lib/systemd"
cp -a /usr/lib/systemd/system "$root/lib/systemd/"
messages=$(systemd-analyze verify --man=no --root="$root" shopify-sync.service 2>&1) ||
    fail "systemd-analyze verify: $messages"
[ -z "$messages" ] || fail "systemd-analyze verify warns: $messages"
systemd-analyze security --offline=yes --root="$root" --threshold=9 shopify-sync.service | tail -n 1 ||
    fail "the installed unit's exposure level is above 0.9"
# With the drop-in that lets --shop and the notifiers out, installed as its
# comments say: one notch more (docs/service.md#under-systemd).
install -D -m 0644 "$root/usr/share/shopify-sync/outbound-https.conf" \
    "$root/etc/systemd/system/shopify-sync.service.d/outbound-https.conf"
messages=$(systemd-analyze verify --man=no --root="$root" shopify-sync.service 2>&1) ||
    fail "systemd-analyze verify with outbound-https.conf: $messages"
[ -z "$messages" ] || fail "systemd-analyze verify with outbound-https.conf warns: $messages"
printed=$(systemd-analyze security --offline=yes --root="$root" --no-pager shopify-sync.service)
grep -q '^✗ IPAddressDeny=.*non-localhost entries' <<<"$printed" || fail "the drop-in does not apply"
systemd-analyze security --offline=yes --root="$root" --threshold=10 shopify-sync.service | tail -n 1 ||
    fail "the exposure level with outbound-https.conf is above 1.0"
rm -r "$root/etc/systemd/system/shopify-sync.service.d"
echo "ok: systemd-analyze verify on the installed unit, alone and with outbound-https.conf"

# The operator's env file is theirs: kept by a reinstall (an upgrade) and a
# remove, gone only on purge.
echo "SHOPIFY_SYNC_API_TOKEN=edited-by-the-operator-0123456789" >"$root/etc/shopify-sync/env"
in_root -i "$deb" >/dev/null 2>&1 || fail "the reinstall fails"
grep -q edited-by-the-operator "$root/etc/shopify-sync/env" || fail "a reinstall replaced the edited env file"
in_root -r shopify-sync >/dev/null 2>&1 || fail "the remove fails"
[ ! -e "$root$exec_start" ] && grep -q edited-by-the-operator "$root/etc/shopify-sync/env" ||
    fail "after a remove: the binary is left, or the env file is gone"
in_root --purge shopify-sync >/dev/null 2>&1 || fail "the purge fails"
[ ! -e "$root/etc/shopify-sync/env" ] || fail "the env file is left after a purge"
echo "ok: the env file kept by a reinstall and a remove, gone on purge"
