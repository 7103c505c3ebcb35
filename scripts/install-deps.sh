#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, for this machine
# and, as a board vendor builds, for the arm64 and armhf boards (Debian's
# cross compilers, the libraries' packages of those architectures, qemu-user
# to run what they build); does nothing when they are all there. Also makes
# sure the kernel runs arm64 and armhf programs through qemu-user
# (binfmt_misc). Run as root.
set -euo pipefail

foreign=(arm64 armhf)
libraries=(libspdlog-dev libfmt-dev libmbedtls-dev libsystemd-dev libgtest-dev libgmock-dev)
packages=(
  cmake make g++ pkg-config
  "${libraries[@]}" nlohmann-json3-dev googletest
  clang-14 libclang-rt-14-dev libfuzzer-14-dev llvm-14 clang-format-14
  iproute2 util-linux psmisc procps coreutils
  openssl curl dpkg-dev file lintian
  crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
)
for arch in "${foreign[@]}"; do
  for lib in "${libraries[@]}"; do packages+=("$lib:$arch"); done
done

missing_arch=()
for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || missing_arch+=("$arch")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing_arch[@]} -ne 0 ] || [ ${#missing[@]} -ne 0 ]; then
  for arch in "${missing_arch[@]}"; do
    echo "install-deps: adding the architecture $arch"
    dpkg --add-architecture "$arch"
  done
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# qemu-user-static registers its interpreters through systemd-binfmt, which
# may not run here (a container, or binfmt_misc not mounted at boot). The
# registration's F flag opens the interpreter once, so it also serves inside
# the sandbox's chroot.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
for name in qemu-aarch64 qemu-arm; do
  if [ ! -e "$binfmt/$name" ]; then
    echo "install-deps: registering $name with binfmt_misc"
    cat "/usr/lib/binfmt.d/$name.conf" > "$binfmt/register"
  fi
  grep -qx enabled "$binfmt/$name" || echo 1 > "$binfmt/$name"
done
