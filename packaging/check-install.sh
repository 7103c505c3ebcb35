#!/usr/bin/env bash
# Installs the daemon's package and its debug symbols, starts the daemon by
# its unit's command line, checks that "-status" knows it, and removes both
# packages. Run inside the sandbox only (tests/sandbox/vorn-sandbox): it
# installs into the sandbox's copy of the machine.
#   check-install.sh PACKAGE DBGSYM-PACKAGE
# A package of another architecture runs under qemu-user (binfmt_misc).
set -euo pipefail
deb=$1 dbgsym=$2
[ -n "${VORN_SB_SCRATCH:-}" ] || { echo "check-install: run it in the sandbox" >&2; exit 2; }
fail() { echo "check-install: $*" >&2; exit 1; }

# The maintainer scripts' systemctl reaches no service manager: the host's
# sockets are hidden, and a stand-in records the calls.
for dir in /run/systemd /run/dbus; do
  mkdir -p "$dir" && mount -t tmpfs -o mode=0755 vorn-hidden "$dir"
done
mkdir -p /run/systemd/system
calls=/run/systemctl.calls
printf '#!/bin/sh\necho "$*" >> %s\n' "$calls" > /usr/local/sbin/systemctl
chmod 0755 /usr/local/sbin/systemctl
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

dpkg -i "$deb" "$dbgsym" > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i failed"; }
grep -qx 'enable vorn-wd.service' "$calls" && grep -qx 'restart vorn-wd.service' "$calls" \
  || fail "postinst did not enable and restart the unit: $(cat "$calls")"
binary=/opt/Dravona/app/bin/vorn-wd
build_id=$(LC_ALL=C readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
[ -f "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] \
  || fail "no debug file for build id $build_id"

# The unit's command line, as the service manager would run it.
command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/vorn-wd.service)
$command < /dev/null > /tmp/vorn-wd.out 2>&1 &
daemon=$!
known=0
for _ in $(seq 1 600); do  # 60 s
  if "$binary" -status -json 2> /dev/null | grep -q "\"pid\": $daemon, \"running\": true"; then
    known=1
    break
  fi
  kill -0 "$daemon" 2> /dev/null || fail "the daemon ended: $(tail -5 /tmp/vorn-wd.out)"
  sleep 0.1
done
[ "$known" = 1 ] || fail "-status does not see the daemon $daemon: $("$binary" -status -json | head -c 300)"
sleep 2
# Under qemu-user the emulator's own memory is counted too.
echo "resident memory of vorn-wd ($(dpkg-deb -f "$deb" Architecture)):" \
  "$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$daemon/status")"
kill -TERM "$daemon"
wait "$daemon" || true

dpkg -r vorn-wd-dbgsym vorn-wd > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -r failed"; }
grep -qx 'disable --now vorn-wd.service' "$calls" || fail "prerm did not disable the unit"
[ ! -e "$binary" ] && [ ! -e /lib/systemd/system/vorn-wd.service ] || fail "files left after removal"
echo "installed, started and removed: $(basename "$deb")"
