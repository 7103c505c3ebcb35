#!/usr/bin/env bash
# The demo: installs the Debian packages it needs (scripts/install-deps.sh),
# builds the daemon and the fake program, lays out a fake world of the product
# (one recording fake program under every image name), runs the real daemon
# in the sandbox for about 30 seconds, kills one supervised program halfway,
# and prints what happened: every program with its pid, arguments and
# restarts, then the last lines of the daemon's log. Everything runs inside
# tests/sandbox/vorn-sandbox (own PID, mount and network namespaces, overlay
# root): nothing touches the host, nothing stays running.
#
#   scripts/demo.sh [SECONDS]          (as root; default 30)
#   VORN_BUILD_DIR=build/x scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${VORN_BUILD_DIR:-build/normal}

scripts/install-deps.sh

echo "=== building vorn-wd and the fake program in $build"
cmake -S . -B "$build" > /dev/null
cmake --build "$build" -j2 --target vorn-wd vorn-fake vorn-catalogue -- --no-print-directory > /dev/null

world=$(mktemp -d /tmp/vorn-demo-world.XXXXXX)
trap 'rm -rf "$world"' EXIT
tests/sandbox/fake/make-world.sh --root "$world" --fake "$build/tests/e2e/vorn-fake" \
  --catalogue "$build/tests/e2e/vorn-catalogue" --daemon "$build/vorn-wd" --init-script

echo "=== running vorn-wd in the sandbox for $seconds s"
tests/sandbox/vorn-sandbox --ephemeral --world "$world" -- bash -c '
  set -u
  seconds=$1
  half=$((seconds / 2))
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  /opt/Dravona/app/bin/vorn-wd > /tmp/vorn-wd.out 2>&1 &
  daemon=$!
  echo "vorn-wd started, pid $daemon"
  sleep "$half"
  victim=$(pidof vorn-devices.exe || true)
  if [ -n "$victim" ]; then
    echo "$(date +%T) killing vorn-devices.exe (pid $victim) with SIGKILL"
    kill -9 $victim
  fi
  sleep $((seconds - half))

  echo
  echo "=== programs (from what each fake program recorded at its start)"
  printf "%-26s %-8s %-9s %s\n" PROGRAM PID RESTARTS ARGUMENTS
  for f in /var/lib/vorn-fake/runs/*; do
    awk -v file="$f" '\''$1=="image"{img=$2} $1=="pid"{pid=$2} $1=="mono_ms"{t=$2}
      $1=="arg"{n++; if (n>1) args=args (args==""?"":" ") substr($0,5)}
      END{print t, img, pid, args}'\'' "$f"
  done | sort -n | awk '\''
    {img=$2; starts[img]++; pid[img]=$3; $1=$2=$3=""; sub(/^ +/, ""); args[img]=$0;
     if (!(img in order)) {order[img]=++n; name[n]=img}}
    END{for (i=1;i<=n;i++){img=name[i];
      if (img=="systemctl"||img=="sc"||img=="route") {tools=tools sprintf(" %s x%d", img, starts[img]); continue}
      alive=(system("kill -0 " pid[img] " 2>/dev/null")==0) ? pid[img] : "-";
      printf "%-26s %-8s %-9d %s\n", img, alive, starts[img]-1, args[img]}
      if (tools!="") print "system tools called:" tools}'\''
  echo
  echo "=== supervisor status (vorn-wd -status)"
  /opt/Dravona/app/bin/vorn-wd -status | awk '\''NR==1 || $2=="running"'\''
  echo
  echo "=== last lines of /var/vorn/log/vorn-wd.log"
  tail -n 15 /var/vorn/log/vorn-wd.log
  kill -9 "$daemon" 2>/dev/null || true
' vorn-demo "$seconds"
echo
echo "=== demo over: the sandbox and everything in it have ended"
