#!/usr/bin/env bash
# Runs the tests of a build tree: the unit tests one a core, and at the same time the
# end-to-end tests (label e2e), which mostly wait, all side by side (BASALT_E2E_JOBS slots,
# default one a test). The end-to-end pass's output is held in the tree's Testing/e2e.log and
# printed after the unit tests'; the status fails when either pass fails. Further arguments
# go to both passes (-R PATTERN, say).
#   scripts/ctest-side-by-side.sh BUILD_TREE [CTEST_ARGS...]
set -euo pipefail
tree=$1
shift
e2e_tests=$(ctest --test-dir "$tree" -N -L e2e "$@" | sed -n 's/^Total Tests: //p')
e2e_jobs=${BASALT_E2E_JOBS:-$((e2e_tests > 0 ? e2e_tests : 1))}
mkdir -p "$tree/Testing"
e2e_log="$tree/Testing/e2e.log"
ctest --test-dir "$tree" --output-on-failure -L e2e -j"$e2e_jobs" "$@" >"$e2e_log" 2>&1 &
e2e=$!
trap 'kill "$e2e" 2>/dev/null || true' EXIT
unit_status=0
ctest --test-dir "$tree" --output-on-failure -LE e2e -j"$(nproc)" "$@" || unit_status=$?
e2e_status=0
wait "$e2e" || e2e_status=$?
trap - EXIT
echo "== end-to-end tests ($e2e_jobs side by side)"
cat "$e2e_log"
[ "$unit_status" -eq 0 ] && [ "$e2e_status" -eq 0 ]
