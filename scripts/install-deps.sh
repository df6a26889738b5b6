#!/usr/bin/env bash
# Installs the Debian packages that building and testing basalt needs, only when one is missing.
#   scripts/install-deps.sh          the native build, its tests, benchmarks and sanitizers
#   scripts/install-deps.sh armhf    also the cross build for the board (32-bit ARM) and qemu
#                                    to run its programs here
#   scripts/install-deps.sh board-vm also qemu-system-arm and debootstrap for scripts/board-vm.sh
#   scripts/install-deps.sh alerts   also promtool (Debian's prometheus package, which also
#                                    brings a prometheus service) to check the alert rules
#   scripts/install-deps.sh farm     also what scripts/farm.sh runs: prometheus,
#                                    prometheus-alertmanager, iproute2 and python3
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libjansson-dev libssl-dev libb2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  procps
  chromium
)
case "${1:-}" in
  "") ;;
  armhf)
    # The board's libraries come from Debian's multiarch packages of the same release.
    packages+=(
      crossbuild-essential-armhf qemu-user
      libjansson-dev:armhf libssl-dev:armhf libb2-dev:armhf
      libgtest-dev:armhf libgmock-dev:armhf libstdc++6:armhf
    )
    ;;
  board-vm) packages+=(qemu-system-arm qemu-utils debootstrap e2fsprogs cpio) ;;
  alerts) packages+=(prometheus) ;;
  farm) packages+=(prometheus prometheus-alertmanager iproute2 util-linux python3) ;;
  *)
    echo "usage: $0 [armhf|board-vm|alerts|farm]" >&2
    exit 2
    ;;
esac
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ "${1:-}" = armhf ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
# A package named without an architecture is wanted for this machine's own (or for all):
# with the board's copies installed beside them, the name alone also matches those.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed ($arch|all)\$"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
