#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all there. Run as root.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  libspdlog-dev libfmt-dev nlohmann-json3-dev libmbedtls-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest
  clang-14 libclang-rt-14-dev libfuzzer-14-dev llvm-14 clang-format-14
  iproute2 util-linux psmisc procps coreutils
  openssl curl dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
