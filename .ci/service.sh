#!/usr/bin/env bash
# CI: the service around `shopify-sync serve`. Installs the tool into a
# scratch prefix with CMake's own install rules, so the systemd unit checked
# is the one a user gets, naming an ExecStart binary that exists; then
# `systemd-analyze verify` (any message fails: it warns, exit status 0, on an
# unknown key or a bad value) and `systemd-analyze security` (the exposure
# level may not rise above today's 0.9 of 10); that env.example lists every
# variable serve reads; which addresses the drop-in outbound-https.conf
# opens. Last, the example bot against a real serve, a test of the suite.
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

# Today's level, 0.9 (docs/service.md#under-systemd); the drop-in that opens
# the Internet is checked on the package's install (.ci/deb.sh).
systemd-analyze security --offline=yes --threshold=9 "$unit" | tail -n 1 ||
    { echo "service: the unit's exposure level is above 0.9" >&2; exit 1; }

# env.example lists every variable serve reads (COLUMNS, the width of the
# tool's tables, is not the service's).
variables=$(grep -rhoE 'Variable = "[A-Z_]+"|getenv\("[A-Z_]+"\)' crates/shopify-sync/src |
    grep -oE '[A-Z][A-Z_]+' | grep -vx COLUMNS | sort -u)
[ -n "$variables" ] || { echo "service: no variable found in the sources" >&2; exit 1; }
for variable in $variables; do
    grep -qE "^#?$variable=" dist/systemd/env.example ||
        { echo "service: env.example does not list $variable" >&2; exit 1; }
done
echo "ok: env.example lists $(wc -w <<<"$variables") variables"

# The drop-in opens public addresses to --shop and the notifiers (Shopify's,
# Discord's, a public resolver), and nothing private, link-local or reserved.
python3 - dist/systemd/outbound-https.conf <<'CHECK'
import ipaddress, sys
allowed = [ipaddress.ip_network(n) for line in open(sys.argv[1])
           if line.startswith("IPAddressAllow=") for n in line.split("=", 1)[1].split()]
public = ["23.227.38.65", "162.159.135.232", "1.1.1.1", "8.8.8.8", "151.101.1.140",
          "2606:4700::6810:85e5", "2620:127:f00f:e::"]
private = ["10.0.0.1", "10.255.255.53", "172.16.0.1", "172.31.255.255", "192.168.1.1",
           "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.251", "255.255.255.255",
           "fd00::1", "fe80::1", "::1", "ff02::1"]
inside = lambda a: any(ipaddress.ip_address(a) in n for n in allowed)
wrong = [a for a in public if not inside(a)] + [a for a in private if inside(a)]
if wrong:
    sys.exit(f"service: outbound-https.conf allows or refuses the wrong addresses: {wrong}")
print(f"ok: outbound-https.conf, {len(allowed)} public ranges, nothing private")
CHECK

ctest --preset "$preset" -R '^shopify_sync_where_is_my_order$' --no-tests=error
