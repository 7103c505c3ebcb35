#!/usr/bin/env bash
# Builds the Debian packages of the daemon: for each architecture the package
# with the stripped binary, and its debug information (found by build id) in
# vorn-wd-dbgsym, as Debian's own packages ship them.
#
#   build-deb.sh                       amd64, arm64 and armhf, each built in
#                                      build/normal, build/arm64, build/armhf
#                                      (configured when missing); packages in
#                                      build/packages, checked with lintian
#   build-deb.sh BUILD_DIR [OUT_DIR]   the architecture of that configured tree;
#                                      packages in BUILD_DIR/packages or OUT_DIR
#
# Only the daemon is built. Prints the paths of the packages it made.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

if [ $# -eq 0 ]; then
  out=$top/build/packages
  mkdir -p "$out"
  for arch in amd64 arm64 armhf; do
    dir=$top/build/$arch toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch.cmake")
    [ "$arch" = amd64 ] && dir=$top/build/normal toolchain=()
    [ -f "$dir/CMakeCache.txt" ] || cmake -S "$top" -B "$dir" "${toolchain[@]}" > /dev/null
    "$0" "$dir" "$out"
  done
  for deb in "$out"/*.deb; do
    lintian --allow-root --fail-on error "$deb" >&2 || { echo "lintian: errors in $deb" >&2; exit 1; }
  done
  exit 0
fi

build=$(cd "$1" && pwd)
out=${2:-$build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
cmake --build "$build" --target vorn-wd -j2 > /dev/null
# The Debian architecture of the binary built (hard-float for 32-bit ARM).
machine=$(LC_ALL=C readelf -h "$build/vorn-wd" | sed -n 's/^ *Machine: *//p')
case "$machine" in
  *X86-64) arch=amd64 ;;
  AArch64) arch=arm64 ;;
  ARM) arch=armhf ;;
  *) echo "build-deb: no Debian architecture for the machine $machine" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/vorn-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
pkg=$work/vorn-wd dbg=$work/vorn-wd-dbgsym
DESTDIR=$pkg cmake --install "$build" > /dev/null
binary=$pkg/opt/Dravona/app/bin/vorn-wd

# Debug information by build id, then the binary stripped as dh_strip does.
build_id=$(LC_ALL=C readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || { echo "build-deb: the daemon has no build id" >&2; exit 1; }
debug=$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
mkdir -p "$(dirname "$debug")"
"$(cache CMAKE_OBJCOPY)" --only-keep-debug --compress-debug-sections "$binary" "$debug"
chmod 0644 "$debug"
"$(cache CMAKE_STRIP)" --remove-section=.comment --remove-section=.note "$binary"

doc=$pkg/usr/share/doc/vorn-wd
install -d "$doc" "$pkg/usr/share/lintian/overrides" "$dbg/usr/share/doc"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n < "$here/changelog" > "$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
install -m 0644 "$here/lintian-overrides" "$pkg/usr/share/lintian/overrides/vorn-wd"
ln -s vorn-wd "$dbg/usr/share/doc/vorn-wd-dbgsym"

# Dependencies from the libraries the binary links, for its architecture;
# killall and pidof are called through the shell.
mkdir -p "$work/shlibs/debian"
printf 'Source: vorn-wd\n\nPackage: vorn-wd\nArchitecture: any\n' > "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e "$binary" 2> "$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2; exit 1; }
depends=${shlibs#shlibs:Depends=}
[ -n "$depends" ] || { echo "build-deb: no library dependencies found" >&2; exit 1; }

control() {  # control ROOT: the DEBIAN folder's sizes and sums
  local root=$1
  install -d -m 0755 "$root/DEBIAN"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z \
    | xargs -0 -r md5sum > DEBIAN/md5sums)
  chmod 0644 "$root/DEBIAN/md5sums"
  du -sk --exclude=DEBIAN "$root" | cut -f1
}
size=$(control "$pkg")
cat > "$pkg/DEBIAN/control" <<CONTROL
Package: vorn-wd
Version: $version
Architecture: $arch
Maintainer: Dravona <support@dravona.invalid>
Installed-Size: $size
Depends: $depends, psmisc, procps
Section: admin
Priority: optional
Description: supervisor daemon of the Dravona appliance suite
 Started once at boot, it keeps the suite's programs running (restarting
 each when it ends), runs the once-per-boot initialisation, keeps the VPN
 tunnel following the device's configuration, trims oversized logs and
 offers the operator's stop-all, status and console modes.
CONTROL
install -m 0755 "$here/postinst" "$here/prerm" "$pkg/DEBIAN/"

size=$(control "$dbg")
cat > "$dbg/DEBIAN/control" <<CONTROL
Package: vorn-wd-dbgsym
Source: vorn-wd
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: Dravona <support@dravona.invalid>
Installed-Size: $size
Depends: vorn-wd (= $version)
Section: debug
Priority: optional
Description: debug symbols for vorn-wd
Build-Ids: $build_id
CONTROL

for root in "$pkg" "$dbg"; do
  find "$root" -type d -exec chmod 0755 {} +
  name=$(basename "$root")_${version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$name" > /dev/null
  echo "$out/$name"
done
