#!/usr/bin/env bash
# CI: the service around `shopify-sync serve`. Installs the tool into a
# scratch prefix with CMake's own install rules, so the systemd unit checked
# is the one a user gets, naming an ExecStart binary that exists; then
# `systemd-analyze verify` (any message fails: it warns, exit status 0, on an
# unknown key or a bad value) and `systemd-analyze security` (the exposure
# level may not rise above 1.5 of 10). Last, the example bot against a real
# serve, a test of the suite.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== service: the systemd unit, the example bot"
scripts/install-deps systemd

preset="${1:-dev}"
.ci/locked "$preset" cmake --preset "$preset" --log-level=WARNING >/dev/null
.ci/locked "$preset" cmake --build --preset "$preset" --target shopify-sync

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "build/$preset" --prefix "$prefix" --component shopify-sync >/dev/null
unit="$prefix/lib/systemd/system/shopify-sync.service"
[ -f "$unit" ] || { echo "service: no unit installed: is the tool built without its server (SERVICE_BUILD_SERVER)?" >&2; exit 1; }
grep -qxF "ExecStart=$prefix/bin/shopify-sync serve --database %S/shopify-sync/state.db --listen 127.0.0.1:8080" "$unit" ||
    { echo "service: the installed unit does not start $prefix/bin/shopify-sync serve" >&2; exit 1; }

messages=$(systemd-analyze verify --man=no "$unit" 2>&1) ||
    { echo "$messages" >&2; echo "service: systemd-analyze verify fails" >&2; exit 1; }
[ -z "$messages" ] || { echo "$messages" >&2; echo "service: systemd-analyze verify warns" >&2; exit 1; }
echo "ok: systemd-analyze verify"

systemd-analyze security --offline=yes --threshold=15 "$unit" | tail -n 1 ||
    { echo "service: the unit's exposure level is above 1.5" >&2; exit 1; }

ctest --preset "$preset" -R '^shopify_sync_where_is_my_order$' --no-tests=error
