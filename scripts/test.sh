#!/usr/bin/env bash
# Checks the sources' format, then builds and runs the whole test suite: unit
# and end-to-end tests in a normal build, again with
# AddressSanitizer+UndefinedBehaviorSanitizer, the thread-heavy tests with
# ThreadSanitizer, every fuzzer for a bounded time, and cross builds for
# arm64 and armhf boards whose tests run under qemu-user: every unit test, the
# package check and one end-to-end scenario of each kind (foreign_e2e below).
# Everything runs inside the sandbox (tests/sandbox/vorn-sandbox): nothing a
# test does reaches the host's files, processes or network. Run as root.
#
#   scripts/test.sh [normal] [asan] [tsan] [fuzz] [arm64] [armhf]   (default: all six)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$PWD

scripts/install-deps.sh || exit 1

flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(normal asan tsan fuzz arm64 armhf)
jobs=$(nproc)
sandbox=("$top/tests/sandbox/vorn-sandbox" --ephemeral --)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

failed=()
# Sources as the formatter writes them: a failure here fails the run, after
# the flavours have run.
echo "=== $(date +%T) format"
scripts/check-format.sh || failed+=(format)

build() {  # build DIR CMAKE-ARGS...
  local dir=$1; shift
  echo "=== configure and build $dir"
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j "$jobs" -- --no-print-directory
}
run_ctest() {  # run_ctest DIR CTEST-ARGS...
  local dir=$1; shift
  echo "=== tests in $dir"
  "${sandbox[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee -a "$dir/ctest-output.log"
}
# Which tests failed, and the lines of their output that say why, printed last:
# a CI log is often read from its tail only.
failure_report() {  # failure_report DIR
  local log=$1/ctest-output.log
  [ -f "$log" ] || return 0
  echo "=== failures in $1"
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { inblock = ($0 !~ / Passed /); if (inblock) { print; lines = 0 } next }
    /^ +Start +[0-9]+: |% tests passed/ { inblock = 0; next }
    inblock && lines < 40 && /Failure|FAILED|Expected|Which is|Value of|Actual|error|Timeout|Exception|Sanitizer|SUMMARY/ { print "    " $0; lines++ }
  ' "$log" | head -n 120
}

# Under emulation a scenario takes several times as long: the foreign builds
# run one scenario of each kind, among them the stop (under the unit too),
# run-sequence, restart and hand-started ones, the status records of the emulated daemon and the
# instance sets its memory gives. The scenarios on real periods and with the
# distribution's servers run in the normal build only.
foreign_e2e=(
  Deployed.StopAllUnderTheUnitStopsTheSuiteForGood
  FrontStack.RunningServersAreProbedNotRestarted
  HostFaults.Signals
  Operator.StopAllKillsTheSuiteTwiceAndExitsZero
  RunSequence.StartsTheWholeSuiteInOrderWithRealPacing
  ServiceManager.StatusFileFollowsACrashLoopAndNoWatchdogWithoutAManager
  StatusE2E.EndsShowTheirCauseOnceRestarted
  Supervision.HandStartedCopyIsNotDoubled
  Supervision.FrontProxyInstanceSetsFollowMemory
  Vpn.TunnelFollowsTheCertificate
  Wpp.SessionStartedOnceAfterTheServerKilledEveryNode
)
# A scenario gets a second try under emulation only: now and then (about one
# run in four) one program of the emulated daemon's first starts is never seen
# to start, which no native run has shown; see README.md, Boards.
foreign() {  # foreign ARCH: cross build, then its tests under qemu-user
  local dir=build/$1 pattern
  pattern="^($(IFS='|'; echo "${foreign_e2e[*]}"))\$"
  build "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$1.cmake" -DVORN_FETCH_REAL_SERVERS=OFF \
    && run_ctest "$dir" -LE e2e && run_ctest "$dir" -R "$pattern" --repeat until-pass:2
}

# Each flavour builds in build/<flavour>.
for f in "${flavours[@]}"; do
  echo "=== $(date +%T) flavour $f"
  started=$SECONDS
  rm -f "build/$f/ctest-output.log"
  case "$f" in
    normal) build build/normal && run_ctest build/normal || failed+=(normal) ;;
    # The scenario on the real 60 s and 180 s periods runs in the normal build only.
    asan)   build build/asan -DVORN_SANITIZE=asan && run_ctest build/asan -E '^RealPeriods\.' || failed+=(asan) ;;
    tsan)   build build/tsan -DVORN_SANITIZE=tsan && run_ctest build/tsan -L tsan || failed+=(tsan) ;;
    fuzz)   build build/fuzz -DVORN_SANITIZE=fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
              && run_ctest build/fuzz -L fuzz || failed+=(fuzz) ;;
    arm64|armhf) foreign "$f" || failed+=("$f") ;;
    *) echo "unknown flavour $f" >&2; failed+=("$f") ;;
  esac
  echo "=== flavour $f took $((SECONDS - started)) s"
done

if [ ${#failed[@]} -ne 0 ]; then
  for f in "${failed[@]}"; do failure_report "build/$f"; done
  echo "=== FAILED: ${failed[*]}"
  exit 1
fi
echo "=== $(date +%T) all test flavours passed: ${flavours[*]}"
