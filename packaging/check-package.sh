#!/usr/bin/env bash
# Builds the Debian packages from a configured and built tree, checks their
# contents, control data and lintian's verdict, then installs, starts and
# removes them in a sandbox of their own (check-install.sh).
#   check-package.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$(mktemp -d /tmp/vorn-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
mapfile -t debs < <("$here/build-deb.sh" "$build" "$out")
deb=${debs[0]} dbgsym=${debs[1]}
[[ $(basename "$deb") == vorn-wd_* && $(basename "$dbgsym") == vorn-wd-dbgsym_* ]] || {
  echo "unexpected packages: ${debs[*]}" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in ./opt/Dravona/app/bin/vorn-wd ./lib/systemd/system/vorn-wd.service \
            ./usr/share/doc/vorn-wd/copyright ./usr/share/doc/vorn-wd/changelog.gz; do
  grep -q " $path\$" <<< "$contents" || { echo "missing from the package: $path" >&2; exit 1; }
done
grep -q -- '-rwxr-xr-x .* ./opt/Dravona/app/bin/vorn-wd$' <<< "$contents" || {
  echo "the daemon is not executable in the package" >&2; exit 1; }
daemon=$(mktemp -d /tmp/vorn-daemon.XXXXXX)
dpkg-deb -x "$deb" "$daemon"
kind=$(file -b "$daemon/opt/Dravona/app/bin/vorn-wd")
rm -rf "$daemon"
[[ $kind == *", stripped"* ]] || { echo "the daemon is not stripped: $kind" >&2; exit 1; }
grep -q ' ./usr/lib/debug/.build-id/.*\.debug$' <<< "$(dpkg-deb -c "$dbgsym")" || {
  echo "no debug file in $(basename "$dbgsym")" >&2; exit 1; }
info=$(dpkg-deb -I "$deb")
for field in "Package: vorn-wd" "Architecture:" "Version:"; do
  grep -q "$field" <<< "$info" || { echo "control field missing: $field" >&2; exit 1; }
done
# Listed whole first: with pipefail, a grep -q that stops reading early would
# fail the pipe through tar's SIGPIPE.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -q postinst <<< "$control" || { echo "postinst missing" >&2; exit 1; }
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/vorn-wd.service)
grep -qx 'Restart=always' <<< "$unit" && grep -qx 'KillMode=process' <<< "$unit" || {
  echo "unit without Restart=always and KillMode=process" >&2; exit 1; }
# The daemon tells the manager when it is ready and sends keep-alives.
for line in Type=notify NotifyAccess=main 'WatchdogSec=[0-9]+' 'TimeoutStartSec=[0-9]+min'; do
  grep -Eqx "$line" <<< "$unit" || { echo "unit without $line" >&2; exit 1; }
done
# Dependencies from dpkg-shlibdeps, of the package's own architecture.
for lib in libc6 libsystemd0 libmbedtls14; do
  grep -q "^ Depends:.*$lib" <<< "$info" || { echo "$lib is not a dependency" >&2; exit 1; }
done
lintian --allow-root --fail-on error "$deb" "$dbgsym"
"$here/../tests/sandbox/vorn-sandbox" --ephemeral -- "$here/check-install.sh" "$deb" "$dbgsym"
echo "package ok: $(basename "$deb") $(basename "$dbgsym")"
