#!/usr/bin/env bash
# Builds the Debian package of the daemon from a configured tree, without
# building anything but the daemon.   build-deb.sh BUILD_DIR [OUT_DIR]
# (Plain `cpack` in the build tree would first build every target.)
set -euo pipefail
build=$(cd "$1" && pwd)
out=${2:-$build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cmake --build "$build" --target vorn-wd -j2 > /dev/null
stage=$(mktemp -d /tmp/vorn-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" > /dev/null
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$stage;/" > "$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2; exit 1; }
ls "$out"/*.deb
