#!/usr/bin/env bash
# make-world.sh: lays out the fake world of the supervisor under a root folder:
# the fake program (vorn-fake) copied under every image name at its real path,
# fake system tools first on PATH, and the data and log folders the daemon
# expects. Use the folder with `vorn-sandbox --world DIR`, or lay the world
# straight over "/" from inside a sandbox (the end-to-end tests do).
#
#   make-world.sh --fake FILE --catalogue FILE [--daemon FILE] [--root DIR]
#                 [--front-proxy] [--init-script] [--asterisk16] [--unit]
#                 [--omit IMAGE]...
#
#   --fake FILE      the built fake program (required)
#   --catalogue FILE the built vorn-catalogue, which prints the program file
#                    of every program of the daemon's table (required)
#   --daemon FILE    also install the daemon as /opt/Dravona/app/bin/vorn-wd
#   --root DIR       where to lay the world (default: a new folder, printed)
#   --front-proxy    install the front proxy's program and configuration
#   --init-script    install /var/vorn/bin/init.sh (it notes each run in
#                    /var/lib/vorn-fake/init.runs)
#   --asterisk16     also install the 16.2.1 telephony tree
#   --unit           the daemon as deployed: vorn-unit (a stand-in for its
#                    systemd unit, restarting it 2 s after it ends) and a
#                    systemctl whose "start|stop vorn-wd" drive it
#   --omit IMAGE     leave that program out (repeatable)
#
# Programs with the daemon's PATH in mind: the fake tools lie in
# /usr/local/sbin, which must come first on the PATH the daemon is started with.
set -euo pipefail

fake="" catalogue="" daemon="" root="" front_proxy=0 init_script=0 asterisk16=0 unit=0
omit=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fake) fake="$2"; shift 2 ;;
    --catalogue) catalogue="$2"; shift 2 ;;
    --daemon) daemon="$2"; shift 2 ;;
    --root) root="$2"; shift 2 ;;
    --front-proxy) front_proxy=1; shift ;;
    --init-script) init_script=1; shift ;;
    --asterisk16) asterisk16=1; shift ;;
    --unit) unit=1; shift ;;
    --omit) omit+=("$2"); shift 2 ;;
    *) echo "make-world.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$fake" ] && [ -x "$fake" ] || { echo "make-world.sh: --fake FILE (executable) required" >&2; exit 2; }
[ -n "$catalogue" ] && [ -x "$catalogue" ] || { echo "make-world.sh: --catalogue FILE (executable) required" >&2; exit 2; }
if [ -z "$root" ]; then
  root=$(mktemp -d /tmp/vorn-world.XXXXXX)
  echo "$root"
fi
mkdir -p "$root"

bin=/opt/Dravona/app/bin

# Every program the supervisor starts, at its real path, from its own table.
programs=()
while IFS= read -r path; do
  case "$path" in
    */vorn-haproxy) [ "$front_proxy" = 1 ] && programs+=("$path") ;;
    ?*) programs+=("$path") ;;
  esac
done < <("$catalogue" "$bin")
[ "${#programs[@]}" -gt 0 ] || { echo "make-world.sh: $catalogue printed no program" >&2; exit 2; }
[ "$asterisk16" = 1 ] && programs+=("/vorn/app/asterisk16.2.1/sbin/asterisk")

omitted() {
  local name
  for name in "${omit[@]+"${omit[@]}"}"; do [ "$name" = "$(basename "$1")" ] && return 0; done
  return 1
}

for path in "${programs[@]}"; do
  omitted "$path" && continue
  install -D -m 0755 "$fake" "$root$path"
done

# System tools the daemon calls, first on its PATH.
for tool in systemctl sc route openvpn; do
  install -D -m 0755 "$fake" "$root/usr/local/sbin/$tool"
done

# The fake's own folders and the behaviour of each image.
fakedir=$root/var/lib/vorn-fake
mkdir -p "$fakedir/runs" "$fakedir/ctl" "$fakedir/cfg"
for tool in systemctl sc route; do echo tool > "$fakedir/cfg/$tool"; done
for server in vorn-nginx vorn-php-fpm asterisk; do echo daemon > "$fakedir/cfg/$server"; done

# The Windows companion: a non-empty program file for wine to run.
companion=$root/vorn/app/win/drive_c/vorn/app/brisal/bin/tembra2.exe
if ! omitted tembra2.exe; then
  mkdir -p "$(dirname "$companion")"
  printf 'MZ fake companion\n' > "$companion"
fi

# Data, configuration and log folders.
mkdir -p "$root/var/vorn/.data" "$root/var/vorn/log/asterisk" "$root/var/vorn/log/nginx" \
  "$root/var/vorn/.etc/php/7.4/fpm" "$root/var/vorn/.etc/asterisk"
if [ "$front_proxy" = 1 ]; then
  mkdir -p "$root/var/vorn/.etc/haproxy"
  printf 'global\n  daemon\n' > "$root/var/vorn/.etc/haproxy/haproxy-ardex.conf"
fi
if [ "$init_script" = 1 ]; then
  install -D -m 0755 /dev/stdin "$root/var/vorn/bin/init.sh" <<'SCRIPT'
#!/bin/sh
echo "init $(date +%s)" >> /var/lib/vorn-fake/init.runs
SCRIPT
fi
if [ -n "$daemon" ]; then
  install -D -m 0755 "$daemon" "$root$bin/vorn-wd"
fi
if [ "$unit" = 1 ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  install -D -m 0755 "$fake" "$fakedir/bin/systemctl"
  install -D -m 0755 "$here/systemctl" "$root/usr/local/sbin/systemctl"
  install -D -m 0755 "$here/vorn-unit" "$root/usr/local/sbin/vorn-unit"
  mkdir -p "$fakedir/unit"
  echo "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" > "$fakedir/unit/environment"
fi
