#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks its
# contents and control data.   check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d /tmp/vorn-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
deb=$("$(dirname "$0")/build-deb.sh" "$build" "$out")
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for path in ./opt/Dravona/app/bin/vorn-wd ./lib/systemd/system/vorn-wd.service; do
  grep -q " $path\$" <<< "$contents" || { echo "missing from the package: $path" >&2; exit 1; }
done
grep -q -- '-rwxr-xr-x .* ./opt/Dravona/app/bin/vorn-wd$' <<< "$contents" || {
  echo "the daemon is not executable in the package" >&2; exit 1; }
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
grep -q '^ Depends:.*libsystemd0' <<< "$info" || { echo "libsystemd0 is not a dependency" >&2; exit 1; }
echo "package ok: $(basename "$deb")"
