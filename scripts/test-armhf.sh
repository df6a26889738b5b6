#!/usr/bin/env bash
# The board's build (32-bit ARM, Debian armhf) and its tests, run here under qemu:
#   1. cross-builds build-armhf and runs its unit tests (every test program under qemu);
#   2. runs the end-to-end tests of the native build (build/) with the board's daemon under
#      qemu in place of the native one: native simulator, test pool and test programs.
# Arguments go to the second ctest (e.g. -R Mining to run only those); CI runs one of these
# end-to-end tests, this script all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh armhf
cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DBASALT_BENCH=OFF \
  -DBASALT_E2E=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-armhf -j"$(nproc)"
ctest --test-dir build-armhf --output-on-failure -j2 -LE e2e

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
BASALT_E2E_DAEMON="$PWD/build-armhf/main/basalt" BASALT_E2E_WRAPPER="qemu-arm -L /" \
  ctest --test-dir build --output-on-failure -j2 -L e2e "$@"
