#!/usr/bin/env bash
# The farm's end-to-end alert test: a farm of 4 simulated boards (scripts/farm.sh) with the
# alert rules' "for:" durations shortened by scripts/farm-rules.sh (every expression
# unchanged, checked), Prometheus evaluating every 5 s and the supervisors restarting a
# daemon 5 s after it ends. Board 1 stays healthy and must raise nothing for 10 minutes;
# boards 2-4 take their faults in parallel (scripts/farm-test.py) and each must raise its
# alert, with its exact labels and annotations, and resolve once it is removed. About 11
# minutes, mostly waiting; it can run beside the build stages of CI.
#
#   scripts/farm-test.sh [BUILD]      (default build; it must hold basalt, basalt-sim, basalt-pool)
#
# It runs in network and PID namespaces of its own. FARM_SHOTS=DIR keeps a screenshot of
# the page of each sick board and of the healthy one (headless chromium); FARM_KEEP=1 keeps
# the farm's files (/tmp/basalt-farm-test-*) for a look after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -z "${FARM_TEST_INSIDE:-}" ]; then
  exec env FARM_TEST_INSIDE=1 unshare -n -p -f --kill-child --mount-proc \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
export FARM_BUILD=${1:-build} FARM_ROOT=$root
export FARM_DIR=${FARM_DIR:-$(mktemp -d /tmp/basalt-farm-test-XXXXXX)}
mkdir -p "$FARM_DIR"
export FARM_RULES=$FARM_DIR/rules-short.yml FARM_EVAL=5s FARM_RESTART_SEC=5
export FARM_GROUP_WAIT=5s FARM_GROUP_INTERVAL=10s
[ -z "${FARM_SHOTS:-}" ] || mkdir -p "$FARM_SHOTS"
bash scripts/farm-rules.sh "$FARM_RULES"
rc=0
trap 'bash scripts/farm.sh stop >/dev/null || true' EXIT
bash scripts/farm.sh start 4
bash scripts/farm.sh exec python3 scripts/farm-test.py || rc=$?
if [ "$rc" != 0 ]; then
  echo "== the farm's files stay in $FARM_DIR (the boards' logs, notifications.jsonl)"
elif [ -z "${FARM_KEEP:-}" ]; then
  bash scripts/farm.sh stop >/dev/null
  trap - EXIT
  rm -rf "$FARM_DIR"
fi
exit "$rc"
