#!/usr/bin/env bash
# Builds basalt and runs every test (unit, vector and end-to-end) with CTest.
#
# The end-to-end tests mostly wait (the daemon's start-up pauses on purpose), so they run all
# side by side, each in namespaces of its own where it can (tests/e2e/namespaces.h), while the
# unit tests, which compute, get one slot a core. Both passes run at once; the end-to-end
# pass's output follows the unit tests'. BASALT_E2E_JOBS sets its slots (default: one a
# test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/ctest-side-by-side.sh build "$@"
