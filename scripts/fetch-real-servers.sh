#!/usr/bin/env bash
# fetch-real-servers.sh: downloads the distribution's nginx, php-fpm and
# openvpn (and the libraries openvpn needs that a build machine lacks) as
# Debian packages and unpacks them under DIR/root, for the end-to-end
# scenarios that run the real servers inside the sandbox. Nothing is
# installed and nothing is started here.
#
#   fetch-real-servers.sh DIR
#
# Reruns do nothing once DIR/root is complete. When the packages cannot be
# had (no network, no apt, another distribution), the reason goes to
# DIR/unavailable, the scenarios skip with it, and the next attempt comes a
# day later. Always exits 0: a build never fails for this.
set -uo pipefail

dir=${1:?usage: fetch-real-servers.sh DIR}
packages=(nginx php8.2-fpm openvpn liblzo2-2 libpkcs11-helper1 libnl-3-200 libnl-genl-3-200)
binaries=(usr/sbin/nginx usr/sbin/php-fpm8.2 usr/sbin/openvpn)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -f "$dir/complete" ] && exit 0
if [ -f "$dir/unavailable" ] && [ -n "$(find "$dir/unavailable" -mmin -1440 2>/dev/null)" ]; then
  exit 0
fi

unavailable() {
  echo "$*" > "$dir/unavailable"
  echo "fetch-real-servers.sh: $*" >&2
  exit 0
}

command -v apt-get > /dev/null && command -v dpkg > /dev/null || unavailable "apt-get or dpkg missing"
rm -rf "$dir/debs" "$dir/root"
mkdir -p "$dir/debs" "$dir/root"
# The download runs as the caller: the packages land in a folder apt's own
# user may not write.
if ! (cd "$dir/debs" && timeout 300 apt-get -q -o APT::Sandbox::User="$(id -un)" download \
        "${packages[@]}" > "$dir/download.log" 2>&1); then
  unavailable "apt-get download ${packages[*]} failed (see $dir/download.log)"
fi
for deb in "$dir"/debs/*.deb; do
  dpkg -x "$deb" "$dir/root" || unavailable "dpkg -x $deb failed"
done
for binary in "${binaries[@]}"; do
  [ -x "$dir/root/$binary" ] || unavailable "$binary not in the packages"
done
rm -f "$dir/unavailable"
date -u > "$dir/complete"
